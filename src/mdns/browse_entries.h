#pragma once
// How a browse turns received messages into entries. Each message is read
// on its own: entries are never pieced together from several messages.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mdns/browse_entry.h"
#include "mdns/dns_message.h"

namespace pelmor::mdns {

// The entries one message describes, keyed by instance full name, in order
// of first mention: PTR records of the service name, then SRV and TXT
// records of names ending in it, in the order answer, authority,
// additional; then A and AAAA records of each entry's host name.
std::vector<std::pair<std::string, BrowseEntry>> EntriesOfMessage(const Message& m);

// The delivery rules of one browse: an entry goes out once it has a TTL
// other than 0 and at least one address, and only once per instance; a
// goodbye (TTL 0) forgets the instance so that it can go out again.
class BrowseDeliveries {
 public:
  std::vector<BrowseEntry> Take(const Message& m);

 private:
  std::unordered_set<std::string> delivered_;
};

}  // namespace pelmor::mdns
