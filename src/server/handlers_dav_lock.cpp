// LOCK and UNLOCK under /dav/: write locks held in memory. A lock asks for
// the upload permission, since it exists to write; locking a free name
// creates an empty file there.

#include <sys/stat.h>

#include "dav/if_header.h"
#include "dav/live_props.h"
#include "dav/xml_request.h"
#include "dav/xml_writer.h"
#include "fileops/file_manager.h"
#include "fileops/path_lex.h"
#include "server/dav_service.h"

namespace pelmor::server {

// Serves both a refresh (a blank body) and a new lock. An oversized body keeps its own answer
// through WriteDavFileError; any other body error answers 400 INVALID_XML.
void DavService::lock(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  auto body = ReadXmlBody(r);
  if (!body) {
    if (body.error().kind() == ErrorKind::TooLarge) WriteDavFileError(w, body.error());
    else http::WriteError(w, 400, "INVALID_XML", body.error().message());
    return;
  }
  if (!mayCreate(r, w)) return;
  const auto timeout = dav::ParseTimeout(r.headers.GetOr("Timeout"));
  const auto now = dav::LockTable::Clock::now();

  // A body made only of whitespace means a refresh of an existing lock.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) {
    // A refresh: the lock is named by the If header.
    auto header = r.headers.Get("If");
    auto lists = header ? dav::ParseIf(*header) : Result<std::vector<dav::IfList>>{};
    if (!header || !lists) {
      http::WriteError(w, 400, "NO_LOCK_TOKEN", "A lock refresh names its lock in the If header");
      return;
    }
    // The first submitted token that Refresh accepts for this name wins; if none does, the answer
    // is 412.
    for (const auto& token : dav::SubmittedTokens(*lists)) {
      if (auto refreshed = locks_.Refresh(token, name, timeout)) {
        WriteXml(w, 200, dav::LockDiscoveryBody(*refreshed, now));
        return;
      }
    }
    WriteXml(w, 412, dav::ErrorBody("lock-token-matches-request-uri"));
    return;
  }
  auto request = dav::ParseLockInfo(*body);
  if (!request) {
    http::WriteError(w, 400, "INVALID_XML", request.error().message());
    return;
  }
  // A missing Depth counts as infinity, and only 0 or infinity is accepted.
  const std::string depth(r.headers.GetOr("Depth", "infinity"));
  if (depth != "0" && depth != "infinity") {
    http::WriteError(w, 400, "BAD_DEPTH", "LOCK takes Depth 0 or infinity");
    return;
  }
  if (IsFinderMetadata(name)) {
    http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    return;
  }
  auto st = files_.StatEntry(name);
  if (!st && !st.error().IsNotFound()) {
    WriteDavFileError(w, st.error());
    return;
  }
  // A missing entry means the lock will create it, which needs an existing parent folder;
  // otherwise the answer is 409 NO_PARENT.
  const bool create = !st.has_value();
  if (create) {
    auto parent = files_.StatEntry(ParentName(name));
    if (!parent || !S_ISDIR(parent->st_mode)) {
      http::WriteError(w, 409, "NO_PARENT", "The folder that would hold it does not exist");
      return;
    }
  }
  if (!checkConditions(r, w, name, {}, create ? std::vector<std::string>{ParentName(name)} : std::vector<std::string>{}))
    return;
  // Only an existing folder gets a deep lock; a file or a name about to be created gets a shallow
  // lock whatever Depth says.
  const bool deep = depth == "infinity" && !create && S_ISDIR(st->st_mode);
  auto held = locks_.Acquire(name, request->shared, deep, request->ownerXml, timeout);
  if (!held) {
    WriteXml(w, 423, dav::ErrorBody("no-conflicting-lock"));
    return;
  }
  // The lock is taken before the file exists and is released if creating or committing the file
  // fails, so no lock remains after a failed creation.
  if (create) {
    // An empty file under the locked name, as if written by an empty PUT.
    auto pending = files_.CreatePendingFile(ParentName(name), fileops::BaseName(name), maxFileSize(), "error");
    auto made = pending ? (*pending)->Commit("error") : Result<fileops::FileInfo>(std::unexpected(pending.error()));
    if (!made) {
      locks_.Release(held->token, name);
      WriteDavFileError(w, made.error());
      return;
    }
    locks_.MarkMadeEmpty(held->token);
  }
  w.Header().Set("Lock-Token", "<" + held->token + ">");
  // Answers 201 for a newly created file and 200 for an existing entry; the token goes out in
  // angle brackets.
  WriteXml(w, create ? 201 : 200, dav::LockDiscoveryBody(*held, now));
}

// Spaces around the header are trimmed, then the token must sit in angle brackets with at least
// one character inside, e.g. " <abc> " yields abc. If Release refuses that token for this name,
// the answer is 409.
void DavService::unlock(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  if (!mayCreate(r, w)) return;
  std::string_view token = r.headers.GetOr("Lock-Token");
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
    http::WriteError(w, 400, "NO_LOCK_TOKEN", "UNLOCK needs a Lock-Token header");
    return;
  }
  token = token.substr(1, token.size() - 2);
  if (!locks_.Release(token, name)) {
    WriteXml(w, 409, dav::ErrorBody("lock-token-matches-request-uri"));
    return;
  }
  w.WriteHeader(204);
}

}  // namespace pelmor::server
