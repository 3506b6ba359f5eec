// How a browse reads entries out of messages and which ones it delivers.

#include <gtest/gtest.h>

#include "mdns/advertisement.h"
#include "mdns/browse_entries.h"
#include "mdns/service.h"

namespace pelmor::mdns {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

// The helpers below build names under this type, as "<instance>._pelmor._tcp.local.".
const std::string kService = "_pelmor._tcp.local.";

Record Ptr(const std::string& instance, uint32_t ttl = 3200) {
  return Record::Ptr(kService, kClassIN, ttl, instance + "." + kService);
}
Record Srv(const std::string& instance, const std::string& host, uint16_t port, uint32_t ttl = 3200) {
  return Record::Srv(instance + "." + kService, kClassIN, ttl, port, host);
}
Record Txt(const std::string& instance, uint32_t ttl = 3200) {
  return Record::Txt(instance + "." + kService, kClassIN, ttl, {"version=1.0"});
}
// Address records default to TTL 120 and the others to 3200, as an advertisement sends them.
Record A(const std::string& host, const char* ip, uint32_t ttl = 120) {
  return Record::A(host, kClassIN, ttl, make_address_v4(ip).to_bytes());
}
Record Aaaa(const std::string& host, const char* ip) {
  return Record::Aaaa(host, kClassIN, 120, make_address_v6(ip).to_bytes());
}

// Only the response flag and the two sections are set; the ID and the other header fields keep
// their defaults.
Message Response(std::vector<Record> answers, std::vector<Record> additionals = {}) {
  Message m;
  m.header.response = true;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

TEST(BrowseEntries, AssemblesOneEntryPerInstanceFromOneMessage) {
  Message m = Response({Ptr("studio.lan-8080"), Ptr("desk-9090")},
                       {Srv("studio.lan-8080", "studio.lan.local.", 8080), Txt("studio.lan-8080"),
                        A("studio.lan.local.", "192.168.1.20"), Aaaa("studio.lan.local.", "fe80::1"),
                        A("elsewhere.local.", "10.9.9.9"), A("studio.lan.local.", "10.0.0.5"),
                        Srv("desk-9090", "desk.local.", 9090, 0), A("desk.local.", "10.0.0.7")});
  m.authorities.push_back(Record::Ptr("_other._tcp.local.", kClassIN, 3200, "x._other._tcp.local."));
  m.authorities.push_back(Record::Srv("x._other._tcp.local.", kClassIN, 3200, 1, "desk.local."));

  // Entries come in PTR order as pairs of full instance name and entry. The records in the
  // authority section, of another service type, are ignored.
  auto entries = EntriesOfMessage(m);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "studio.lan-8080._pelmor._tcp.local.");
  const BrowseEntry& e = entries[0].second;
  // The instance name is the full name with the service suffix cut off, so the dot in
  // "studio.lan-8080" stays.
  EXPECT_EQ(e.InstanceName, "studio.lan-8080");
  EXPECT_EQ(e.HostName, "studio.lan.local.");
  EXPECT_EQ(e.Port, 8080);
  EXPECT_EQ(e.TextRecords, std::vector<std::string>{"version=1.0"});
  EXPECT_EQ(e.TTL, 3200u);
  // Addresses come from the A and AAAA records owned by the SRV's host, in message order;
  // "elsewhere.local." is left out.
  EXPECT_EQ(e.IPv4Addresses, (std::vector{make_address_v4("192.168.1.20"), make_address_v4("10.0.0.5")}));
  EXPECT_EQ(e.IPv6Addresses, std::vector{make_address_v6("fe80::1")});

  EXPECT_EQ(entries[1].second.InstanceName, "desk-9090");
  // The desk entry's TTL is 0, the TTL of its SRV record.
  EXPECT_EQ(entries[1].second.TTL, 0u);  // the SRV read last had TTL 0
}

TEST(BrowseEntries, DeliversCompleteEntriesOncePerInstance) {
  BrowseDeliveries d;
  // PTR and SRV without an address: nothing yet.
  EXPECT_TRUE(d.Take(Response({Ptr("studio-8080"), Srv("studio-8080", "studio.local.", 8080)})).empty());
  // An address in another message does not complete it either.
  EXPECT_TRUE(d.Take(Response({A("studio.local.", "192.168.1.20")})).empty());

  Message full = Response({Ptr("studio-8080")}, {Srv("studio-8080", "studio.local.", 8080),
                                                   A("studio.local.", "192.168.1.20")});
  // A complete entry needs an SRV and at least one address in the same message; pieces from
  // earlier messages are not combined.
  auto first = d.Take(full);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].InstanceName, "studio-8080");
  // The same message again delivers nothing, because each instance is delivered only once until it
  // is forgotten.
  EXPECT_TRUE(d.Take(full).empty());

  // A goodbye forgets it, so a new announcement is delivered again.
  Message bye = Response({Srv("studio-8080", "studio.local.", 8080, 0), Txt("studio-8080", 0), Ptr("studio-8080", 0),
                          A("studio.local.", "192.168.1.20", 0)});
  // The goodbye's TTL-0 records deliver nothing themselves.
  EXPECT_TRUE(d.Take(bye).empty());
  EXPECT_EQ(d.Take(full).size(), 1u);
}

TEST(BrowseEntries, AnEntryWithOnlyIPv6AddressesIsDelivered) {
  BrowseDeliveries d;
  // There is no PTR here: an SRV plus an AAAA for its host is enough.
  auto out = d.Take(Response({Srv("v6-8080", "v6.local.", 8080), Aaaa("v6.local.", "fd00::5")}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].IPv4Addresses.empty());
}

// Device discovery lists Pelmor servers only: a server's WebDAV instance is
// not a second device, and a WebDAV-only responder (a NAS) is none.
TEST(BrowseEntries, WebDavInstancesAreNoDevices) {
  Advertisement ad;
  ad.instance = "studio-8080";
  ad.hostName = "studio.local.";
  ad.port = 8080;
  ad.text = {"version=1.0"};
  ad.also = {WebDavService()};
  ad.addresses.ipv4 = {make_address_v4("192.168.1.20")};
  // The announcement carries both instances, but only the _pelmor._tcp one becomes an entry, with
  // its own TXT.
  auto entries = EntriesOfMessage(AnnouncementMessage(ad));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "studio-8080._pelmor._tcp.local.");
  EXPECT_EQ(entries[0].second.TextRecords, std::vector<std::string>{"version=1.0"});

  const std::string nas = "nas._webdav._tcp.local.";
  Message davOnly = Response({Record::Ptr("_webdav._tcp.local.", kClassIN, 3200, nas)},
                             {Record::Srv(nas, kClassIN, 3200, 80, "nas.local."),
                              Record::Txt(nas, kClassIN, 3200, {"path=/"}), A("nas.local.", "192.168.1.30")});
  // Neither EntriesOfMessage nor BrowseDeliveries yields an entry for a responder that offers only
  // _webdav._tcp.
  EXPECT_TRUE(EntriesOfMessage(davOnly).empty());
  BrowseDeliveries deliveries;
  EXPECT_TRUE(deliveries.Take(davOnly).empty());
}

}  // namespace
}  // namespace pelmor::mdns
