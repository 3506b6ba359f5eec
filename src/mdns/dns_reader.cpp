/*
 * Decodes a datagram into a Message. Reader is a bounds-checked big-endian cursor. ParseMessage
 * reads the 12-byte header and the questions, then ReadRecords, ReadRecord and ReadData decode
 * each section in turn. Every step returns a Result, and the TRY macro passes the first error
 * straight up, so one bad field refuses the whole message and no partial Message is returned.
 */
#include "mdns/dns_reader.h"

#include <string>

#include "mdns/dns_name.h"

namespace pelmor::mdns {
namespace {

// Compression pointers below this offset would land in the header and are refused.
constexpr size_t kHeaderSize = 12;
// Caps pointer chains as well, on top of the backwards rule that already ends them.
constexpr int kMaxPointerHops = 64;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

  Result<uint8_t> U8() {
    if (remaining() < 1) return Truncated();
    return data_[pos_++];
  }
  Result<uint16_t> U16() {
    if (remaining() < 2) return Truncated();
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (remaining() < 4) return Truncated();
    uint32_t v = uint32_t{data_[pos_]} << 24 | uint32_t{data_[pos_ + 1]} << 16 |
                 uint32_t{data_[pos_ + 2]} << 8 | uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  Result<std::string> Bytes(size_t n) {
    if (remaining() < n) return Truncated();
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  // A name at the current position, following compression pointers; the
  // position moves past the name as it stands here (up to its first pointer).
  Result<std::string> Name() {
    std::string text;
    // Wire length of the expanded name, starting at 1 for the root byte and checked after each
    // label, so a pointer chain cannot build a name over 255 bytes.
    size_t wire = 1;
    // at walks the labels and may jump through pointers, while pos_ stays put until the whole name
    // has been read.
    size_t at = pos_;
    size_t runStart = pos_;  // where the current run of labels began
    size_t resume = 0;       // position after the first pointer, once one was followed
    int hops = 0;
    for (;;) {
      if (at >= data_.size()) return Truncated();
      uint8_t len = data_[at];
      if (len == 0) {
        at += 1;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) return Truncated();
        // The low 6 bits of the first byte and all 8 of the second form the target; for example,
        // 0xC0 0x0C points at offset 12, the first byte after the header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | data_[at + 1];
        // Only the first pointer decides where reading resumes, because inline the name takes up
        // its own labels plus these two bytes.
        if (hops == 0) resume = at + 2;
        if (++hops > kMaxPointerHops) return Fail("dns message: too many compression pointers");
        if (target < kHeaderSize) return Fail("dns message: compression pointer into the header");
        // Each target must lie before the run just read, so targets strictly fall; a pointer to
        // itself, for example, fails here.
        if (target >= runStart) return Fail("dns message: compression pointer does not point backwards");
        at = target;
        runStart = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Fail("dns message: unsupported label type");
      if (at + 1 + len > data_.size()) return Truncated();
      wire += len + 1u;
      if (wire > kMaxNameWireLength) return Fail("dns message: name longer than 255 bytes");
      AppendLabelText(text, std::string_view(reinterpret_cast<const char*>(data_.data() + at + 1), len));
      text.push_back('.');
      at += 1 + len;
    }
    pos_ = hops > 0 ? resume : at;
    if (text.empty()) text = ".";
    return text;
  }

 private:
  static std::unexpected<Error> Truncated() { return Fail("dns message: truncated"); }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Declares var_r and var in the current scope, so a name can be used only once per block; the
// braces around each case below keep the names apart.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<RecordData> ReadData(Reader& r, uint16_t type, uint16_t length) {
  // ReadRecord has already checked that length bytes remain, so end lies within the datagram.
  size_t end = r.pos() + length;
  RecordData data;
  switch (type) {
    case rrtype::PTR: {
      TRY(target, r.Name());
      data = PtrData{std::move(target)};
      break;
    }
    case rrtype::SRV: {
      TRY(priority, r.U16());
      TRY(weight, r.U16());
      TRY(port, r.U16());
      TRY(target, r.Name());
      data = SrvData{priority, weight, port, std::move(target)};
      break;
    }
    case rrtype::TXT: {
      TxtData txt;
      // RFC 6763 section 6.1: no data at all means the same as one empty string.
      if (length == 0) txt.strings.emplace_back();
      while (r.pos() < end) {
        TRY(n, r.U8());
        // A string's length byte must not reach past end; for example, a length of 5 with 3 bytes
        // left fails.
        if (r.pos() + n > end) return Fail("dns message: TXT string runs past its record");
        TRY(s, r.Bytes(n));
        txt.strings.push_back(std::move(s));
      }
      data = std::move(txt);
      break;
    }
    case rrtype::A: {
      if (length != 4) return Fail("dns message: A record of length " + std::to_string(length));
      AData a;
      for (auto& b : a.address) {
        TRY(v, r.U8());
        b = v;
      }
      data = a;
      break;
    }
    case rrtype::AAAA: {
      if (length != 16) return Fail("dns message: AAAA record of length " + std::to_string(length));
      AaaaData a;
      for (auto& b : a.address) {
        TRY(v, r.U8());
        b = v;
      }
      data = a;
      break;
    }
    default: {
      TRY(bytes, r.Bytes(length));
      data = OpaqueData{std::move(bytes)};
    }
  }
  // Also catches data shorter than its length, such as a PTR name that ends early or stray bytes
  // after an SRV target. A compressed name counts only its inline bytes.
  if (r.pos() != end) return Fail("dns message: record data does not match its length");
  return data;
}

Result<Record> ReadRecord(Reader& r) {
  Record rec;
  TRY(name, r.Name());
  TRY(type, r.U16());
  TRY(rclass, r.U16());
  TRY(ttl, r.U32());
  TRY(length, r.U16());
  if (r.remaining() < length) return Fail("dns message: truncated");
  TRY(data, ReadData(r, type, length));
  rec.name = std::move(name);
  rec.type = type;
  rec.rclass = rclass;
  rec.ttl = ttl;
  rec.data = std::move(data);
  return rec;
}

Status ReadRecords(Reader& r, uint16_t count, std::vector<Record>& out) {
  // A header count larger than the number of records present fails as truncated rather than
  // yielding fewer records.
  for (uint16_t i = 0; i < count; ++i) {
    TRY(rec, ReadRecord(r));
    out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace

Result<Message> ParseMessage(std::span<const uint8_t> datagram) {
  Reader r(datagram);
  Message m;
  TRY(id, r.U16());
  TRY(flags, r.U16());
  TRY(qd, r.U16());
  TRY(an, r.U16());
  TRY(ns, r.U16());
  TRY(ar, r.U16());
  m.header.id = id;
  // Flag layout: QR 0x8000, opcode in bits 11 to 14, AA 0x0400, TC 0x0200, RD 0x0100, RA 0x0080, Z
  // in bits 4 to 6 and RCODE in bits 0 to 3. For example, 0x8400 is a response with the
  // authoritative bit set and opcode 0.
  m.header.response = (flags & 0x8000) != 0;
  m.header.opcode = static_cast<uint8_t>(flags >> 11 & 0xF);
  m.header.authoritative = (flags & 0x0400) != 0;
  m.header.truncated = (flags & 0x0200) != 0;
  m.header.recursionDesired = (flags & 0x0100) != 0;
  m.header.recursionAvailable = (flags & 0x0080) != 0;
  m.header.zBits = static_cast<uint8_t>(flags >> 4 & 0x7);
  m.header.rcode = static_cast<uint8_t>(flags & 0xF);
  for (uint16_t i = 0; i < qd; ++i) {
    TRY(name, r.Name());
    TRY(type, r.U16());
    TRY(qclass, r.U16());
    m.questions.push_back(Question{std::move(name), type, qclass});
  }
  if (auto st = ReadRecords(r, an, m.answers); !st) return std::unexpected(st.error());
  if (auto st = ReadRecords(r, ns, m.authorities); !st) return std::unexpected(st.error());
  if (auto st = ReadRecords(r, ar, m.additionals); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace pelmor::mdns
