#pragma once
// What this server advertises and the messages the responder sends about it:
// the probe, the announcement (and with TTL 0 the goodbye), and the answers
// to the questions of a query. Building them touches no socket.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/interfaces.h"

namespace pelmor::mdns {

inline constexpr std::string_view kServiceType = "_pelmor._tcp";
inline constexpr std::string_view kDomain = "local.";
inline constexpr std::string_view kServiceName = "_pelmor._tcp.local.";
inline constexpr std::string_view kServiceEnumerationName = "_services._dns-sd._udp.local.";
inline constexpr uint32_t kServiceTTL = 3200;  // PTR, SRV and TXT
inline constexpr uint32_t kHostTTL = 120;      // A and AAAA

struct Advertisement {
  std::string instance;  // written into the name as it stands: a dot splits labels
  std::string hostName;  // "studio.local."
  uint16_t port = 0;
  std::vector<std::string> text;
  HostAddresses addresses;

  std::string instanceFullName() const;  // "<instance>._pelmor._tcp.local."
};

// The host label of the instance name: the host name without a final ".local".
std::string HostLabel(std::string_view osHostName);
// The SRV target: the host name without dots at its ends, plus ".local." unless it ends in ".local".
std::string HostDomainName(std::string_view osHostName);

Message ProbeMessage(const Advertisement& ad, uint16_t id);
// The unsolicited response; the goodbye is the same with both TTLs 0.
Message AnnouncementMessage(const Advertisement& ad, uint32_t serviceTTL = kServiceTTL, uint32_t hostTTL = kHostTTL);

struct Reply {
  Message message;
  bool unicast = false;  // to the querier rather than to the group
};

// One reply per question that concerns this advertisement, in question
// order. A query with an authority section gets none.
std::vector<Reply> AnswerQuery(const Advertisement& ad, const Message& query);

}  // namespace pelmor::mdns
