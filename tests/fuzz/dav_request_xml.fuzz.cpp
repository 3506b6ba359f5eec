// WebDAV request bodies from any client: the three parsers never crash,
// never hang on entity tricks, and what they keep of a property value is
// itself XML that parses back to the same property.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dav/xml_request.h"

using namespace pelmor::dav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)ParsePropfind(body);
  (void)ParseLockInfo(body);
  auto updates = ParseProppatch(body);
  if (!updates) return 0;
  for (const auto& u : *updates) {
    if (u.remove) continue;
    // A kept value, wrapped in a request of its own, gives back the same name.
    std::string again = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" + u.xml +
                        "</D:prop></D:set></D:propertyupdate>";
    auto reread = ParseProppatch(again);
    if (!reread || reread->size() != 1 || (*reread)[0].name != u.name) {
      fprintf(stderr, "a kept property value does not read back as the same property\n");
      std::abort();
    }
  }
  return 0;
}
