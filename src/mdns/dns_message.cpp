/*
 * Factory functions that build a Record whose type field matches the variant held in its data, the
 * pairing the writer checks before encoding.
 */
#include "mdns/dns_message.h"

namespace pelmor::mdns {

Record Record::Ptr(std::string name, uint16_t rclass, uint32_t ttl, std::string target) {
  return Record{std::move(name), rrtype::PTR, rclass, ttl, PtrData{std::move(target)}};
}

// Priority and weight are always 0; only the port and the target vary.
Record Record::Srv(std::string name, uint16_t rclass, uint32_t ttl, uint16_t port, std::string target) {
  return Record{std::move(name), rrtype::SRV, rclass, ttl, SrvData{0, 0, port, std::move(target)}};
}

Record Record::Txt(std::string name, uint16_t rclass, uint32_t ttl, std::vector<std::string> strings) {
  return Record{std::move(name), rrtype::TXT, rclass, ttl, TxtData{std::move(strings)}};
}

Record Record::A(std::string name, uint16_t rclass, uint32_t ttl, std::array<uint8_t, 4> address) {
  return Record{std::move(name), rrtype::A, rclass, ttl, AData{address}};
}

Record Record::Aaaa(std::string name, uint16_t rclass, uint32_t ttl, std::array<uint8_t, 16> address) {
  return Record{std::move(name), rrtype::AAAA, rclass, ttl, AaaaData{address}};
}

}  // namespace pelmor::mdns
