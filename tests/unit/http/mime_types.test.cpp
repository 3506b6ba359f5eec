#include "http/mime_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pelmor::http {
namespace {

TEST(MimeTypeByExtension, BuiltInTable) {
  struct Case {
    std::string ext;
    std::optional<std::string> want;
  };
  // "" and "." give no type rather than an error.
  const std::vector<Case> cases = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {".Js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".JPEG", "image/jpeg"},
      {"", std::nullopt},
      {".", std::nullopt},
      {".no-such-extension-here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(MimeTypeByExtension(c.ext), c.want);
  }
}

// The built-in table wins over the system's, which usually says
// application/javascript for .js; other extensions fall through to it.
TEST(MimeTypeByExtension, SystemTableAfterBuiltIn) {
  // The system table differs by host, so the test skips rather than fail where it is absent.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types here";
  MimeTable system;
  system.LoadFile("/etc/mime.types");
  auto mp4 = system.Lookup(".mp4");
  if (!mp4) GTEST_SKIP() << "system table has no .mp4";
  // The expected value is taken from the system table itself, since its entry for .mp4 varies by
  // host.
  EXPECT_EQ(MimeTypeByExtension(".MP4"), mp4);
  EXPECT_EQ(MimeTypeByExtension(".js"), "text/javascript; charset=utf-8");
}

TEST(MimeTable, ReadsMimeTypesFiles) {
  // The process id in the name keeps test runs that share the temporary folder apart.
  auto path = std::filesystem::temp_directory_path() / ("mime-test-" + std::to_string(::getpid()));
  {
    std::ofstream out(path);
    // Each line is a type followed by its extensions. "#" starts a comment even within a line, so
    // fob2 is never listed. The first type to claim an extension keeps it, so the later foo is
    // ignored. A type with no extensions adds nothing, and a last line with no line break is still
    // read.
    out << "# a comment line\n"
           "text/x-foo\t\tfoo FOB # fob2 is commented out: fob2\n"
           "application/x-bar bar\n"
           "application/x-other foo\n"  // foo is taken already
           "image/x-lonely\n"
           "\n"
           "text/x-last last";  // no final line break
  }
  MimeTable t;
  t.LoadFile(path.string());
  // Loading a path that does not exist must leave the earlier entries in place.
  t.LoadFile((path.string() + ".missing"));
  // The file is deleted before the lookups, so they answer from the table in memory.
  std::filesystem::remove(path);

  EXPECT_EQ(t.Lookup(".foo"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".fob"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".FOO"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".fob2"), std::nullopt);
  EXPECT_EQ(t.Lookup(".bar"), "application/x-bar");
  EXPECT_EQ(t.Lookup(".last"), "text/x-last; charset=utf-8");
  EXPECT_EQ(t.Lookup(".x-lonely"), std::nullopt);
}

TEST(FileExtension, LastElementOnly) {
  EXPECT_EQ(FileExtension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("dir.x/file"), "");
  EXPECT_EQ(FileExtension("noext"), "");
  // A name that is only a dot and a suffix counts wholly as its extension, and a trailing dot
  // gives ".".
  EXPECT_EQ(FileExtension(".env"), ".env");
  EXPECT_EQ(FileExtension("trailing."), ".");
}

}  // namespace
}  // namespace pelmor::http
