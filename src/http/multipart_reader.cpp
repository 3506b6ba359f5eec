#include "http/multipart_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/media_type.h"

namespace pelmor::http {
namespace {

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string_view TrimLWSP(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsLWSP(s.back())) s.remove_suffix(1);
  return s;
}

// The first needle in hay at or after from. A large part's contents are
// all searched for the delimiter, so this runs over every byte of an
// upload: 32 places at a time are tested for the needle's first and last
// bytes together, which random contents almost never match, and only
// where both do are the bytes between compared.
size_t Find(std::string_view hay, std::string_view needle, size_t from) {
  const size_t k = needle.size();
  if (from >= hay.size() || hay.size() - from < k) return std::string_view::npos;
  const char* p = hay.data();
  size_t i = from;
#if defined(__SSE2__)
  if (k >= 2) {
    const size_t last = hay.size() - k;  // the last place the needle can start
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i end = _mm_set1_epi8(needle.back());
    auto candidates = [&](size_t at) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + k - 1));
      return static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, end))));
    };
    for (; i + 31 <= last; i += 32) {
      for (uint32_t m = candidates(i) | (candidates(i + 16) << 16); m != 0; m &= m - 1) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
        if (std::memcmp(p + at + 1, needle.data() + 1, k - 2) == 0) return at;
      }
    }
  }
#endif
  const void* q = memmem(p + i, hay.size() - i, needle.data(), k);
  return q ? static_cast<const char*>(q) - p : std::string_view::npos;
}

Error Malformed(std::string_view what) { return Error("multipart: " + std::string(what)); }

}  // namespace

Result<MultipartReader> NewMultipartReader(std::string_view contentType, BodyReader& body,
                                           MultipartLimits limits) {
  auto mt = ParseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return Fail("request Content-Type isn't multipart/form-data");
  if (!mt->HasParam("boundary")) return Fail("no multipart boundary param in Content-Type");
  std::string boundary = mt->Param("boundary");
  if (boundary.empty()) return Fail(Malformed("boundary is empty"));
  if (boundary.size() > limits.maxBoundaryBytes) return Fail(Malformed("boundary too long"));
  // The buffer must hold a whole header block and a boundary with its lookahead.
  limits.bufferBytes = std::max({limits.bufferBytes, limits.maxPartHeaderBytes + 1, boundary.size() * 2 + 64});
  return MultipartReader(std::move(boundary), body, limits);
}

MultipartReader::MultipartReader(std::string boundary, BodyReader& body, MultipartLimits limits)
    : body_(&body),
      limits_(limits),
      dashBoundary_("--" + boundary),
      delim_("\r\n" + dashBoundary_),
      buf_(limits.bufferBytes) {}

Status MultipartReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (eof_ || end_ == buf_.size()) return {};
  auto n = body_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return Fail(n.error().Wrap("multipart: read body"));
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

Result<bool> MultipartReader::ensure(size_t n) {
  while (end_ - pos_ < n && !eof_) {
    if (auto st = fill(); !st) return Fail(st.error());
  }
  return end_ - pos_ >= n;
}

// Whether the boundary candidate of prefixLen bytes at `at` really ends the
// data: it must be followed by padding, a line break or "--".
MultipartReader::Decision MultipartReader::decide(std::string_view avail, size_t at, size_t prefixLen) const {
  size_t after = at + prefixLen;
  if (after == avail.size()) return eof_ ? Decision::Delimiter : Decision::NeedMore;
  char c = avail[after];
  if (IsLWSP(c) || c == '\r' || c == '\n') return Decision::Delimiter;
  if (c == '-') {
    if (after + 1 == avail.size()) return eof_ ? Decision::Data : Decision::NeedMore;
    return avail[after + 1] == '-' ? Decision::Delimiter : Decision::Data;
  }
  return Decision::Data;
}

// Bytes at the end of avail that may begin a delimiter and so cannot be
// handed out yet. The delimiter's first byte (a line-break byte) occurs in
// it only once, so the last such byte is the only candidate.
size_t MultipartReader::heldBack(std::string_view avail) const {
  if (eof_) return 0;
  size_t window = std::min(avail.size(), delim_.size() - 1);
  size_t j = avail.substr(avail.size() - window).rfind(delim_.front());
  if (j == std::string_view::npos) return 0;
  std::string_view tail = avail.substr(avail.size() - window + j);
  return std::string_view(delim_).starts_with(tail) ? tail.size() : 0;
}

Result<size_t> MultipartReader::ReadPartData(std::span<char> buf) {
  auto chunk = ReadPartChunk(buf.size());
  if (!chunk) return Fail(chunk.error());
  // An empty chunk may have no data pointer at all, which memcpy must not get.
  if (!chunk->empty()) std::memcpy(buf.data(), chunk->data(), chunk->size());
  return chunk->size();
}

Result<std::string_view> MultipartReader::ReadPartChunk(size_t max) {
  if (failed_) return Fail(*failed_);
  auto r = readPartChunk(max);
  if (!r) failed_ = r.error();
  return r;
}

Result<std::string_view> MultipartReader::readPartChunk(size_t max) {
  if (state_ != State::InData || max == 0) return std::string_view();
  while (knownData_ == 0) {
    std::string_view avail = available();
    bool atDelimiter = false;
    bool decided = false;

    // Right at the start of the contents a boundary without the line break
    // before it also ends the part (some clients send empty parts so).
    if (partBytes_ == 0) {
      if (avail.starts_with(dashBoundary_)) {
        Decision d = decide(avail, 0, dashBoundary_.size());
        if (d == Decision::Delimiter) {
          pos_ += dashBoundary_.size();
          state_ = State::AfterDelimiter;
          return std::string_view();
        }
        if (d == Decision::NeedMore) decided = true;  // knownData_ stays 0: read more
      } else if (!eof_ && std::string_view(dashBoundary_).starts_with(avail)) {
        decided = true;
      }
    }

    if (!decided) {
      knownData_ = avail.size() - heldBack(avail);
      for (size_t from = 0;;) {
        size_t i = Find(avail, delim_, from);
        if (i == std::string_view::npos) break;
        Decision d = decide(avail, i, delim_.size());
        if (d == Decision::Data) {
          from = i + 1;
          continue;
        }
        knownData_ = i;
        atDelimiter = d == Decision::Delimiter;
        break;
      }
    }

    if (knownData_ > 0) break;
    if (atDelimiter) {
      pos_ += delim_.size();
      state_ = State::AfterDelimiter;
      return std::string_view();
    }
    if (eof_) return Fail(Malformed("unexpected end of body"));
    if (auto st = fill(); !st) return Fail(st.error());
  }

  size_t n = std::min(knownData_, max);
  std::string_view chunk(buf_.data() + pos_, n);
  pos_ += n;
  knownData_ -= n;
  partBytes_ += static_cast<int64_t>(n);
  if (!currentIsFile_) {
    fieldBytes_ += static_cast<int64_t>(n);
    if (fieldBytes_ > limits_.maxFieldBytes) return Fail(Malformed("form fields too large"));
  }
  return chunk;
}

Result<std::optional<Part>> MultipartReader::NextPart() {
  if (failed_) return Fail(*failed_);
  auto r = nextPart();
  if (!r) failed_ = r.error();
  return r;
}

namespace {

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<std::optional<Part>> MultipartReader::nextPart() {
  if (state_ == State::Done) return std::nullopt;
  if (state_ == State::InData) {
    while (true) {
      auto chunk = readPartChunk(buf_.size());
      if (!chunk) return Fail(chunk.error());
      if (chunk->empty()) break;
    }
  }
  Result<Line> line = state_ == State::Preamble ? skipPreamble() : readBoundaryRest(false);
  if (!line) return Fail(line.error());
  if (*line == Line::Final) {
    if (auto st = drainEpilogue(); !st) return Fail(st.error());
    state_ = State::Done;
    return std::nullopt;
  }

  if (parts_ >= limits_.maxParts) return Fail(Malformed("too many parts"));
  ++parts_;
  Part p;
  if (auto st = readHeaders(p.header); !st) return Fail(st.error());
  if (auto cd = p.header.Get("Content-Disposition")) {
    // A malformed disposition leaves the part without a name, so it is skipped.
    if (auto mt = ParseMediaType(*cd)) {
      p.disposition = mt->type;
      if (p.disposition == "form-data") p.formName = mt->Param("name");
      p.fileName = mt->Param("filename");
      // Only the plain parameter carries the form encoding's escapes.
      if (Lowered(*cd).find("filename*") == std::string::npos) p.fileName = DecodeFormFileName(p.fileName);
    }
  }
  state_ = State::InData;
  partBytes_ = 0;
  currentIsFile_ = p.IsFile();
  return p;
}

// Lines before the first boundary are dropped. A first boundary line that
// ends in a bare LF switches the reader to bare-LF line breaks, as some
// clients write them.
Result<MultipartReader::Line> MultipartReader::skipPreamble() {
  while (true) {
    auto have = ensure(dashBoundary_.size());
    if (!have) return Fail(have.error());
    if (*have && available().starts_with(dashBoundary_)) {
      pos_ += dashBoundary_.size();
      auto line = readBoundaryRest(true);
      if (!line) return Fail(line.error());
      if (*line != Line::NotBoundary) return *line;
    }
    // Drop the rest of this line.
    while (true) {
      std::string_view avail = available();
      size_t nl = avail.find('\n');
      if (nl != std::string_view::npos) {
        pos_ += nl + 1;
        break;
      }
      pos_ = end_;
      if (eof_) return Fail(Malformed("no boundary found"));
      if (auto st = fill(); !st) return Fail(st.error());
    }
  }
}

// What follows "--boundary" on its line: optional padding, then a line
// break (a part follows) or "--" (the end). In the preamble anything else
// means the line was not a boundary; after part contents it is an error.
Result<MultipartReader::Line> MultipartReader::readBoundaryRest(bool inPreamble) {
  auto notBoundary = [&](std::string_view what) -> Result<Line> {
    if (inPreamble) return Line::NotBoundary;
    return Fail(Malformed(what));
  };
  auto skipPadding = [&]() -> Result<bool> {
    for (size_t n = 0;; ++n) {
      auto have = ensure(1);
      if (!have) return Fail(have.error());
      if (!*have || !IsLWSP(buf_[pos_])) return true;
      if (n == limits_.maxPaddingBytes) return false;
      ++pos_;
    }
  };
  std::string_view nl(delim_.data(), delim_.size() - dashBoundary_.size());

  auto have = ensure(2);
  if (!have) return Fail(have.error());
  bool final = *have && available().starts_with("--");
  if (final) pos_ += 2;
  auto padded = skipPadding();
  if (!padded) return Fail(padded.error());
  if (!*padded) return notBoundary("boundary line too long");

  have = ensure(nl.size());
  if (!have) return Fail(have.error());
  std::string_view avail = available();
  if (avail.starts_with(nl)) {
    pos_ += nl.size();
    return final ? Line::Final : Line::NewPart;
  }
  if (final && avail.empty() && eof_) return Line::Final;
  if (inPreamble && !final && nl == "\r\n" && avail.starts_with("\n")) {
    delim_ = "\n" + dashBoundary_;
    ++pos_;
    return Line::NewPart;
  }
  if (avail.empty() && eof_) return notBoundary("unexpected end of body");
  return notBoundary("malformed boundary line");
}

Status MultipartReader::readHeaders(Headers& h) {
  std::vector<Headers::Field> fields;
  size_t block = 0;
  while (true) {
    std::string_view avail = available();
    size_t nl = avail.find('\n');
    if (nl == std::string_view::npos) {
      if (block + avail.size() > limits_.maxPartHeaderBytes) return Fail(Malformed("part header too large"));
      if (eof_) return Fail(Malformed("unexpected end of body in part header"));
      if (auto st = fill(); !st) return st;
      continue;
    }
    block += nl + 1;
    headerBytes_ += nl + 1;
    if (block > limits_.maxPartHeaderBytes) return Fail(Malformed("part header too large"));
    if (headerBytes_ > limits_.maxTotalHeaderBytes) return Fail(Malformed("part headers too large"));
    std::string_view line = avail.substr(0, nl);
    pos_ += nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;

    if (IsLWSP(line.front())) {
      // A folded line continues the previous field.
      if (fields.empty()) return Fail(Malformed("malformed part header"));
      fields.back().second += " ";
      fields.back().second += TrimLWSP(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
      return Fail(Malformed("malformed part header"));
    fields.emplace_back(std::string(name), std::string(TrimLWSP(line.substr(colon + 1))));
  }
  for (auto& [name, value] : fields) h.Add(name, value);
  return {};
}

Status MultipartReader::drainEpilogue() {
  while (true) {
    pos_ = end_;
    if (eof_) return {};
    if (auto st = fill(); !st) return st;
  }
}

std::string DecodeFormFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 3 <= name.size()) {
      const std::string_view esc = name.substr(i, 3);
      char c = esc == "%22" ? '"' : esc == "%0A" ? '\n' : esc == "%0D" ? '\r' : 0;
      if (c != 0) {
        out.push_back(c);
        i += 2;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

std::string ReduceUploadName(std::string_view filename) {
  if (filename.empty()) return {};
  while (filename.size() > 1 && filename.back() == '/') filename.remove_suffix(1);
  if (filename == "/") return "/";
  size_t slash = filename.rfind('/');
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

}  // namespace pelmor::http
