#pragma once
// The validators and the range decision of an archive answer, apart from
// the sending so they can be tested alone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileops/tree_entry.h"
#include "net/headers.h"

namespace pelmor::server {

// A strong entity tag derived from every entry's name, kind, size, time,
// inode and mode: any change to the tree that changes the bytes changes it.
std::string ArchiveETag(const fileops::Tree& tree);
// The newest modification time of the folder and its entries, in seconds.
time_t ArchiveLastModified(const fileops::Tree& tree);

// Whether a Range header applies: no If-Range, or one that names this
// answer's entity tag, or its exact Last-Modified date.
bool IfRangeHolds(const http::Headers& request, std::string_view etag, time_t lastModified);

// Every value of a repeated query parameter, decoded, in order.
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view key);

}  // namespace pelmor::server
