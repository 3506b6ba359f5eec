// Feeds arbitrary datagrams to the mDNS message reader and to everything that
// acts on a message read from the network. A message that reads must write
// back and read back unchanged.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns/advertisement.h"
#include "mdns/browse_entries.h"
#include "mdns/dns_reader.h"
#include "mdns/dns_writer.h"

using namespace pelmor::mdns;

namespace {

const Advertisement& Ad() {
  static const Advertisement ad = [] {
    Advertisement a;
    a.instance = "studio-8080";
    a.hostName = "studio.local.";
    a.port = 8080;
    a.text = {"version=1.0"};
    a.also = {{"_webdav._tcp", {"path=/dav/"}}};
    a.addresses.ipv4 = {boost::asio::ip::make_address_v4("10.77.0.1")};
    a.addresses.ipv6 = {boost::asio::ip::make_address_v6("fe80::1")};
    return a;
  }();
  return ad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = ParseMessage(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto bytes = EncodeMessage(*m);
  if (!bytes) std::abort();
  auto again = ParseMessage(*bytes);
  if (!again || !(*again == *m)) std::abort();

  BrowseDeliveries deliveries;
  (void)deliveries.Take(*m);
  for (const auto& reply : AnswerQuery(Ad(), *m)) {
    if (!EncodeMessage(reply.message)) std::abort();
  }
  return 0;
}
