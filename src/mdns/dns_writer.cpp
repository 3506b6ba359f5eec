/*
 * Encodes a Message into wire bytes. Writer appends big-endian fields to a growing buffer and
 * remembers the offset of every name tail it writes, which later names turn into two-byte
 * pointers. EncodeMessage writes the header, the questions and all three record sections through
 * one Writer, so compression reaches across sections. WriteRecord reserves a length field and
 * patches it once the data is written. UncompressedData runs WriteData on a fresh Writer.
 */
#include "mdns/dns_writer.h"

#include <limits>
#include <string>
#include <unordered_map>

#include "mdns/dns_name.h"

namespace pelmor::mdns {
namespace {

// Offsets past this cannot be reached by a 14-bit pointer.
constexpr size_t kMaxPointerTarget = 0x3FFF;

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  size_t size() const { return out_.size(); }
  // Overwrites two bytes already written; it fills in the record length once that length is known.
  void PutU16At(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  Status Name(std::string_view text, bool compress) {
    auto labels = SplitName(text);
    if (!labels) return std::unexpected(labels.error());
    // Key of the tail starting at label i: its labels in wire form.
    std::vector<std::string> keys(labels->size());
    std::string key;
    // keys[i] holds labels i to the end with their length bytes and no root byte. For a.bc.,
    // keys[1] is byte 2 then bc, and keys[0] is byte 1, a, byte 2, bc.
    for (size_t i = labels->size(); i-- > 0;) {
      std::string part(1, static_cast<char>((*labels)[i].size()));
      part += (*labels)[i];
      key = part + key;
      keys[i] = key;
    }
    for (size_t i = 0; i < labels->size(); ++i) {
      if (compress) {
        // Tails are tried from the full name down, so the longest known tail wins. A pointer ends
        // the name, so no root byte follows it.
        auto it = offsets_.find(keys[i]);
        if (it != offsets_.end()) {
          // The offset fits in the low 14 bits because only offsets up to 0x3FFF are ever stored.
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
      }
      // Even a name written in full may serve later names as a target.
      if (size() <= kMaxPointerTarget) offsets_.emplace(keys[i], size());
      U8(static_cast<uint8_t>((*labels)[i].size()));
      Bytes((*labels)[i]);
    }
    U8(0);
    return {};
  }

  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  std::unordered_map<std::string, size_t> offsets_;
};

uint16_t TypeOf(const RecordData& data) {
  struct {
    uint16_t operator()(const PtrData&) const { return rrtype::PTR; }
    uint16_t operator()(const SrvData&) const { return rrtype::SRV; }
    uint16_t operator()(const TxtData&) const { return rrtype::TXT; }
    uint16_t operator()(const AData&) const { return rrtype::A; }
    uint16_t operator()(const AaaaData&) const { return rrtype::AAAA; }
    // Opaque data has no type of its own, so 0 lets WriteRecord accept it under any record type.
    uint16_t operator()(const OpaqueData&) const { return 0; }
  } visitor;
  return std::visit(visitor, data);
}

Status WriteData(Writer& w, const RecordData& data) {
  if (auto* p = std::get_if<PtrData>(&data)) return w.Name(p->target, true);
  if (auto* s = std::get_if<SrvData>(&data)) {
    w.U16(s->priority);
    w.U16(s->weight);
    w.U16(s->port);
    // RFC 2782 asks for an uncompressed target; some readers insist on it.
    return w.Name(s->target, false);
  }
  if (auto* t = std::get_if<TxtData>(&data)) {
    // A TXT record with no strings becomes a single zero length byte, which the reader reads back
    // as one empty string.
    if (t->strings.empty()) w.U8(0);
    for (const auto& s : t->strings) {
      if (s.size() > 255) return Fail("dns message: TXT string longer than 255 bytes");
      w.U8(static_cast<uint8_t>(s.size()));
      w.Bytes(s);
    }
    return {};
  }
  if (auto* a = std::get_if<AData>(&data)) {
    for (uint8_t b : a->address) w.U8(b);
    return {};
  }
  if (auto* a = std::get_if<AaaaData>(&data)) {
    for (uint8_t b : a->address) w.U8(b);
    return {};
  }
  w.Bytes(std::get<OpaqueData>(data).bytes);
  return {};
}

Status WriteRecord(Writer& w, const Record& rec) {
  uint16_t decoded = TypeOf(rec.data);
  if (decoded != 0 && decoded != rec.type) {
    return Fail("dns message: record " + rec.name + " has data of another type");
  }
  if (auto st = w.Name(rec.name, true); !st) return st;
  w.U16(rec.type);
  w.U16(rec.rclass);
  w.U32(rec.ttl);
  // Placeholder length, patched below; for an A record, size - lengthAt - 2 comes to 4.
  size_t lengthAt = w.size();
  w.U16(0);
  if (auto st = WriteData(w, rec.data); !st) return st;
  size_t length = w.size() - lengthAt - 2;
  if (length > std::numeric_limits<uint16_t>::max()) return Fail("dns message: record data longer than 65535 bytes");
  w.PutU16At(lengthAt, static_cast<uint16_t>(length));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeMessage(const Message& m) {
  constexpr size_t kMaxCount = std::numeric_limits<uint16_t>::max();
  // Counts are checked before the casts below, which would otherwise wrap, for example 65536
  // answers to 0.
  if (m.questions.size() > kMaxCount || m.answers.size() > kMaxCount || m.authorities.size() > kMaxCount ||
      m.additionals.size() > kMaxCount) {
    return Fail("dns message: more than 65535 entries in a section");
  }
  Writer w;
  const Header& h = m.header;
  w.U16(h.id);
  // Masks keep out-of-range fields from spilling into their neighbours; for example, opcode 0x1F
  // is written as 0xF.
  uint16_t flags = static_cast<uint16_t>((h.response ? 0x8000 : 0) | (h.opcode & 0xF) << 11 |
                                         (h.authoritative ? 0x0400 : 0) | (h.truncated ? 0x0200 : 0) |
                                         (h.recursionDesired ? 0x0100 : 0) | (h.recursionAvailable ? 0x0080 : 0) |
                                         (h.zBits & 0x7) << 4 | (h.rcode & 0xF));
  w.U16(flags);
  w.U16(static_cast<uint16_t>(m.questions.size()));
  w.U16(static_cast<uint16_t>(m.answers.size()));
  w.U16(static_cast<uint16_t>(m.authorities.size()));
  w.U16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto st = w.Name(q.name, true); !st) return std::unexpected(st.error());
    w.U16(q.type);
    w.U16(q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (auto st = WriteRecord(w, rec); !st) return std::unexpected(st.error());
    }
  }
  return w.Take();
}

std::string UncompressedData(const Record& record) {
  // A fresh writer has seen no earlier name, so nothing gets compressed.
  Writer w;
  // Returns an empty string when WriteData fails, for example on a name with an empty label or a
  // TXT string over 255 bytes.
  if (!WriteData(w, record.data)) return {};
  auto bytes = w.Take();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace pelmor::mdns
