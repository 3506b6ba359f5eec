/*
 * Tests the streaming multipart/form-data reader on bodies fed through ChunkedBody, which hands
 * the body out in reads of a fixed size so that each boundary can be split at every point. ReadAll
 * follows the call order the reader needs. It calls NextPart until no part comes back, and after
 * each part it calls ReadPartData until it returns 0. Each part is collected into a Got, which
 * gtest can compare and print. The cases cover framing, near-miss delimiters, malformed and
 * cut-off bodies, the MultipartLimits checks, skipping unread data, a broken connection,
 * Content-Type checks, browser file-name escapes and ReduceUploadName.
 */
#include "http/multipart_reader.h"
#include "support/chunked_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace pelmor::http {
namespace {

using namespace std::string_literals;

using testing_support::ChunkedBody;

// One part as read: its form name, its file name and all of its data joined. The defaulted
// equality lets ASSERT_EQ compare whole vectors of parts.
struct Got {
  std::string name, fileName, data;
  bool operator==(const Got&) const = default;
};
// Prints each field quoted and escaped through gtest, so CR, LF and dashes in part data stay
// visible in a failure message.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << testing::PrintToString(g.name) << ", " << testing::PrintToString(g.fileName) << ", "
            << testing::PrintToString(g.data) << "}";
}

// Every body below uses the boundary XyZ, so its delimiter lines are "--XyZ" and the closing one
// is "--XyZ--".
const std::string kType = "multipart/form-data; boundary=XyZ";

// Reads every part whole, handing out data in pieces of outSize bytes.
Result<std::vector<Got>> ReadAll(BodyReader& body, size_t outSize, const std::string& type = kType,
                                 MultipartLimits limits = {}) {
  // Fails here, before any body byte is read, when the type is not multipart/form-data with a
  // usable boundary.
  auto r = NewMultipartReader(type, body, limits);
  if (!r) return Fail(r.error());
  std::vector<Got> parts;
  while (true) {
    // NextPart gives an error, an empty optional once the closing delimiter has been read, or the
    // next part. It skips whatever data of the previous part was left unread.
    auto p = r->NextPart();
    if (!p) return Fail(p.error());
    if (!*p) return parts;
    Got g{(*p)->formName, (*p)->fileName, {}};
    // A fresh buffer of outSize bytes per part. With outSize 1, every byte of data comes back from
    // its own call.
    std::vector<char> buf(outSize);
    while (true) {
      auto n = r->ReadPartData(buf);
      if (!n) return Fail(n.error());
      // Only a return of 0 marks the end of the part's data; a short count does not, so the loop
      // keeps reading after one.
      if (*n == 0) break;
      g.data.append(buf.data(), *n);
    }
    parts.push_back(std::move(g));
  }
}

// Every chunk size from 1 to the whole body, so each boundary is split at
// every possible place, with a few output sizes.
void ExpectParsesAtEveryChunkSize(const std::string& body, const std::vector<Got>& want,
                                  const std::string& type = kType) {
  // With chunk running from 1 to the body size, a 100-byte body is parsed 100 times for each
  // output size. The ASSERTs stop at the first failing pair and name its chunk and output size.
  for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
    for (size_t out : {size_t(1), size_t(3), size_t(4096)}) {
      ChunkedBody b(body, chunk);
      auto got = ReadAll(b, out, type);
      ASSERT_TRUE(got.has_value()) << "chunk " << chunk << " out " << out << ": " << got.error().message();
      ASSERT_EQ(*got, want) << "chunk " << chunk << " out " << out;
      // This holds only if the reader keeps reading past the closing delimiter to the end of the
      // body.
      ASSERT_EQ(b.consumed(), body.size()) << "the epilogue is read too";
    }
  }
}

TEST(MultipartReader, BrowserFormWithTrickyContents) {
  // File contents that look almost like a boundary: a prefix of it, the
  // boundary followed by an ordinary character or a single dash, and one
  // after a bare LF, none of which ends the part.
  const std::string tricky = "line1\r\n--Xy\r\n--XyZa\r\n--XyZ-x\n--XyZ\r\nend\r\n\r";
  // The preamble line "--XyZ is not here" is not a boundary line, because the boundary is followed
  // by neither padding nor a line break. The "--XyZ" in the epilogue is ignored. The header name
  // "content-disposition" is accepted in lowercase.
  const std::string body =
      "This is the preamble.\r\n--XyZ is not here\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "hello world\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n" +
      tricky +
      "\r\n--XyZ\r\n"
      "content-disposition: form-data; name=\"empty\"; filename=\"e.bin\"\r\n"
      "\r\n"
      "\r\n--XyZ--\r\n"
      "epilogue is ignored\r\n--XyZ\r\n";
  // "title" has no filename parameter, so its file name comes back empty. The last part's data is
  // empty: nothing stands between its blank header line and the CRLF before the closing delimiter.
  ExpectParsesAtEveryChunkSize(body, {{"title", "", "hello world"}, {"file", "a.txt", tricky}, {"empty", "e.bin", ""}});
}

TEST(MultipartReader, NearDelimitersAtEveryAlignmentOfALongPart) {
  // The delimiter search takes long contents in blocks; a near miss (the
  // delimiter's first and last bytes at the right distance, a prefix, one
  // changed byte) and the real delimiter must be told apart wherever they
  // fall in a block and at the end of what has arrived.
  const std::string misses = "\r\n--XyY\r\n--Xy\r\n-aXyZ\r\r\n--XyZa";
  // Offsets 0 to 39 shift both copies of the misses against the reader's blocks. The 'g' run keeps
  // the length of contents fixed at 100 plus twice the length of misses, whatever the offset.
  for (size_t offset = 0; offset < 40; ++offset) {
    const std::string contents = std::string(offset, 'f') + misses + std::string(100 - offset, 'g') + misses;
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n" +
                             contents + "\r\n--XyZ--\r\n";
    // Reads of 7, 33 and 64 bytes cut the body at different places around the misses. A single
    // read of the whole body leaves the real delimiter at the very end of what has arrived.
    for (size_t chunk : {size_t(7), size_t(33), size_t(64), body.size()}) {
      ChunkedBody b(body, chunk);
      auto got = ReadAll(b, 4096);
      ASSERT_TRUE(got.has_value()) << "offset " << offset << " chunk " << chunk << ": " << got.error().message();
      ASSERT_EQ(*got, (std::vector<Got>{{"file", "b.bin", contents}})) << "offset " << offset << " chunk " << chunk;
    }
  }
}

TEST(MultipartReader, FramingVariants) {
  // A body together with the parts it must give; the label names the framing rule that the case
  // covers.
  struct Case {
    std::string label, body;
    std::vector<Got> want;
  };
  // Spaces and tabs between a boundary and its line break are padding and are skipped. The first
  // boundary line sets the line break for the whole body. In the bare-LF case the "\r\n" in
  // "x\r\ny" is data, and the LF before each boundary belongs to the delimiter. In the empty-part
  // case, the CRLF that ends the blank header line also serves as the line break before "--XyZ--".
  const std::vector<Case> cases = {
      {"transport padding after boundaries",
       "--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\t\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ-- \r\n",
       {{"a", "", "1"}, {"b", "", "2"}}},
      {"bare LF line breaks",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nx\r\ny\n--XyZ\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\n\ndata\n--XyZ--\n",
       {{"a", "", "x\r\ny"}, {"f", "f.txt", "data"}}},
      {"no line break after the closing boundary",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--", {{"a", "", "v"}}},
      {"empty form", "--XyZ--\r\n", {}},
      {"empty part without the line break before its boundary",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--\r\n", {{"a", "", ""}}},
      {"folded header and RFC 2231 file name",
       "--XyZ\r\nContent-Disposition: form-data; name=\"up\";\r\n\tfilename*=UTF-8''%E2%82%AC.txt\r\n\r\n"
       "euro\r\n--XyZ--\r\n",
       {{"up", "\xE2\x82\xAC.txt", "euro"}}},
      {"parts without a form name",
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n--XyZ\r\n"
       "Content-Disposition: attachment; name=\"n\"; filename=\"x\"\r\n\r\nnot form-data\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"x\"; name=\"y\"\r\n\r\nmalformed\r\n--XyZ--\r\n",
       {{"", "", "no disposition"}, {"", "x", "not form-data"}, {"", "", "malformed"}}},
  };
  // The last case shows that a part without Content-Disposition, a disposition other than
  // form-data (which still yields its file name), and a name given twice all give an empty form
  // name rather than an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectParsesAtEveryChunkSize(c.body, c.want);
  }
}

TEST(MultipartReader, MalformedOrTruncatedBodiesFail) {
  // The head ends with the blank header line, so a case built on it is already inside file data.
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
  struct Case {
    std::string label, body;
  };
  // A body must end with a complete closing delimiter: a cut after "--XyZ" or after one closing
  // dash fails. A boundary line ending in bare LF fails once the first one used CRLF. A header
  // line needs a colon and a name without blanks, and the first header line cannot be a folded
  // continuation. "--XyZa" and "--XyZb--" are not boundary lines, so no boundary is ever found.
  const std::vector<Case> cases = {
      {"empty body", ""},
      {"no boundary at all", "just some text\r\n"},
      {"missing closing boundary", head + "data"},
      {"cut after the delimiter", head + "data\r\n--XyZ"},
      {"cut after the closing dashes' first byte", head + "data\r\n--XyZ-"},
      {"cut inside the headers", "--XyZ\r\nContent-Disposition: form-data; na"},
      {"cut after the headers' last line", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"junk after a boundary", head + "data\r\n--XyZ junk\r\n--XyZ--\r\n"},
      {"junk after the closing boundary", head + "data\r\n--XyZ--junk\r\n"},
      {"bare LF after a later boundary", head + "data\r\n--XyZ\nx\r\n--XyZ--\r\n"},
      {"header line without a colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--\r\n"},
      {"header name with a blank", "--XyZ\r\nContent Disposition: form-data\r\n\r\nx\r\n--XyZ--\r\n"},
      {"folded first header line", "--XyZ\r\n folded: x\r\n\r\nx\r\n--XyZ--\r\n"},
      {"preamble without a boundary line", "--XyZa\r\n--XyZb--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reads of one byte, seven bytes and the whole body at once must all fail, so no split point
    // hides the error.
    for (size_t chunk : {size_t(1), size_t(7), size_t(1 << 20)}) {
      ChunkedBody b(c.body, chunk);
      EXPECT_FALSE(ReadAll(b, 5).has_value()) << "chunk " << chunk;
    }
  }
}

TEST(MultipartReader, LimitsAreEnforced) {
  // Builds one part, including its CRLF before the next delimiter. Its header block, counted from
  // after the boundary line through the blank line, is the name's length plus 43 bytes: 21 for
  // "Content-Disposition: ", 11 for "form-data; ", 6 for the name=" opener, 1 for the closing
  // quote and 4 for the two CRLFs. The extra text adds its own length.
  auto part = [](const std::string& name, const std::string& extra, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n" + data + "\r\n";
  };
  // maxFieldBytes counts the data of parts without a file name, summed over the whole form. Data
  // of 5 plus 5 bytes passes, 5 plus 6 fails, and the 1000-byte file part is not counted.
  MultipartLimits small;
  small.maxParts = 3;
  small.maxPartHeaderBytes = 200;
  small.maxTotalHeaderBytes = 400;
  small.maxFieldBytes = 10;

  struct Case {
    std::string label, body;
    bool ok;
  };
  // A name of 157 bytes gives 157 + 43 = 200 and passes, while 158 gives 201 and fails. In the
  // last case each block is 149 + 43 = 192 bytes, under 200 alone, but with "c" at 1 + 43 = 44 the
  // total is 428, over 400.
  const std::vector<Case> cases = {
      {"three parts", part("a", "", "") + part("b", "", "") + part("c", "", "") + "--XyZ--", true},
      {"four parts", part("a", "", "") + part("b", "", "") + part("c", "", "") + part("d", "", "") + "--XyZ--", false},
      {"fields of 10 bytes together", part("a", "", "12345") + part("b", "", "67890") + "--XyZ--", true},
      {"fields of 11 bytes together", part("a", "", "12345") + part("b", "", "678901") + "--XyZ--", false},
      {"large file next to small fields",
       part("a", "", "12345") + part("f", "; filename=\"f\"", std::string(1000, 'x')) + "--XyZ--", true},
      {"header block of 200 bytes", part(std::string(200 - 43, 'n'), "", "") + "--XyZ--", true},
      {"header block of 201 bytes", part(std::string(201 - 43, 'n'), "", "") + "--XyZ--", false},
      {"header blocks over 400 bytes together",
       part(std::string(149, 'a'), "", "") + part(std::string(149, 'b'), "", "") + part("c", "", "") + "--XyZ--",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each outcome must be the same whether the body arrives byte by byte, 13 bytes at a time or
    // in one read.
    for (size_t chunk : {size_t(1), size_t(13), size_t(1 << 20)}) {
      ChunkedBody b(c.body, chunk);
      auto got = ReadAll(b, 4096, kType, small);
      EXPECT_EQ(got.has_value(), c.ok) << "chunk " << chunk << (got ? "" : ": " + got.error().message());
    }
  }
}

// A header line that never ends is refused once it passes the limit,
// without the reader waiting for (or keeping) the rest.
TEST(MultipartReader, EndlessHeaderLineIsCutOff) {
  // A 4 MiB header value with no line break, so the blank line ending the headers never arrives.
  std::string body = "--XyZ\r\nX-Long: " + std::string(4 << 20, 'a');
  ChunkedBody b(body, 1 << 16);
  auto r = NewMultipartReader(kType, b);
  ASSERT_TRUE(r.has_value());
  auto p = r->NextPart();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "multipart: part header too large");
  // Under 200 KiB consumed allows at most three full 64 KiB reads out of more than 4 MiB offered.
  EXPECT_LT(b.consumed(), size_t(200 << 10));
}

TEST(MultipartReader, UnreadPartsAreSkipped) {
  // Each of the first two parts carries 100000 bytes, far more than one 4093-byte read, so
  // skipping either one takes many reads.
  const std::string big(100000, 'z');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"skip\"; filename=\"s\"\r\n\r\n" + big +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"half\"; filename=\"h\"\r\n\r\n" + big +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/x.txt\"\r\n\r\nwanted"
      "\r\n--XyZ--\r\n";
  ChunkedBody b(body, 4093);
  auto r = NewMultipartReader(kType, b);
  ASSERT_TRUE(r.has_value());

  auto p = r->NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName, "skip");
  // Moving on without reading any of "skip" discards all of its data up to the next delimiter.
  p = r->NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName, "half");
  char buf[10];
  // Only 10 of the 100000 bytes of "half" are read; the next NextPart must skip the other 99990.
  ASSERT_EQ(r->ReadPartData(buf).value_or(0), 10u);
  p = r->NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->formName, "file");
  EXPECT_EQ((*p)->fileName, "dir/x.txt");
  // The whole header stays on the part; a lookup by the lowercase name returns the value as sent.
  EXPECT_TRUE((*p)->IsFile());
  EXPECT_EQ((*p)->header.GetOr("content-disposition"),
            "form-data; name=\"file\"; filename=\"dir/x.txt\"");
  // Without a copy, in pieces of at most four bytes.
  EXPECT_EQ(r->ReadPartChunk(4).value_or("?"), "want");
  // A limit of 100 is more than what is left, so the rest, "ed", comes back; the next call returns
  // "" at the end of the part.
  EXPECT_EQ(r->ReadPartChunk(100).value_or("?"), "ed");
  EXPECT_EQ(r->ReadPartChunk(100).value_or("?"), "");
  p = r->NextPart();
  // After the closing delimiter, NextPart succeeds with no part, and a data read then gives 0
  // rather than an error.
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
  EXPECT_EQ(r->ReadPartData(buf).value_or(99), 0u);
}

TEST(MultipartReader, BrokenConnectionIsReportedAndSticks) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\npartial";
  // With breakAtEnd, the body fails once its contents run out. The test expects that failure as a
  // connection reset of kind Closed, wrapped with "multipart: read body: ".
  ChunkedBody b(body, 16, /*breakAtEnd=*/true);
  auto r = NewMultipartReader(kType, b);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->NextPart().has_value());
  std::string data;
  char buf[64];
  Result<size_t> n;
  while ((n = r->ReadPartData(buf)) && *n > 0) data.append(buf, *n);
  // The loop stops on an error or a 0; this body has no closing delimiter, so it must be the
  // error.
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "multipart: read body: read tcp: connection reset by peer");
  EXPECT_EQ(n.error().kind(), ErrorKind::Closed);
  // Only a prefix of "partial" is required, not all of it.
  EXPECT_TRUE(std::string_view("partial").starts_with(data));
  // The reader keeps the error: a later NextPart fails with the same message instead of reading
  // on.
  auto again = r->NextPart();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), n.error().message());
}

TEST(NewMultipartReader, RefusesOtherBodies) {
  // An empty body is enough, because each type is accepted or refused before anything is read.
  ChunkedBody b("", 1);
  // Refused: no type, a non-multipart type, another multipart subtype, no boundary, an empty
  // quoted boundary, a boundary given twice, and a boundary of 300 bytes.
  for (std::string type : std::vector<std::string>{"", "text/plain", "multipart/mixed; boundary=x", "multipart/form-data",
                           "multipart/form-data; boundary=\"\"", "multipart/form-data; boundary=x; boundary=y",
                           "multipart/form-data; boundary=" + std::string(300, 'b')}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(NewMultipartReader(type, b).has_value());
  }
  // Type and parameter names match case-insensitively, and a quoted boundary may hold a blank and
  // a colon.
  EXPECT_TRUE(NewMultipartReader("Multipart/Form-Data; Boundary=\"a b:c\"", b).has_value());
}

// Browsers write '"', LF and CR in a file name as exactly "%22", "%0A" and
// "%0D" and every other byte, '%' included, as it is.
TEST(MultipartReader, FileNamesAsBrowsersEscapeThem) {
  struct Case {
    std::string disposition, want;
  };
  // Only the uppercase escapes are undone. Lowercase %0a and %0d, %2F, %25, a lone % and a cut-off
  // %2 stay literal. %2522 stays as it is instead of becoming %22 and then a quote. When filename*
  // is present, its value wins over filename.
  const std::vector<Case> cases = {
      {"form-data; name=\"file\"; filename=\"say %22hi%22.txt\"", "say \"hi\".txt"},
      {"form-data; name=\"file\"; filename=\"a%0Ab%0D%0A.txt\"", "a\nb\r\n.txt"},
      {"form-data; name=\"file\"; filename=\"%2522.txt\"", "%2522.txt"},
      {"form-data; name=\"file\"; filename=\"%0a%0d%2F%25%.txt%2\"", "%0a%0d%2F%25%.txt%2"},
      {"form-data; name=\"file\"; filename=\"%22\"", "\""},
      {"form-data; name=\"file\"; filename=\"%2\"", "%2"},
      {"form-data; name=\"file\"; filename=\"a\\\"b.txt\"", "a\"b.txt"},  // a backslash-quoted quote as before
      // The extended parameter has its own escapes, undone once.
      {"form-data; name=\"file\"; filename=\"x\"; filename*=UTF-8''%2522.txt", "%22.txt"},
  };
  // Each body is read whole in a single chunk, and only the file name is checked.
  for (const auto& c : cases) {
    const std::string body = "--XyZ\r\nContent-Disposition: " + c.disposition + "\r\n\r\nq\r\n--XyZ--\r\n";
    ChunkedBody b(body, body.size());
    auto got = ReadAll(b, 64);
    ASSERT_TRUE(got.has_value()) << c.disposition << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].fileName, c.want) << c.disposition;
  }
}

TEST(ReduceUploadName, LastComponent) {
  struct Case {
    std::string in, want;
  };
  // Keeps what follows the last '/', ignoring trailing slashes, so "a//" gives "a". A name made
  // only of slashes becomes "/". ".." and dot names are kept, backslashes are not separators, and
  // "" stays "".
  const std::vector<Case> cases = {
      {"x.txt", "x.txt"},         {"../x.txt", "x.txt"},   {"dir/x.txt", "x.txt"},
      {"/abs/path/x", "x"},       {"a/b/", "b"},           {"a//", "a"},
      {"/", "/"},                 {"///", "/"},            {".env", ".env"},
      {"dir/.env", ".env"},       {"..", ".."},            {"C:\\Users\\me\\x.txt", "C:\\Users\\me\\x.txt"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceUploadName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelmor::http
