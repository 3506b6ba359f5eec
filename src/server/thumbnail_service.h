#pragma once
// The server's thumbnail maker: the media module (loaded by the first
// thumbnail made), the disk cache in the user's cache folder, and as many
// generation workers as there are cores.

#include <memory>

#include "thumbs/thumbnailer.h"

namespace pelmor::server {

// The cores this process may run on: its CPU affinity, which taskset or a
// container's CPU set narrows below the machine's count; at least 1.
unsigned UsableCores();

// Never fails: without a usable cache folder every request makes its own
// thumbnail (a warning says so); without the media module every thumbnail
// not already cached fails with ErrMediaUnavailable (the reason is logged once).
std::unique_ptr<thumbs::Thumbnailer> NewThumbnailer();

}  // namespace pelmor::server
