#pragma once
// Headers that keep browsers from misreading, leaking or framing what the
// server sends.

#include "net/headers.h"

namespace pelmor::server {

// On every answer: no content sniffing (an uploaded file is never run as a
// script or page of this origin) and no Referer (download tokens sit in URLs).
inline void SetResponseSecurityHeaders(http::Headers& h) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

// On the web client's pages: no other site may frame them (the settings page
// would otherwise be open to clickjacking).
inline void SetPageSecurityHeaders(http::Headers& h) {
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  h.Set("X-Frame-Options", "DENY");
}

}  // namespace pelmor::server
