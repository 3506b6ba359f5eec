#pragma once
// The share as a WebDAV collection at /dav/ (class 1 and 2). The routes get
// LAN-only and the password from the router; this service maps the other
// guards by effect: reading follows the listing and download rules,
// creating needs the upload permission, removing or replacing needs the
// delete permission (enable_delete and the serving machine). Every share
// access goes through the file manager; locks live in memory.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "dav/lock_table.h"
#include "net/request.h"
#include "http/answers.h"

namespace pelmor::fileops { class FileManager; }

namespace pelmor::server {

class DavService {
 public:
  // fromServingMachine tells requests made on the serving machine itself.
  DavService(std::shared_ptr<config::ConfigStore> config, const fileops::FileManager& files,
             std::function<bool(const http::Request&)> fromServingMachine)
      : config_(std::move(config)), files_(files), fromServingMachine_(std::move(fromServingMachine)) {}

  // Every method under /dav/, by r.method.
  void Serve(http::Request& r, http::ResponseWriter& w);

  // The methods Serve answers.
  static const std::vector<std::string_view>& Methods();

 private:
  // handlers_dav.cpp
  void options(http::Request& r, http::ResponseWriter& w);
  void get(http::Request& r, http::ResponseWriter& w, const std::string& name);
  void propfind(http::Request& r, http::ResponseWriter& w, const std::string& name);
  void proppatch(http::Request& r, http::ResponseWriter& w, const std::string& name);
  // handlers_dav_write.cpp
  void put(http::Request& r, http::ResponseWriter& w, const std::string& name);
  void mkcol(http::Request& r, http::ResponseWriter& w, const std::string& name);
  void remove(http::Request& r, http::ResponseWriter& w, const std::string& name);
  void copyOrMove(http::Request& r, http::ResponseWriter& w, const std::string& name, bool move);
  // handlers_dav_lock.cpp
  void lock(http::Request& r, http::ResponseWriter& w, const std::string& name);
  void unlock(http::Request& r, http::ResponseWriter& w, const std::string& name);

  // The guards by effect; each answers the refusal itself and returns false.
  // The entry a request names, or nothing once the answer is written: 404
  // for the Finder metadata names (never kept here), else the file
  // manager's refusal.
  std::optional<struct stat> existingEntry(http::ResponseWriter& w, const std::string& name) const;
  bool mayCreate(const http::Request& r, http::ResponseWriter& w) const;
  bool mayRemove(const http::Request& r, http::ResponseWriter& w) const;

  // The If header and the locks on the entries a change touches: a false
  // If answers 412, a lock whose token was not submitted 423. `deep`
  // entries count with everything below them; `members` are collections
  // that gain or lose a member (a lock on one of them counts too).
  bool checkConditions(const http::Request& r, http::ResponseWriter& w, const std::string& name,
                       const std::vector<std::string>& deep, const std::vector<std::string>& members);

  // The entity tag of an entry as /files/ gives it, "" when it is missing.
  std::string etagOf(const std::string& name) const;
  int64_t maxFileSize() const;

  std::shared_ptr<config::ConfigStore> config_;
  const fileops::FileManager& files_;
  std::function<bool(const http::Request&)> fromServingMachine_;
  dav::LockTable locks_;
};

// Names macOS Finder writes next to every copied file ("._x", ".DS_Store"):
// accepted and dropped, never stored.
bool IsFinderMetadata(std::string_view name);
// The parent of a share-relative name ("" for a top-level entry).
std::string ParentName(std::string_view name);
// The href of an entry: "/dav/" plus the escaped name, with "/" after a collection.
std::string HrefOf(std::string_view name, bool collection);

}  // namespace pelmor::server

namespace pelmor::server {

// The whole request body up to the XML limit; TooLarge past it, nothing
// more read then.
Result<std::string> ReadXmlBody(http::Request& r);
// An XML answer (multistatus, lock discovery, error bodies).
void WriteXml(http::ResponseWriter& w, int status, std::string_view body);
// The answer for a failed share operation, by the kind of its cause.
void WriteDavFileError(http::ResponseWriter& w, const Error& e);

}  // namespace pelmor::server
