/*
 * Turns one parsed message into browse entries and filters them for delivery. EntriesOfMessage
 * first collects PTR, SRV and TXT data per instance. A second pass then attaches addresses, so an
 * address record may come before the SRV that names its host. Take keeps, across calls, the set of
 * full names already delivered.
 */
#include "mdns/browse_entries.h"

#include <algorithm>
#include <string_view>

#include "mdns/advertisement.h"

namespace pelmor::mdns {
namespace {

std::string TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Drops the service-name suffix and then any dots at either end, so the dot that joined the
// instance label to the suffix goes too.
std::string InstanceOf(std::string_view fullName) {
  if (fullName.ends_with(kServiceName)) fullName.remove_suffix(kServiceName.size());
  return TrimDots(fullName);
}

}  // namespace

std::vector<std::pair<std::string, BrowseEntry>> EntriesOfMessage(const Message& m) {
  std::vector<std::pair<std::string, BrowseEntry>> entries;
  // Finds the entry by linear search on the full name. The returned reference is used before the
  // next call, since emplace_back may move the vector.
  auto entryOf = [&](const std::string& fullName) -> BrowseEntry& {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == fullName; });
    if (it != entries.end()) return it->second;
    BrowseEntry e;
    e.InstanceName = InstanceOf(fullName);
    entries.emplace_back(fullName, std::move(e));
    return entries.back().second;
  };
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (const auto* ptr = std::get_if<PtrData>(&rec.data)) {
        if (rec.name != kServiceName) continue;
        // The TTL is that of the last such record read, so a PTR goodbye with TTL 0 followed by an
        // SRV with TTL 120 leaves 120.
        entryOf(ptr->target).TTL = rec.ttl;
      } else if (const auto* srv = std::get_if<SrvData>(&rec.data)) {
        if (!rec.name.ends_with(kServiceName)) continue;
        BrowseEntry& e = entryOf(rec.name);
        e.HostName = srv->target;
        e.Port = srv->port;
        e.TTL = rec.ttl;
      } else if (const auto* txt = std::get_if<TxtData>(&rec.data)) {
        if (!rec.name.ends_with(kServiceName)) continue;
        BrowseEntry& e = entryOf(rec.name);
        e.TextRecords = txt->strings;
        e.TTL = rec.ttl;
      }
    }
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      const auto* a = std::get_if<AData>(&rec.data);
      const auto* aaaa = std::get_if<AaaaData>(&rec.data);
      if (a == nullptr && aaaa == nullptr) continue;
      for (auto& [name, e] : entries) {
        // Host names compare byte for byte. Entries without an SRV have no host and are skipped,
        // and entries that share a host each get the address.
        if (e.HostName.empty() || e.HostName != rec.name) continue;
        if (a != nullptr) e.IPv4Addresses.emplace_back(a->address);
        else e.IPv6Addresses.emplace_back(aaaa->address);
      }
    }
  }
  return entries;
}

std::vector<BrowseEntry> BrowseDeliveries::Take(const Message& m) {
  std::vector<BrowseEntry> out;
  for (auto& [fullName, e] : EntriesOfMessage(m)) {
    if (e.TTL == 0) {
      delivered_.erase(fullName);
      continue;
    }
    if (delivered_.contains(fullName)) continue;
    // An entry without addresses is not recorded as delivered, so a later message that carries
    // them can still deliver it.
    if (e.IPv4Addresses.empty() && e.IPv6Addresses.empty()) continue;
    delivered_.insert(fullName);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pelmor::mdns
