/*
 * Builds the mDNS and DNS-SD records and messages for an Advertisement from a few record makers:
 * SRV and TXT per told service, a service PTR and an enumeration PTR, and one A or AAAA per
 * address. services() gives the list every builder walks, with the main service type first. Unique
 * records carry the cache-flush bit in announcements and defences, while probe authorities use
 * plain class IN; PTRs never carry the bit. AnswerQuery chooses one branch per question and drops
 * a question that names nothing here or whose answer the querier already holds.
 */
#include "mdns/advertisement.h"

#include <algorithm>

#include "mdns/name_claim.h"

namespace pelmor::mdns {
namespace {

// Class IN with the top bit set; in a response that bit is the mDNS cache-flush flag.
constexpr uint16_t kFlush = kClassIN | kClassTopBit;

// One A record per IPv4 address, then one AAAA per IPv6 address, all owned by the host name and
// appended to out.
void AddHostRecords(const Advertisement& ad, std::vector<Record>& out, uint16_t rclass, uint32_t ttl) {
  for (const auto& a : ad.addresses.ipv4) out.push_back(Record::A(ad.hostName, rclass, ttl, a.to_bytes()));
  for (const auto& a : ad.addresses.ipv6) out.push_back(Record::Aaaa(ad.hostName, rclass, ttl, a.to_bytes()));
}

Record SrvRecord(const Advertisement& ad, const ToldService& s, uint16_t rclass, uint32_t ttl) {
  return Record::Srv(s.fullName, rclass, ttl, ad.port, ad.hostName);
}

Record TxtRecord(const ToldService& s, uint16_t rclass, uint32_t ttl) {
  return Record::Txt(s.fullName, rclass, ttl, s.text);
}

Record ServicePtr(const ToldService& s, uint32_t ttl) {
  return Record::Ptr(s.serviceName, kClassIN, ttl, s.fullName);
}

Record EnumerationPtr(const ToldService& s, uint32_t ttl) {
  return Record::Ptr(std::string(kServiceEnumerationName), kClassIN, ttl, s.serviceName);
}

// RFC 6762 section 7.1: the querier already holds this PTR with at least half its TTL left.
bool IsKnownAnswer(const Message& query, const Record& ptr) {
  // ptr must hold PtrData, or std::get throws. The callers here pass records built by
  // EnumerationPtr or ServicePtr.
  const auto& target = std::get<PtrData>(ptr.data).target;
  for (const auto& known : query.answers) {
    if (known.type != rrtype::PTR) continue;
    const auto* data = std::get_if<PtrData>(&known.data);
    // Known answers are matched on target alone. The halving uses integer division: for a TTL of
    // 3200, a known TTL of 1600 or more suppresses the record, and 1599 does not.
    if (data != nullptr && data->target == target && known.ttl >= ptr.ttl / 2) return true;
  }
  return false;
}

// The host name's addresses of the type asked for as answers (both for ANY),
// the other family as additional records; false when there is none to give.
bool AddAddressAnswer(const Advertisement& ad, uint16_t type, Message& m) {
  // For a type other than ANY, A or AAAA nothing is assigned, so the answers stay empty and the
  // result is false. An A question on a host with only IPv6 addresses also gives false, and the
  // caller sends nothing.
  std::vector<Record> v4, v6;
  for (const auto& a : ad.addresses.ipv4) v4.push_back(Record::A(ad.hostName, kFlush, kHostTTL, a.to_bytes()));
  for (const auto& a : ad.addresses.ipv6) v6.push_back(Record::Aaaa(ad.hostName, kFlush, kHostTTL, a.to_bytes()));
  if (type == rrtype::ANY) {
    m.answers = v4;
    m.answers.insert(m.answers.end(), v6.begin(), v6.end());
  } else if (type == rrtype::A) {
    m.answers = v4;
    m.additionals = v6;
  } else if (type == rrtype::AAAA) {
    m.answers = v6;
    m.additionals = v4;
  }
  return !m.answers.empty();
}

}  // namespace

std::string Advertisement::instanceFullName() const { return instance + "." + std::string(kServiceName); }

std::vector<ToldService> Advertisement::services() const {
  // Each also entry becomes "<type>.local." with the instance in front; for example "_webdav._tcp"
  // gives "<instance>._webdav._tcp.local.".
  std::vector<ToldService> out{{std::string(kServiceName), instanceFullName(), text}};
  for (const auto& a : also) {
    std::string serviceName = a.type + "." + std::string(kDomain);
    out.push_back({serviceName, instance + "." + serviceName, a.text});
  }
  return out;
}

Advertisement ForInterface(const Advertisement& ad, const NetInterface& iface) {
  Advertisement out = ad;
  // Only the address list is replaced; every other field is copied from ad.
  out.addresses = AdvertisedAddresses({iface});
  return out;
}

std::string HostLabel(std::string_view osHostName) {
  constexpr std::string_view suffix = ".local";
  // The match is case-sensitive and removes one suffix only: "studio.local" gives "studio",
  // "a.local.local" gives "a.local", and "studio.LOCAL" stays as it is.
  if (osHostName.size() >= suffix.size() && osHostName.ends_with(suffix)) {
    osHostName.remove_suffix(suffix.size());
  }
  return std::string(osHostName);
}

// For example, ".studio." gives "studio.local.", "studio.local" gives "studio.local.", and an
// empty name gives ".local.".
std::string HostDomainName(std::string_view osHostName) {
  while (!osHostName.empty() && osHostName.front() == '.') osHostName.remove_prefix(1);
  while (!osHostName.empty() && osHostName.back() == '.') osHostName.remove_suffix(1);
  std::string name(osHostName);
  if (!name.ends_with(".local")) name += ".local";
  return name + ".";
}

std::vector<Record> InstanceRecords(const Advertisement& ad) {
  std::vector<Record> out;
  for (const auto& s : ad.services()) {
    out.push_back(SrvRecord(ad, s, kClassIN, kServiceTTL));
    out.push_back(TxtRecord(s, kClassIN, kServiceTTL));
  }
  return out;
}

std::vector<Record> HostRecords(const Advertisement& ad) {
  std::vector<Record> out;
  AddHostRecords(ad, out, kClassIN, kHostTTL);
  return out;
}

Message ProbeMessage(const Advertisement& ad) {
  Message m;
  // One question per service instance, then one for the host name.
  for (const auto& s : ad.services()) m.questions.push_back(Question{s.fullName, rrtype::ANY, kClassIN});
  m.questions.push_back(Question{ad.hostName, rrtype::ANY, kClassIN});
  // The authority section holds the SRV and TXT of each service, then the addresses, in plain
  // class IN with the full TTLs.
  m.authorities = InstanceRecords(ad);
  AddHostRecords(ad, m.authorities, kClassIN, kHostTTL);
  return m;
}

Message DefenceMessage(const Advertisement& ad, const Message& probe) {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  // Names are compared with SameName, as in the host-name branch of AnswerQuery.
  auto asked = [&](const std::string& name) {
    return std::any_of(probe.questions.begin(), probe.questions.end(),
                       [&](const Question& q) { return SameName(q.name, name); });
  };
  for (const auto& s : ad.services()) {
    if (!asked(s.fullName)) continue;
    m.answers.push_back(SrvRecord(ad, s, kFlush, kServiceTTL));
    m.answers.push_back(TxtRecord(s, kFlush, kServiceTTL));
  }
  if (asked(ad.hostName)) AddHostRecords(ad, m.answers, kFlush, kHostTTL);
  return m;
}

// Four records per service (SRV, TXT, service PTR, enumeration PTR), then the addresses.
Message AnnouncementMessage(const Advertisement& ad, uint32_t serviceTTL, uint32_t hostTTL) {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  for (const auto& s : ad.services()) {
    m.answers.push_back(SrvRecord(ad, s, kFlush, serviceTTL));
    m.answers.push_back(TxtRecord(s, kFlush, serviceTTL));
    m.answers.push_back(ServicePtr(s, serviceTTL));
    m.answers.push_back(EnumerationPtr(s, serviceTTL));
  }
  AddHostRecords(ad, m.answers, kFlush, hostTTL);
  return m;
}

std::vector<Reply> AnswerQuery(const Advertisement& ad, const Message& query) {
  std::vector<Reply> replies;
  // A query that carries authority records is treated as a probe and gets no replies here.
  if (!query.authorities.empty()) return replies;
  const auto services = ad.services();
  auto byService = [&](const std::string& name) {
    return std::find_if(services.begin(), services.end(), [&](const ToldService& s) { return s.serviceName == name; });
  };
  auto byInstance = [&](const std::string& name) {
    return std::find_if(services.begin(), services.end(), [&](const ToldService& s) { return s.fullName == name; });
  };
  for (const auto& q : query.questions) {
    Message m;
    // Multicast answers carry ID 0; a unicast one goes back to a querier that may match on it.
    m.header.id = q.unicastResponse() ? query.header.id : 0;
    m.header.opcode = query.header.opcode;
    m.header.response = true;
    m.header.authoritative = true;
    // Service, instance and enumeration names are compared byte for byte; only the host name goes
    // through SameName.
    if (q.name == kServiceEnumerationName) {
      for (const auto& s : services) {
        Record ptr = EnumerationPtr(s, kServiceTTL);
        if (!IsKnownAnswer(query, ptr)) m.answers.push_back(std::move(ptr));
      }
      if (m.answers.empty()) continue;
    } else if (auto s = byService(q.name); s != services.end()) {
      m.answers.push_back(ServicePtr(*s, kServiceTTL));
      if (IsKnownAnswer(query, m.answers.front())) continue;
      m.additionals.push_back(SrvRecord(ad, *s, kClassIN, kServiceTTL));
      m.additionals.push_back(TxtRecord(*s, kClassIN, kServiceTTL));
      AddHostRecords(ad, m.additionals, kClassIN, kHostTTL);
    } else if (auto s = byInstance(q.name); s != services.end()) {
      m.answers.push_back(SrvRecord(ad, *s, kFlush, kServiceTTL));
      m.answers.push_back(TxtRecord(*s, kFlush, kServiceTTL));
      m.answers.push_back(ServicePtr(*s, kServiceTTL));
      m.answers.push_back(EnumerationPtr(*s, kServiceTTL));
      AddHostRecords(ad, m.answers, kClassIN, kHostTTL);
    } else if (SameName(q.name, ad.hostName)) {
      if (!AddAddressAnswer(ad, q.type, m)) continue;
    } else {
      continue;
    }
    // Each answered question gets its own reply, even within one query, and is unicast when the
    // question's QU flag is set.
    replies.push_back(Reply{std::move(m), q.unicastResponse()});
  }
  return replies;
}

}  // namespace pelmor::mdns
