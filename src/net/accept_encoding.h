#pragma once
// Choosing the content coding of an answer from the request's
// Accept-Encoding fields (RFC 9110 section 12.5.3), for bodies kept in
// several codings ahead of time.

#include "net/headers.h"

namespace pelmor::http {

enum class ContentCoding { Identity, Gzip, Brotli };

// The codings an answer can be given in besides identity.
struct CodingsOffered {
  bool gzip = false;
  bool brotli = false;
};

// The offered coding the client weights highest (q-values; "*" stands for
// any coding it does not name, "x-gzip" for gzip, names in any case). Ties
// go to brotli, then gzip. Identity is the answer when the request names no
// acceptable offered coding, has no Accept-Encoding at all, or weights
// identity itself above every offered one. Elements that cannot be read
// (a malformed q) are skipped.
ContentCoding ChooseContentCoding(const Headers& request, CodingsOffered offered);

// "br", "gzip"; empty for identity (no Content-Encoding field).
std::string_view ContentCodingName(ContentCoding c);

}  // namespace pelmor::http
