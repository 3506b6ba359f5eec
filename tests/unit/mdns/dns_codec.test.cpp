// The message codec: round trips, compression, and the refusal of every kind
// of malformed datagram.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns/dns_name.h"
#include "mdns/dns_reader.h"
#include "mdns/dns_writer.h"

namespace pelmor::mdns {
namespace {

using Bytes = std::vector<uint8_t>;

// A header with the given counts of questions, answers, authorities, additionals.
Bytes Header(int qd, int an, int ns = 0, int ar = 0) {
  // Twelve header bytes: ID 0x1234, a flag byte 0x84 that sets the response and authoritative
  // bits, then four big-endian 16-bit counts whose high byte is always zero, so each count here
  // must fit in one byte. Because the header is twelve bytes long, the first name of every
  // datagram built with it starts at offset 12, which the pointer cases below count from.
  return {0x12, 0x34, 0x84, 0x00, 0, uint8_t(qd), 0, uint8_t(an), 0, uint8_t(ns), 0, uint8_t(ar)};
}

// Joins the parts in the order given, so a datagram can be written as header, names and record
// fields side by side.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "a.local." at offset 12 in wire form.
const Bytes kALocal = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0};

// One message with a question and records in every section: PTR, SRV, TXT (with an empty string),
// A, AAAA and a record of type 47, which has no typed form and is kept as raw bytes. Classes
// appear both with and without the top bit, so the round trip shows that bit is kept.
Message Sample() {
  Message m;
  m.header.id = 0xBEEF;
  m.header.response = true;
  m.header.authoritative = true;
  m.header.opcode = 0;
  m.questions.push_back(Question{"_pelmor._tcp.local.", rrtype::PTR, kClassIN | kClassTopBit});
  m.answers.push_back(Record::Ptr("_pelmor._tcp.local.", kClassIN, 3200, "studio-8080._pelmor._tcp.local."));
  m.answers.push_back(Record::Srv("studio-8080._pelmor._tcp.local.", kClassIN | kClassTopBit, 3200, 8080,
                                  "studio.local."));
  m.authorities.push_back(Record::Txt("studio-8080._pelmor._tcp.local.", kClassIN, 3200, {"version=1.0", ""}));
  m.additionals.push_back(Record::A("studio.local.", kClassIN, 120, {192, 168, 1, 20}));
  m.additionals.push_back(
      Record::Aaaa("studio.local.", kClassIN, 120, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The five bytes are held as OpaqueData, and the round trip expects them back unchanged, so the
  // reader must not interpret anything inside data of a type it has no typed form for.
  m.additionals.push_back(Record{"studio.local.", 47, kClassIN, 120, OpaqueData{std::string("\xC0\x0C\x00\x01\x40", 5)}});
  return m;
}

// Comparing whole messages checks the ID, header flags, section order, each class's top bit and
// each typed payload in one step.
TEST(DnsCodec, RoundTripKeepsEveryField) {
  Message m = Sample();
  auto bytes = EncodeMessage(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = ParseMessage(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DnsCodec, CompressionPointsAtEarlierNames) {
  Message m;
  m.answers.push_back(Record::Ptr("_pelmor._tcp.local.", kClassIN, 1, "x._pelmor._tcp.local."));
  auto bytes = EncodeMessage(m);
  ASSERT_TRUE(bytes);
  // Owner in full at 12 (20 bytes), then type, class, ttl, length (10 bytes);
  // the target is one label "x" and a pointer to offset 12.
  Bytes rdata(bytes->begin() + 12 + 20 + 10, bytes->end());
  // The owner takes 20 bytes (1+7 for "_pelmor", 1+4 for "_tcp", 1+5 for "local", 1 for the root),
  // so the data starts at 12 + 20 + 10 = 42.
  EXPECT_EQ(rdata, (Bytes{1, 'x', 0xC0, 12}));
  // Offsets 40 and 41 hold the big-endian data length, high byte 0 and low byte 4, so the length
  // is counted after the target is compressed and not from its text form.
  EXPECT_EQ((*bytes)[12 + 20 + 8], 0);
  EXPECT_EQ((*bytes)[12 + 20 + 9], 4);  // the record length counts the compressed form
}

TEST(DnsCodec, SrvTargetIsWrittenInFullButLaterNamesMayPointIntoIt) {
  Message m;
  m.answers.push_back(Record::Srv("i.local.", kClassIN, 1, 80, "h.local."));
  m.answers.push_back(Record::A("h.local.", kClassIN, 1, {10, 0, 0, 1}));
  auto bytes = EncodeMessage(m);
  ASSERT_TRUE(bytes);
  // SRV target "h" + pointer to ".local." of the owner; A owner is a pointer to the target.
  size_t srvData = 12 + 9 + 10;
  // "i.local." takes 9 bytes from offset 12, and the record fields take 10 more, so the SRV data
  // starts at 31. After priority, weight and port (6 bytes) the target "h.local." sits at 37 in
  // full, 9 bytes, with no pointer into the owner's "local".
  EXPECT_EQ(Bytes(bytes->begin() + srvData + 6, bytes->begin() + srvData + 6 + 9),
            (Bytes{1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0}));
  size_t aOwner = srvData + 6 + 9;
  // The A record's owner, at 46, is the two-byte pointer 0xC0 37 aimed at the SRV target, so names
  // written inside SRV data can still be pointed to by later names.
  EXPECT_EQ(Bytes(bytes->begin() + aOwner, bytes->begin() + aOwner + 2), (Bytes{0xC0, uint8_t(srvData + 6)}));
  // Parsing must follow that pointer into the SRV data and give back the same message.
  auto back = ParseMessage(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(DnsCodec, LabelsWithDotsAndControlBytesReadBackEscapedAndWriteBackTheSame) {
  // The question name has a label "a.b" holding a dot, a two-byte label made of a backslash and
  // byte 7, then "local"; after the root byte come type 12 (PTR) and class 1.
  Bytes wire = Cat({Header(1, 0), {3, 'a', '.', 'b', 2, '\\', 0x07, 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1}});
  auto m = ParseMessage(wire);
  ASSERT_TRUE(m) << m.error().message();
  // In text form a dot inside a label is written "\.", a backslash "\\" and a non-printing byte a
  // backslash with three decimal digits, so byte 7 reads "\007".
  EXPECT_EQ(m->questions[0].name, "a\\.b.\\\\\\007.local.");
  auto again = EncodeMessage(*m);
  ASSERT_TRUE(again);
  // Encoding the escaped text must undo each escape and give back the exact datagram, byte for
  // byte.
  EXPECT_EQ(*again, wire);
}

TEST(DnsCodec, ReadsEmptyAndRootForms) {
  // A root owner, a TXT record without data and a TXT record with one empty string.
  Bytes wire = Cat({Header(0, 2), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 0}, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 1, 0}});
  // The first answer has a root owner, type 16, class 1, TTL 1 and data length 0; the second is
  // the same with one data byte 0, a string of length zero.
  auto m = ParseMessage(wire);
  ASSERT_TRUE(m) << m.error().message();
  // A root owner reads back as "." and not as an empty string.
  EXPECT_EQ(m->answers[0].name, ".");
  // Both forms mean one empty string, which is how it is written again.
  EXPECT_EQ(std::get<TxtData>(m->answers[0].data).strings, std::vector<std::string>{""});
  EXPECT_EQ(std::get<TxtData>(m->answers[1].data).strings, std::vector<std::string>{""});
}

// One malformed datagram, a label for the failure output and a fragment the reader's error text
// must contain; the check is a substring search, so one word is enough.
struct BadMessage {
  const char* what;
  const char* reason;  // a part of the error text
  Bytes wire;
};

class DnsReaderRefuses : public testing::TestWithParam<BadMessage> {};

// Every case must fail to parse, and its error text must contain the expected fragment.
TEST_P(DnsReaderRefuses, MalformedMessage) {
  auto m = ParseMessage(GetParam().wire);
  ASSERT_FALSE(m) << GetParam().what;
  EXPECT_NE(m.error().message().find(GetParam().reason), std::string::npos)
      << GetParam().what << ": " << m.error().message();
}

// Builds an uncompressed name of `labels` labels, each `each` bytes of 'x'. Its wire length is
// labels * (each + 1) + 1, so LongName(4, 63) is 257 bytes and LongName(3, 63) is 193.
Bytes LongName(int labels, int each) {
  Bytes out;
  for (int i = 0; i < labels; ++i) {
    out.push_back(uint8_t(each));
    out.insert(out.end(), each, 'x');
  }
  out.push_back(0);
  return out;
}

// The "backwards" cases show that the reader refuses both a forward pointer and a pointer to the
// start of the name that holds it, so a name can never loop. In the two-pointer cycle the name at
// 12 points ahead to 20. "Pointer into the header" aims at offset 2, below 12. The compressed case
// sets a 64-byte label before a pointer to the 193-byte name at 12, 257 bytes in all. Test names
// are built from the index because gtest names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsReaderRefuses,
    testing::Values(
        BadMessage{"empty datagram", "truncated", {}},
        BadMessage{"short header", "truncated", {0, 1, 0, 0, 0, 1}},
        BadMessage{"question announced but missing", "truncated", Header(1, 0)},
        BadMessage{"name without its end", "truncated", Cat({Header(1, 0), {1, 'a', 5, 'l', 'o'}})},
        BadMessage{"question without type and class", "truncated", Cat({Header(1, 0), kALocal, {0, 1}})},
        BadMessage{"pointer to itself", "backwards", Cat({Header(1, 0), {0xC0, 12, 0, 1, 0, 1}})},
        BadMessage{"cycle of two pointers", "backwards",
                   Cat({Header(2, 0), {1, 'a', 0xC0, 20, 0, 1, 0, 1}, {1, 'b', 0xC0, 12, 0, 1, 0, 1}})},
        BadMessage{"pointer back into a run that leads to the same pointer", "backwards",
                   Cat({Header(1, 0), {1, 'x', 0xC0, 12, 0, 1, 0, 1}})},
        BadMessage{"forward pointer", "backwards", Cat({Header(1, 0), {0xC0, 16, 0, 1, 0, 1, 1, 'a', 0}})},
        BadMessage{"pointer into the header", "header", Cat({Header(1, 0), {0xC0, 2, 0, 1, 0, 1}})},
        BadMessage{"pointer past the end", "backwards", Cat({Header(1, 0), {0xFF, 0xFF, 0, 1, 0, 1}})},
        BadMessage{"pointer cut in half", "truncated", Cat({Header(1, 0), {1, 'a', 0xC0}})},
        BadMessage{"label type 01", "label type", Cat({Header(1, 0), {0x41, 'a', 0, 0, 1, 0, 1}})},
        BadMessage{"label type 10", "label type", Cat({Header(1, 0), {0x81, 'a', 0, 0, 1, 0, 1}})},
        BadMessage{"name over 255 bytes", "255", Cat({Header(1, 0), LongName(4, 63), {0, 1, 0, 1}})},
        BadMessage{"compressed name over 255 bytes", "255",
                   Cat({Header(2, 0), LongName(3, 63), {0, 1, 0, 1}, {63}, Bytes(63, 'y'), {0xC0, 12, 0, 1, 0, 1}})},
        BadMessage{"record header cut", "truncated", Cat({Header(0, 1), kALocal, {0, 1, 0, 1, 0, 0}})},
        BadMessage{"record data past the end", "truncated", Cat({Header(0, 1), kALocal, {0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 10, 0}})},
        BadMessage{"A record of 5 bytes", "A record", Cat({Header(0, 1), kALocal, {0, 1, 0, 1, 0, 0, 0, 9, 0, 5, 10, 0, 0, 1, 9}})},
        BadMessage{"AAAA record of 4 bytes", "AAAA record", Cat({Header(0, 1), kALocal, {0, 28, 0, 1, 0, 0, 0, 9, 0, 4, 10, 0, 0, 1}})},
        BadMessage{"PTR target longer than its record", "does not match",
                   Cat({Header(0, 1), kALocal, {0, 12, 0, 1, 0, 0, 0, 9, 0, 2, 1, 'b', 0xC0, 12}})},
        BadMessage{"PTR with bytes after its target", "does not match",
                   Cat({Header(0, 1), kALocal, {0, 12, 0, 1, 0, 0, 0, 9, 0, 3, 0xC0, 12, 7}})},
        BadMessage{"SRV without its target", "truncated", Cat({Header(0, 1), kALocal, {0, 33, 0, 1, 0, 0, 0, 9, 0, 6, 0, 0, 0, 0, 0, 80}})},
        BadMessage{"TXT string running past its record", "TXT",
                   Cat({Header(0, 1), kALocal, {0, 16, 0, 1, 0, 0, 0, 9, 0, 3, 5, 'a', 'b', 0, 0, 0, 0}})},
        BadMessage{"more records announced than present", "truncated",
                   Cat({Header(0, 1, 0, 1), kALocal, {0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 10, 0, 0, 1}})}),
    [](const testing::TestParamInfo<BadMessage>& info) { return "case" + std::to_string(info.index); });

// Only as many records as the header counts are read, so the two bytes after the single A record
// cause no failure.
TEST(DnsCodec, BytesAfterTheLastRecordAreIgnored) {
  auto m = ParseMessage(Cat({Header(0, 1), kALocal, {0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 10, 0, 0, 1}, {0xAA, 0xBB}}));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(std::get<AData>(m->answers[0].data).address, (std::array<uint8_t, 4>{10, 0, 0, 1}));
}

TEST(DnsCodec, NamesAtTheLimitsAreAccepted) {
  // 63-byte labels and a 255-byte name, read and written.
  Bytes name = LongName(3, 63);  // 3 * 64 + 1 = 193 bytes
  // Drops the root byte so a fourth label can follow. A 61-byte label takes 62 bytes, and with the
  // root byte put back the name is exactly 255 bytes, the largest accepted.
  name.pop_back();
  name.push_back(61);
  name.insert(name.end(), 61, 'z');
  name.push_back(0);  // 193 - 1 + 62 + 1 = 255
  ASSERT_EQ(name.size(), 255u);
  auto m = ParseMessage(Cat({Header(1, 0), name, {0, 1, 0, 1}}));
  ASSERT_TRUE(m) << m.error().message();
  auto again = EncodeMessage(*m);
  ASSERT_TRUE(again) << again.error().message();
  // The re-encoding is 12 header bytes, 255 name bytes and 4 for type and class, so nothing was
  // shortened or compressed away.
  EXPECT_EQ(again->size(), 12u + 255u + 4u);
}

// EncodeMessage must refuse each of these messages and not write them.
TEST(DnsCodec, WriterRefusesWhatCannotBeWritten) {
  struct Case {
    const char* what;
    Message m;
  };
  auto withQuestion = [](std::string name) {
    Message m;
    m.questions.push_back(Question{std::move(name), rrtype::PTR, kClassIN});
    return m;
  };
  std::string label63(63, 'x');
  // Text names the writer refuses: a 64-byte label, a name whose wire form is 3 * 64 + 63 + 1 =
  // 256 bytes, empty labels (two dots, or a leading dot), an escape of only two digits, a decimal
  // escape above 255 and a backslash with nothing after it.
  std::vector<Case> cases = {
      {"label of 64 bytes", withQuestion(std::string(64, 'x') + ".local.")},
      {"name of 256 bytes", withQuestion(label63 + "." + label63 + "." + label63 + "." + std::string(62, 'x') + ".")},
      {"empty label", withQuestion("a..local.")},
      {"leading dot", withQuestion(".local.")},
      {"broken escape", withQuestion("a\\25.local.")},
      {"escape over 255", withQuestion("a\\256.local.")},
      {"trailing backslash", withQuestion("a\\")},
  };
  Message longTxt;
  // A TXT string's length is held in one byte, so 256 bytes cannot be written.
  longTxt.answers.push_back(Record::Txt("a.local.", kClassIN, 1, {std::string(256, 't')}));
  cases.push_back({"TXT string of 256 bytes", longTxt});
  Message mismatch;
  // The record type says A but the payload is PTR data, and the writer refuses the record and does
  // not pick either one.
  mismatch.answers.push_back(Record{"a.local.", rrtype::A, kClassIN, 1, PtrData{"b.local."}});
  cases.push_back({"A record carrying PTR data", mismatch});
  for (const auto& c : cases) EXPECT_FALSE(EncodeMessage(c.m)) << c.what;
}

TEST(DnsName, SplitsTextIntoLabels) {
  // SplitName removes escapes and the final dot, which is optional, as the second call shows.
  // "\032" is decimal 32, a space. "." is the root and gives no labels.
  EXPECT_EQ(*SplitName("studio.lan-8080._pelmor._tcp.local."),
            (std::vector<std::string>{"studio", "lan-8080", "_pelmor", "_tcp", "local"}));
  EXPECT_EQ(*SplitName("a\\.b.local"), (std::vector<std::string>{"a.b", "local"}));
  EXPECT_EQ(*SplitName("x\\032y."), (std::vector<std::string>{"x y"}));
  EXPECT_TRUE(SplitName(".")->empty());
}

}  // namespace
}  // namespace pelmor::mdns
