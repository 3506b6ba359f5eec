#pragma once
// What this server advertises and the messages the responder sends about it:
// the probe, the announcement (and with TTL 0 the goodbye), the defence
// against another host's probe, and the answers to the questions of a
// query. Building them touches no socket.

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
inline constexpr std::string_view kWebDavServiceType = "_webdav._tcp";
inline constexpr std::string_view kServiceEnumerationName = "_services._dns-sd._udp.local.";
inline constexpr uint32_t kServiceTTL = 3200;  // PTR, SRV and TXT
inline constexpr uint32_t kHostTTL = 120;      // A and AAAA

// Another service type told by the same instance label, host and port, so
// that clients browsing for it find this server too ("_webdav._tcp" with
// "path=/dav/" for file managers that mount WebDAV shares).
struct AlsoService {
  std::string type;  // "_webdav._tcp"
  std::vector<std::string> text;
};

// One service type of an advertisement with its names spelled out.
struct ToldService {
  std::string serviceName;  // "_pelmor._tcp.local."
  std::string fullName;     // "<instance>._pelmor._tcp.local."
  std::vector<std::string> text;
};

struct Advertisement {
  std::string instance;  // written into the name as it stands: a dot splits labels
  std::string hostName;  // "studio.local."
  uint16_t port = 0;
  std::vector<std::string> text;
  std::vector<AlsoService> also;  // renamed along with the instance after a conflict
  HostAddresses addresses;

  std::string instanceFullName() const;  // "<instance>._pelmor._tcp.local."
  // "_pelmor._tcp" first, then each of also in order.
  std::vector<ToldService> services() const;
};

// The advertisement as told on one interface: with the addresses of that
// interface alone (AdvertisedAddresses of it), so that no host learns an
// address it cannot reach.
Advertisement ForInterface(const Advertisement& ad, const NetInterface& iface);

// The host label of the instance name: the host name without a final ".local".
std::string HostLabel(std::string_view osHostName);
// The SRV target: the host name without dots at its ends, plus ".local." unless it ends in ".local".
std::string HostDomainName(std::string_view osHostName);

// The unique records of the instance names (SRV, TXT of each service type)
// and of the host name (A, AAAA), class IN without the cache-flush bit: what
// a probe claims.
std::vector<Record> InstanceRecords(const Advertisement& ad);
std::vector<Record> HostRecords(const Advertisement& ad);

// Asks for each instance name and the host name (type ANY) with the records they
// would carry in the authority section. The replies are asked for by
// multicast: where several mDNS sockets share port 5353 on one machine, a
// unicast reply reaches only one of them.
Message ProbeMessage(const Advertisement& ad);
// The unsolicited response; the goodbye is the same with both TTLs 0.
Message AnnouncementMessage(const Advertisement& ad, uint32_t serviceTTL = kServiceTTL, uint32_t hostTTL = kHostTTL);
// The answer to another host's probe for our names: our records for each
// name it asks about; no answers when it asks about none of them.
Message DefenceMessage(const Advertisement& ad, const Message& probe);

struct Reply {
  Message message;
  bool unicast = false;  // to the querier rather than to the group
};

// One reply per question that concerns this advertisement, in question
// order: a service type, an instance, the enumeration of services and the
// host name (A, AAAA or ANY). Multicast replies carry ID 0, unicast ones the
// query's ID; all are authoritative. A query with an authority section (a
// probe) gets none.
std::vector<Reply> AnswerQuery(const Advertisement& ad, const Message& query);

}  // namespace pelmor::mdns
