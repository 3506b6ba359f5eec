#pragma once
// The properties the server computes for an entry from its status, its
// locks and the room on the disk, and the naming of the properties clients
// store themselves.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dav/lock_table.h"
#include "dav/qname.h"

namespace pelmor::dav {

struct DiskSpace {
  int64_t available = 0;
  int64_t used = 0;
};

// The live properties an allprop or propname answer lists for an entry (the
// quota ones are given only when named).
std::vector<QName> LivePropNames(bool collection);
// Whether the server owns the name (DAV: names): clients may not set it.
bool IsLiveProp(const QName& name);

// What a live property needs to know about its entry.
struct LiveContext {
  std::string_view name;  // share-relative; "" is the share
  const struct stat& st;
  const std::vector<Lock>& locks;  // those covering the entry
  std::chrono::steady_clock::time_point now;
  std::function<std::optional<DiskSpace>()> space;  // asked only for the quota properties
};

// The property element with its value, or nullopt when the entry has no
// such live property.
std::optional<std::string> LivePropElement(const QName& prop, const LiveContext& ctx);

// One lock as an activelock element.
std::string ActiveLockXml(const Lock& lock, std::chrono::steady_clock::time_point now);
// <D:prop><D:lockdiscovery>...</D:lockdiscovery></D:prop> for one lock (a LOCK answer).
std::string LockDiscoveryBody(const Lock& lock, std::chrono::steady_clock::time_point now);

// A stored property's attribute key and back: "<ns> <local>".
std::string DeadPropKey(const QName& name);
std::optional<QName> DeadPropName(std::string_view key);

}  // namespace pelmor::dav
