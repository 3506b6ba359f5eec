#include "net/answer_coding.h"

#include <libdeflate.h>

#include <memory>

namespace pelmor::http {
namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool CodingFollowsRequest(int status, const Headers& answer, size_t bodySize) {
  if (bodySize < kMinCompressedBody || status == 206) return false;
  auto type = answer.Get("Content-Type");
  if (!type || !StartsWithFold(*type, "application/json")) return false;
  // A validator names the bytes as they are; a coded body would need its own.
  return !answer.Has("Content-Encoding") && !answer.Has("Content-Range") && !answer.Has("ETag");
}

std::optional<std::string> GzipBody(std::string_view body) {
  // Level 6 packs a typical answer within a millisecond; a listing of many
  // megabytes takes the fastest level, several times quicker for a slightly
  // larger result.
  const int level = body.size() > (256u << 10) ? 1 : 6;
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
  if (!c) return std::nullopt;
  std::string out(libdeflate_gzip_compress_bound(c.get(), body.size()), '\0');
  size_t n = libdeflate_gzip_compress(c.get(), body.data(), body.size(), out.data(), out.size());
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace pelmor::http
