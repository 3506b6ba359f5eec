/*
 * Checks how Load decodes a YAML configuration file on top of DefaultConfig. Each accepted case
 * names only the fields its text changes. Each rejected case gives the whole error text, with
 * line, column and the dotted path of the field. Results are compared through Marshal rather than
 * field by field. The last tests cover a missing file, which yields the defaults, and a path that
 * is a folder, which is a read error.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace pelmor::config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The TempDir and its file are removed when LoadText returns; only the loaded result outlives
// them.
Result<Config> LoadText(const std::string& yaml) {
  TempDir dir;
  WriteText(dir / "config.yaml", yaml);
  return Load(dir / "config.yaml");
}

// Builds a backend with empty Options, matching what Load gives for an entry that lists none.
StorageBackendConfig Backend(std::string name, std::string type, std::string root) {
  StorageBackendConfig b;
  b.Name = std::move(name);
  b.Type = std::move(type);
  b.RootPath = std::move(root);
  return b;
}

// The name becomes the test's suffix through INSTANTIATE_TEST_SUITE_P, so each must be unique and
// made only of letters, digits and underscores.
struct LoadCase {
  const char* name;
  std::string yaml;
  std::function<void(Config&)> expect;  // turns the defaults into the expected record
};

class LoadDecodes : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadDecodes, OverTheDefaults) {
  const LoadCase& tc = GetParam();
  auto loaded = LoadText(tc.yaml);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Starting from DefaultConfig lets a case state only what its YAML changes, and an empty expect
  // means every default stays in place.
  Config want = DefaultConfig();
  tc.expect(want);
  // The written form covers every field, options included.
  EXPECT_EQ(Marshal(*loaded), Marshal(want));
}

// The empty, comment-only and null cases show that an absent or null value keeps the default
// instead of clearing it. Backends are the exception: a null or empty list empties them.
const LoadCase kLoadCases[] = {
    {"EmptyFile", "", [](Config&) {}},
    {"CommentsOnly", "# nothing here\n", [](Config&) {}},
    {"OnlyPort", "server:\n  port: 9000\n", [](Config& c) { c.Server.Port = 9000; }},
    {"UnknownKeysIgnored", "extra: 1\nserver:\n  colour: red\n  port: 1\n", [](Config& c) { c.Server.Port = 1; }},
    {"NullSectionsKeepDefaults", "security:\nserver: ~\nfeatures: null\n", [](Config&) {}},
    {"NullFieldsKeepDefaults",
     "server:\n  port:\n  listen_addr: ~\n  lan_only: null\nstorage:\n  default:\n", [](Config&) {}},
    {"IntegerForms",
     "server:\n  port: 0x1F90\ntransfer:\n  max_file_size: 0o17\n  max_concurrent: -3\n"
     "features:\n  shutdown_minutes: 1_000\n",
     [](Config& c) {
       // Hex 0x1F90 is 1*4096 + 15*256 + 9*16 = 8080, octal 0o17 is 15, and the underscore in
       // 1_000 is dropped. A negative count is accepted as it stands.
       c.Server.Port = 8080;
       c.Transfer.MaxFileSize = 15;
       c.Transfer.MaxConcurrent = -3;
       c.Features.ShutdownMinutes = 1000;
     }},
    {"LeadingZeroIsOctal", "server:\n  port: 010\n", [](Config& c) { c.Server.Port = 8; }},
    {"Int64Limits", "transfer:\n  max_file_size: 9223372036854775807\n  max_concurrent: -9223372036854775808\n",
     [](Config& c) {
       // Both int64 limits load; one above the largest is refused in the IntegerOverflow error
       // case.
       c.Transfer.MaxFileSize = INT64_MAX;
       c.Transfer.MaxConcurrent = INT64_MIN;
     }},
    {"OldBooleanWords",
     "server:\n  lan_only: no\nsecurity:\n  allow_remote_upload: Yes\nfeatures:\n  enable_delete: ON\n"
     "  auto_shutdown: y\n",
     [](Config& c) {
       // The words no, Yes, ON and y are read as booleans here; LoadBooleans lists exactly which
       // spellings pass.
       c.Server.LanOnly = false;
       c.Security.AllowRemoteUpload = true;
       c.Features.EnableDelete = true;
       c.Features.AutoShutdown = true;
     }},
    {"AnyScalarIsText", "server:\n  listen_addr: 8080\ntransfer:\n  conflict_policy: true\nstorage:\n  default: 1.5\n",
     [](Config& c) {
       // A text field takes the written form of any scalar, so 8080, true and 1.5 arrive as those
       // strings instead of being refused.
       c.Server.ListenAddr = "8080";
       c.Transfer.ConflictPolicy = "true";
       c.Storage.Default = "1.5";
     }},
    {"QuotedTextKeepsBlanks", "server:\n  listen_addr: ' 127.0.0.1 '\n",
     [](Config& c) { c.Server.ListenAddr = " 127.0.0.1 "; }},
    {"BinaryText", "server:\n  listen_addr: !!binary aGVsbG8=\n", [](Config& c) { c.Server.ListenAddr = "hello"; }},
    {"BackendsReplaceTheListAndStartEmpty",
     "storage:\n  default: b\n  backends:\n    - name: a\n      root_path: /a\n    - name: b\n",
     [](Config& c) {
       // The list replaces the default backend entirely, and any field an entry omits stays empty
       // rather than being taken from the default.
       c.Storage.Default = "b";
       c.Storage.Backends = {Backend("a", "", "/a"), Backend("b", "", "")};
     }},
    {"NullBackendsEmptyTheList", "storage:\n  backends:\n", [](Config& c) { c.Storage.Backends.clear(); }},
    {"EmptyBackendList", "storage:\n  backends: []\n", [](Config& c) { c.Storage.Backends.clear(); }},
    {"NullEntryIsAnEmptyBackend", "storage:\n  backends:\n    -\n",
     [](Config& c) { c.Storage.Backends = {Backend("", "", "")}; }},
    {"NullOrEmptyOptionsAreNone",
     "storage:\n  backends:\n    - name: a\n      options: ~\n    - name: b\n      options: {}\n",
     [](Config& c) { c.Storage.Backends = {Backend("a", "", ""), Backend("b", "", "")}; }},
};

INSTANTIATE_TEST_SUITE_P(Config, LoadDecodes, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only lowercase, capitalised or all-uppercase forms pass. Mixed case such as yES, the digits 1
// and 0, and quoted words are refused.
TEST(LoadBooleans, AcceptsTheUsualSpellingsOnly) {
  for (std::string word : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    auto c = LoadText("features:\n  enable_delete: " + word + "\n");
    ASSERT_TRUE(c) << word << ": " << c.error().message();
    EXPECT_TRUE(c->Features.EnableDelete) << word;
  }
  for (std::string word : {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    auto c = LoadText("server:\n  lan_only: " + word + "\n");
    ASSERT_TRUE(c) << word << ": " << c.error().message();
    EXPECT_FALSE(c->Server.LanOnly) << word;
  }
  for (std::string word : {"yES", "oN", "tRUE", "1", "0", "maybe", "\"true\"", "'yes'"}) {
    EXPECT_FALSE(LoadText("server:\n  lan_only: " + word + "\n")) << word;
  }
}

struct LoadErrorCase {
  const char* name;
  std::string yaml;
  std::string message;  // the whole error text
};

class LoadRejects : public ::testing::TestWithParam<LoadErrorCase> {};

// The whole message is compared, so the "parse config file: " prefix, the 1-based line and column,
// and the field path are all fixed by these cases.
TEST_P(LoadRejects, WithAParseError) {
  const LoadErrorCase& tc = GetParam();
  auto loaded = LoadText(tc.yaml);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), tc.message);
}

// Columns point at the offending value. In "  port: abc" eight characters come before abc, so it
// is column 9. For a repeated key the position is the second key itself, and backend indices start
// at 0.
const LoadErrorCase kLoadErrors[] = {
    {"TextForANumber", "server:\n  port: abc\n",
     "parse config file: line 2, column 9: server.port: cannot read \"abc\" as an integer"},
    {"QuotedNumber", "server:\n  port: \"8080\"\n",
     "parse config file: line 2, column 9: server.port: cannot read \"8080\" as an integer"},
    {"Fraction", "features:\n  shutdown_minutes: 1.5\n",
     "parse config file: line 2, column 21: features.shutdown_minutes: cannot read \"1.5\" as an integer"},
    {"IntegerOverflow", "transfer:\n  max_file_size: 9223372036854775808\n",
     "parse config file: line 2, column 18: transfer.max_file_size: cannot read \"9223372036854775808\" as an "
     "integer"},
    {"ListForANumber", "server:\n  port: [1]\n",
     "parse config file: line 2, column 9: server.port: cannot read a list as an integer"},
    {"NotABoolean", "server:\n  lan_only: maybe\n",
     "parse config file: line 2, column 13: server.lan_only: cannot read \"maybe\" as a boolean"},
    {"MappingForText", "server:\n  listen_addr: {a: 1}\n",
     "parse config file: line 2, column 16: server.listen_addr: cannot read a mapping as a string"},
    {"ScalarSection", "server: 5\n", "parse config file: line 1, column 9: server: expected a mapping, found \"5\""},
    {"BackendsNotAList", "storage:\n  backends: {a: 1}\n",
     "parse config file: line 2, column 13: storage.backends: expected a list, found a mapping"},
    {"BackendNotAMapping", "storage:\n  backends:\n    - 5\n",
     "parse config file: line 3, column 7: storage.backends[0]: expected a mapping, found \"5\""},
    {"OptionsNotAMapping", "storage:\n  backends:\n    - options: [1]\n",
     "parse config file: line 3, column 16: storage.backends[0].options: expected a mapping, found a list"},
    {"OptionsKeyNotText", "storage:\n  backends:\n    - options: {[a]: 1}\n",
     "parse config file: line 3, column 17: storage.backends[0].options: keys must be strings"},
    {"DocumentIsAList", "- a\n", "parse config file: line 1, column 1: document: expected a mapping, found a list"},
    {"DocumentIsText", "hello\n", "parse config file: line 1, column 1: document: expected a mapping, found \"hello\""},
    {"RepeatedKey", "server:\n  port: 1\n  port: 2\n",
     "parse config file: line 3, column 3: server.port: key appears twice"},
    {"BinaryWithBytesBeyondAscii", "server:\n  listen_addr: !!binary aGVs\xff\xff\xff\xff\n",
     "parse config file: line 2, column 16: server.listen_addr: invalid !!binary data"},
    {"TaggedOptionTextNotUtf8", "storage:\n  backends:\n    - options:\n        bin: !!binary \"aGVsbG8=\xc2\"\n",
     "parse config file: line 4, column 14: storage.backends[0].options: text under an explicit tag is not UTF-8"},
    {"BinaryOptionKeyRepeatsAKey", "storage:\n  backends:\n    - options:\n        name: 1\n        !!binary bmFtZQ==: 2\n",
     "parse config file: line 5, column 9: storage.backends[0].options.bmFtZQ==: key appears twice"},
    {"BrokenYaml", "server:\n  port: 1\n bad: [\n", "parse config file: line 3, column 2: end of map not found"},
};

INSTANTIATE_TEST_SUITE_P(Config, LoadRejects, ::testing::ValuesIn(kLoadErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys compare by their meaning, so a written file with a !!binary key next
// to a key spelled like its Base64 text loads again.
TEST(Load, BinaryOptionKeyBesideItsBase64Text) {
  // The plain key and the !!binary key here differ in meaning, so unlike
  // BinaryOptionKeyRepeatsAKey no repeated-key error is raised.
  auto loaded = LoadText("storage:\n  backends:\n    - options:\n        bmFtZQ==: 1\n        !!binary bmFtZQ==: 2\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
}

TEST(LoadRejects, AliasLoopInOptions) {
  // The anchor &l marks a list whose only item is an alias to that same list, so following aliases
  // never ends. Load must stop with a depth error; only the prefix and the phrase are checked, not
  // the full text.
  auto loaded = LoadText("storage:\n  backends:\n    - name: a\n      options:\n        x: &l [*l]\n");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("parse config file: "));
  EXPECT_NE(loaded.error().message().find("nested too deeply"), std::string::npos);
}

TEST(LoadFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  // The folder "sub" does not exist either. Load still returns the defaults, and is_empty confirms
  // it created neither the folder nor the file.
  auto loaded = Load(dir / "sub/config.yaml");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Marshal(*loaded), Marshal(DefaultConfig()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LoadFile, UnreadableFileIsAReadError) {
  TempDir dir;
  // A folder at the config path makes reading fail. The message carries the path, and the kind
  // IsDir lets callers tell this apart from a missing file, which loads as defaults.
  std::filesystem::create_directory(dir / "config.yaml");
  auto loaded = Load(dir / "config.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "read config file: read " + (dir / "config.yaml") + ": is a directory");
  EXPECT_EQ(loaded.error().kind(), ErrorKind::IsDir);
}

}  // namespace
}  // namespace pelmor::config
