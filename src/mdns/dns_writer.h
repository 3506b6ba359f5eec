#pragma once
// Writing a DNS message into a datagram, with name compression: a name, or
// the tail of one, that was written before becomes a pointer to it. Names
// are compared byte for byte, so the case of every name goes out as given.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "mdns/dns_message.h"

namespace pelmor::mdns {

// Fails on names that break the label or length limits, TXT strings over
// 255 bytes, sections of more than 65535 entries, record data over 65535
// bytes, and records whose data does not fit their type. An empty TXT record
// is written as one empty string, as RFC 6763 asks.
Result<std::vector<uint8_t>> EncodeMessage(const Message& message);

// A record's data as the wire would carry it without name compression, the
// form records are compared in; empty when the data cannot be written.
std::string UncompressedData(const Record& record);

}  // namespace pelmor::mdns
