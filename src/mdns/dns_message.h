#pragma once
// The DNS message as multicast DNS uses it: a header, questions and three
// sections of resource records. Names are kept as text ending in a dot
// ("studio-8080._pelmor._tcp.local."); inside a label a dot or a backslash is
// written "\." or "\\" and control bytes as "\DDD", so every name read from
// the wire can be written back unchanged. Records of the types this module
// uses are decoded; any other type keeps its data as opaque bytes.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pelmor::mdns {

namespace rrtype {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t ANY = 255;
}  // namespace rrtype

inline constexpr uint16_t kClassIN = 1;
// Top bit of a record's class: the cache-flush bit; of a question's class:
// the unicast-response bit.
inline constexpr uint16_t kClassTopBit = 0x8000;

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  uint8_t zBits = 0;  // the three bits between RA and RCODE, kept as read
  uint8_t rcode = 0;  // 4 bits

  bool operator==(const Header&) const = default;
};

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = 0;  // with the unicast-response bit

  bool unicastResponse() const { return (qclass & kClassTopBit) != 0; }
  bool operator==(const Question&) const = default;
};

struct PtrData {
  std::string target;
  bool operator==(const PtrData&) const = default;
};
struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<uint8_t, 4> address{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<uint8_t, 16> address{};
  bool operator==(const AaaaData&) const = default;
};
// Data of a record type this module does not interpret.
struct OpaqueData {
  std::string bytes;
  bool operator==(const OpaqueData&) const = default;
};

using RecordData = std::variant<OpaqueData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = 0;  // with the cache-flush bit
  uint32_t ttl = 0;
  RecordData data;

  bool operator==(const Record&) const = default;

  static Record Ptr(std::string name, uint16_t rclass, uint32_t ttl, std::string target);
  static Record Srv(std::string name, uint16_t rclass, uint32_t ttl, uint16_t port, std::string target);
  static Record Txt(std::string name, uint16_t rclass, uint32_t ttl, std::vector<std::string> strings);
  static Record A(std::string name, uint16_t rclass, uint32_t ttl, std::array<uint8_t, 4> address);
  static Record Aaaa(std::string name, uint16_t rclass, uint32_t ttl, std::array<uint8_t, 16> address);
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool operator==(const Message&) const = default;
};

}  // namespace pelmor::mdns
