// PROPPATCH under /dav/: clients' own properties, kept in extended
// attributes by the file manager. All updates of one request happen or
// none do; a file system that keeps no attributes is reported per
// property (403, or 507 for a value too large), never dropped silently.

#include <algorithm>
#include <map>

#include "dav/live_props.h"
#include "dav/xml_request.h"
#include "dav/xml_writer.h"
#include "fileops/file_manager.h"
#include "server/dav_service.h"

namespace pelmor::server {
namespace {

int StatusOf(const Error& e) {
  if (e.kind() == ErrorKind::NoSpace) return 507;
  if (e.kind() == ErrorKind::Permission) return 403;
  return 500;
}

}  // namespace

void DavService::proppatch(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  auto body = ReadXmlBody(r);
  if (!body) {
    if (body.error().kind() == ErrorKind::TooLarge) WriteDavFileError(w, body.error());
    else http::WriteError(w, 400, "INVALID_XML", body.error().message());
    return;
  }
  auto st = existingEntry(w, name);
  if (!st) return;
  // Changing what is kept about an entry is a change to it, as an upload is.
  if (!mayCreate(r, w)) return;
  auto updates = dav::ParseProppatch(*body);
  if (!updates) {
    http::WriteError(w, 400, "INVALID_XML", updates.error().message());
    return;
  }
  if (!checkConditions(r, w, name, {name}, {})) return;

  std::vector<int> status(updates->size(), 200);
  bool failed = false;
  for (size_t i = 0; i < updates->size(); ++i) {
    if (dav::IsLiveProp((*updates)[i].name)) {
      status[i] = 403;
      failed = true;
    }
  }
  if (!failed) {
    // What was there before, to put back if a later update fails.
    std::map<std::string, std::string> before;
    if (auto props = files_.ReadProps(name)) before.insert(props->begin(), props->end());
    size_t done = 0;
    for (; done < updates->size(); ++done) {
      const auto& u = (*updates)[done];
      const std::string key = dav::DeadPropKey(u.name);
      auto applied = u.remove ? files_.RemoveProp(name, key) : files_.WriteProp(name, key, u.xml);
      if (!applied) {
        status[done] = StatusOf(applied.error());
        failed = true;
        break;
      }
    }
    if (failed) {
      for (size_t i = 0; i < done; ++i) {
        const std::string key = dav::DeadPropKey((*updates)[i].name);
        auto old = before.find(key);
        if (old != before.end()) (void)files_.WriteProp(name, key, old->second);
        else (void)files_.RemoveProp(name, key);
      }
    }
  }
  dav::ResponseBuilder out(HrefOf(name, S_ISDIR(st->st_mode)));
  for (size_t i = 0; i < updates->size(); ++i) {
    // Once one update fails, the others answer "failed dependency".
    int s = failed && status[i] == 200 ? 424 : status[i];
    out.Add(s, dav::EmptyElement((*updates)[i].name));
  }
  WriteXml(w, 207, dav::Multistatus({out.Finish()}));
}

}  // namespace pelmor::server
