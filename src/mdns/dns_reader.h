#pragma once
// Reading a DNS message from a datagram. Everything in it comes from the
// network, so every length, count and compression pointer is checked against
// the datagram before it is used; a message that breaks any rule is refused
// as a whole.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "mdns/dns_message.h"

namespace pelmor::mdns {

// Rules beyond the plain bounds checks: compression pointers must point
// before the place where the current run of labels started (so every chain
// ends) and not into the header; label types other than plain labels and
// pointers are refused; record data must be used up exactly by the decoded
// types (PTR, SRV, TXT, A, AAAA). Bytes after the last record are ignored.
// A TXT record without data reads as one empty string, as it is written.
Result<Message> ParseMessage(std::span<const uint8_t> datagram);

}  // namespace pelmor::mdns
