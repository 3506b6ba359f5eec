#pragma once
// A one-shot search for every instance of "_pelmor._tcp" in "local." during
// a window the caller gives.
//
//   std::stop_source stop;                      // fired on shutdown
//   auto entries = mdns::Browse(stop.get_token(), std::chrono::steady_clock::now() + 5s);
//
// The window ends at the deadline or when the stop token fires, whichever
// comes first; Browse returns then (at most a few milliseconds later) with
// every entry delivered, in order of delivery. A search that found nothing
// answers an empty list. Several browses may run at once: each has its own
// sockets (port 5353, shared with the responder and other mDNS software).
//
// Failures: "create resolver: <cause>" when the IPv4 or the IPv6 group
// cannot be joined on any interface that is up and multicast-capable;
// "browse services: <cause>" when the query cannot be built.

#include <chrono>
#include <stop_token>
#include <vector>

#include "common/error.h"
#include "mdns/browse_entry.h"

namespace pelmor::mdns {

Result<std::vector<BrowseEntry>> Browse(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

}  // namespace pelmor::mdns
