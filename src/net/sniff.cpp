/*
 * Picks a Content-Type for a body from at most its first kSniffLen bytes. Each entry of the
 * ordered signature table is tested in turn, and the first match names the type. Matching is one
 * of four kinds: HTML tag names (case-insensitive, after leading whitespace), byte patterns under
 * a mask, exact prefixes, or an MP4 brand check. A final text test catches bodies with no binary
 * control bytes. Only bodies that fail every entry, the text test included, get
 * "application/octet-stream".
 */
#include "net/sniff.h"

#include <cstdint>

namespace pelmor::http {
namespace {

// These bytes are skipped before HTML, masked XML and text are tested. Exact prefixes, other
// masked patterns and MP4 see the raw bytes.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A byte that may end an HTML tag name.
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// Html and Masked compare `pat` against the start of the data, Exact requires that prefix exactly,
// Mp4 runs MatchMp4, and Text runs MatchText.
enum class Kind { Html, Masked, Exact, Mp4, Text };

struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // Masked only; same length as pat
  bool skipWS;            // Masked only
  std::string_view ct;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr Sig Html(std::string_view p) { return {Kind::Html, p, {}, true, kHtml}; }
constexpr Sig Exact(std::string_view p, std::string_view ct) { return {Kind::Exact, p, {}, false, ct}; }
constexpr Sig Masked(std::string_view p, std::string_view m, std::string_view ct, bool skipWS = false) {
  return {Kind::Masked, p, m, skipWS, ct};
}

using namespace std::string_view_literals;

// Order matters: the first match wins.
constexpr Sig kSigs[] = {
    Html("<!DOCTYPE HTML"), Html("<HTML"), Html("<HEAD"), Html("<SCRIPT"), Html("<IFRAME"),
    Html("<H1"), Html("<DIV"), Html("<FONT"), Html("<TABLE"), Html("<A"), Html("<STYLE"),
    Html("<TITLE"), Html("<B"), Html("<BODY"), Html("<BR"), Html("<P"), Html("<!--"),
    Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),

    // Byte order marks.
    Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),

    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),

    // Audio and video, in the order the rules prescribe.
    Masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    Masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    Masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    Masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    Masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    Masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {Kind::Mp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),

    // Fonts: embedded OpenType is 34 bytes of anything followed by "LP".
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),

    // Archives.
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),      // RAR 1.5 to 4
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),  // RAR 5
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),

    {Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// Needs one byte beyond the pattern, which must be a blank or '>'. So "<b>" matches "<B", but
// "<br>" fails "<B" on 'r' and matches the later "<BR".
bool MatchHtml(std::string_view data, std::string_view pat) {
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char p = pat[i], d = data[i];
    // Clearing bit 0x20 folds a lowercase letter to uppercase: 'h' (0x68) becomes 'H' (0x48).
    // Non-letter pattern bytes such as '<', '!' or '1' compare exactly.
    if (p >= 'A' && p <= 'Z') d &= 0xDF;  // letters match either case
    if (p != d) return false;
  }
  return IsTT(data[pat.size()]);
}

// Each data byte is ANDed with its mask byte before comparison, so where the mask byte is zero
// (with a zero pattern byte) any data byte passes.
bool MatchMasked(std::string_view data, const Sig& s) {
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i]))
      return false;
  return true;
}

// Callers ensure at least four bytes are present.
uint32_t BigEndian32(std::string_view d) {
  return (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
         uint32_t(uint8_t(d[3]));
}

// An ISO media file: an "ftyp" box whose major or compatible brands start
// with "mp4" (the major brand's version field is skipped).
bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box size must lie within the sniffed bytes, so a box longer than kSniffLen is not
  // recognized.
  uint32_t boxSize = BigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Example: with boxSize 24, brand fields at offsets 8, 16 and 20 are checked; 12 is skipped. A
  // box size below 12 leaves nothing to check and returns false.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a byte that never occurs in text shows up.
bool MatchText(std::string_view data) {
  for (unsigned char b : data) {
    // Among the control bytes, only tab, line feed, form feed, carriage return and 0x1B are
    // allowed. Bytes from 0x20 upward all pass.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Only the first kSniffLen bytes are looked at, however long the body is.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(data[firstNonWS])) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  // Nearly every body ends at the Text entry. Only one holding a rejected control byte falls
  // through to octet-stream.
  for (const Sig& s : kSigs) {
    bool hit = false;
    switch (s.kind) {
      case Kind::Html: hit = MatchHtml(trimmed, s.pat); break;
      case Kind::Masked: hit = MatchMasked(s.skipWS ? trimmed : data, s); break;
      case Kind::Exact: hit = data.starts_with(s.pat); break;
      case Kind::Mp4: hit = MatchMp4(data); break;
      case Kind::Text: hit = MatchText(trimmed); break;
    }
    if (hit) return std::string(s.ct);
  }
  return "application/octet-stream";
}

}  // namespace pelmor::http
