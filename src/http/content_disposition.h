#pragma once
// The Content-Disposition header of a download.

#include <string>
#include <string_view>

namespace pelmor::http {

// "attachment; filename=\"<name>\"" with the name as it stands when it is
// printable ASCII without '"' or '\'. Any other name gets an ASCII stand-in
// in the quoted form (quotes and backslashes escaped, other bytes replaced)
// plus "; filename*=UTF-8''<percent-encoded name>" (RFC 6266, RFC 5987), so
// no name can ever break the header line.
std::string AttachmentDisposition(std::string_view filename);

// The same with "inline" in front: for a file the browser may show itself.
std::string InlineDisposition(std::string_view filename);

}  // namespace pelmor::http
