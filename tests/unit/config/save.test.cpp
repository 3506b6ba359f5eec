/*
 * Checks how a Config becomes YAML text and how that text is written to disk. It covers the exact
 * layout Marshal and Save produce, the quoting style chosen for each string value, how free-form
 * backend options are sorted and written out again, and how Save handles file modes, missing
 * folders, symbolic links and failures. Most cases follow one round trip: build or Load a Config,
 * Marshal or Save it, then Load the result and compare it with what went in. Helpers from
 * config_test_util supply temporary directories, a scoped home directory and plain file reads and
 * writes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/config_text.h"
#include "config_test_util.h"

namespace pelmor::config {
namespace {

using testing::ReadText;
using testing::ScopedHome;
using testing::TempDir;
using testing::WriteText;

// Keeps only the permission bits, including setuid, setgid and sticky, so results compare directly
// with values such as 0600 whatever the file type. A failed stat is reported as a test failure and
// leaves st zeroed, which gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ScopedHome fixes the home directory so the default local backend's root_path is predictable:
// /home/user becomes /home/user/Pelmor in the expected text. The expected text also pins
// four-space indentation, list items indented under their key, and the empty password written as a
// quoted empty string.
TEST(SaveLayout, DefaultsForHomeUser) {
  ScopedHome home("/home/user");
  TempDir dir;
  ASSERT_TRUE(DefaultConfig().Save(dir / "config.yaml"));
  EXPECT_EQ(ReadText(dir / "config.yaml"),
            "server:\n"
            "    port: 8080\n"
            "    listen_addr: 0.0.0.0\n"
            "    lan_only: true\n"
            "transfer:\n"
            "    max_file_size: 10737418240\n"
            "    max_concurrent: 3\n"
            "    conflict_policy: rename\n"
            "security:\n"
            "    password: \"\"\n"
            "    allow_remote_upload: false\n"
            "features:\n"
            "    enable_delete: false\n"
            "    auto_shutdown: false\n"
            "    shutdown_minutes: 30\n"
            "storage:\n"
            "    default: local\n"
            "    backends:\n"
            "        - name: local\n"
            "          type: local\n"
            "          root_path: /home/user/Pelmor\n");
}

// An empty backend list is written in flow style as [] rather than as a bare key.
// Default-constructed entries show that empty strings are quoted while fields that were set stay
// plain.
TEST(SaveLayout, EmptyBackendListAndSeveralEntries) {
  Config c = DefaultConfig();
  c.Storage.Backends.clear();
  EXPECT_TRUE(Marshal(c).ends_with("storage:\n    default: local\n    backends: []\n"));

  // resize(2) on the cleared list gives two default backends. Only one field of each is set, so
  // the other fields show their empty form.
  c.Storage.Backends.resize(2);
  c.Storage.Backends[0].Name = "a";
  c.Storage.Backends[1].RootPath = "/b";
  EXPECT_TRUE(Marshal(c).ends_with("    backends:\n"
                                   "        - name: a\n"
                                   "          type: \"\"\n"
                                   "          root_path: \"\"\n"
                                   "        - name: \"\"\n"
                                   "          type: \"\"\n"
                                   "          root_path: /b\n"));
}

// One string value paired with the exact text Save must put after the key. This includes the
// single space after the colon and, for block styles, the indented lines that follow.
struct QuoteCase {
  std::string value;
  std::string written;  // what follows "conflict_policy:" up to the end of its text
};

// Each string must come back unchanged through Save and Load, in the
// plainest style that allows it.
const QuoteCase kQuoteCases[] = {
    {"rename", " rename"},
    {"0.0.0.0", " 0.0.0.0"},
    {"/home/user/My Files", " /home/user/My Files"},
    {"中文路径", " 中文路径"},
    {"it's", " it's"},
    {"a,b[1]{x}", " a,b[1]{x}"},
    {"x#y", " x#y"},
    {"-x", " -x"},
    {":x", " :x"},
    {"a:b", " a:b"},
    // Would read back as another type.
    {"", " \"\""},
    {"8080", " \"8080\""},
    {"-5", " \"-5\""},
    {"0x1F", " \"0x1F\""},
    {"010", " \"010\""},
    {"1_000", " \"1_000\""},
    {"1.5", " \"1.5\""},
    {"1e3", " \"1e3\""},
    {".inf", " \".inf\""},
    {".NaN", " \".NaN\""},
    {"1:30", " \"1:30\""},
    {"2024-01-02", " \"2024-01-02\""},
    {"true", " \"true\""},
    {"False", " \"False\""},
    {"yes", " \"yes\""},
    {"No", " \"No\""},
    {"ON", " \"ON\""},
    {"off", " \"off\""},
    {"y", " \"y\""},
    {"N", " \"N\""},
    {"null", " \"null\""},
    {"~", " \"~\""},
    {"<<", " \"<<\""},
    // Plain style cannot carry these.
    {" lead", " ' lead'"},
    {"trail ", " 'trail '"},
    {"#hash", " '#hash'"},
    {"'quoted'", " '''quoted'''"},
    {"\"dq\"", " '\"dq\"'"},
    {"@home", " '@home'"},
    {"`cmd`", " '`cmd`'"},
    {"%x", " '%x'"},
    {"!x", " '!x'"},
    {"&x", " '&x'"},
    {"*x", " '*x'"},
    {"|x", " '|x'"},
    {">x", " '>x'"},
    {"[x]", " '[x]'"},
    {"{x}", " '{x}'"},
    {",x", " ',x'"},
    {"- x", " '- x'"},
    {"-", " '-'"},
    {"?", " '?'"},
    {": x", " ': x'"},
    {"---x", " '---x'"},
    {"...", " '...'"},
    {"a: b", " 'a: b'"},
    {"a:", " 'a:'"},
    {"a #b", " 'a #b'"},
    // Control characters need escapes.
    {"tab\there", " \"tab\\there\""},
    {"bell\a", " \"bell\\a\""},
    {"del\x7f", " \"del\\x7F\""},
    {std::string("nul\0", 4), " \"nul\\0\""},
    {"cr\r", " \"cr\\r\""},
    {"esc\x1b\"\\", " \"esc\\e\\\"\\\\\""},
    {"nel\u0085", " \"nel\\x85\""},
    {"ls\u2028", " \"ls\\L\""},
    // Line breaks: a literal block where it can carry the text.
    {"line1\nline2", " |-\n        line1\n        line2"},
    {"line1\n  indented\n", " |\n        line1\n          indented"},
    {"a\n\nb\n\n", " |+\n        a\n\n        b\n"},
    {"#not a comment\n- nor a list", " |-\n        #not a comment\n        - nor a list"},
    {" lead\nx", " \" lead\\nx\""},
    {"\nx", " \"\\nx\""},
    {"blank \nx", " \"blank \\nx\""},
    {"x\ny ", " \"x\\ny \""},
    {"crlf\r\nx", " \"crlf\\r\\nx\""},
    // Bytes that are not UTF-8.
    {"\xff\xfe", " !!binary //4="},
};

// Parameterised over kQuoteCases; the suite is instantiated below under the prefix Config.
class SaveQuoting : public ::testing::TestWithParam<QuoteCase> {};

// The same value goes into two places at different depths: conflict_policy one level under
// transfer, and root_path inside a list item under storage. Only the conflict_policy text is
// compared exactly; the root_path copy is checked through the Load round trip.
TEST_P(SaveQuoting, WritesThePlainestStyleThatReadsBack) {
  const QuoteCase& tc = GetParam();
  Config c = DefaultConfig();
  c.Transfer.ConflictPolicy = tc.value;
  c.Storage.Backends[0].RootPath = tc.value;  // inside a list item, one level deeper

  const std::string text = Marshal(c);
  const std::string begin = "    conflict_policy:";
  // conflict_policy is the last key of transfer, so the slice runs from just after the key to the
  // newline before security:. For a literal block it therefore takes in the continuation lines
  // too; for example, "line1\nline2" yields " |-\n        line1\n        line2".
  const size_t at = text.find(begin);
  const size_t end = text.find("\nsecurity:\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + begin.size(), end - at - begin.size()), tc.written);

  // Writing to disk and loading back proves the chosen style reads back as the same string, not as
  // a number, boolean, null or other type.
  TempDir dir;
  ASSERT_TRUE(c.Save(dir / "config.yaml"));
  auto back = Load(dir / "config.yaml");
  // The marshalled text is printed on failure so the quoting that did not read back is visible.
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  EXPECT_EQ(back->Transfer.ConflictPolicy, tc.value) << text;
  EXPECT_EQ(back->Storage.Backends.at(0).RootPath, tc.value) << text;
}

INSTANTIATE_TEST_SUITE_P(Config, SaveQuoting, ::testing::ValuesIn(kQuoteCases));

// Options holds an arbitrary YAML node per backend. The input mixes flow and block styles, tags,
// nulls and nested lists to show how each is written out again.
TEST(SaveOptions, WrittenSortedAndReadBackTheSame) {
  TempDir dir;
  WriteText(dir / "in.yaml",
            "storage:\n"
            "  backends:\n"
            "    - name: local\n"
            "      options:\n"
            "        zeta: plain text\n"
            "        alpha: 0x10\n"
            "        quoted: '42'\n"
            "        flag: yes\n"
            "        nothing: ~\n"
            "        nested: {b: 2, a: [x, {k: v, j: [1]}, [p, q]]}\n"
            "        empty_map: {}\n"
            "        empty_list: []\n"
            "        tagged: !!str 7\n"
            "        lines: \"one\\ntwo\"\n"
            "        list_of_maps:\n"
            "          - {name: n1, size: 1}\n"
            "          - name: n2\n");
  auto loaded = Load(dir / "in.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->Save(dir / "out.yaml"));
  const std::string written = ReadText(dir / "out.yaml");
  // Keys are sorted bytewise at every level, for example alpha before empty_list before zeta, and
  // j before k inside the list item. Flow collections become block style except empty ones, ~
  // becomes null, '42' stays quoted, 0x10 and yes stay plain as written, !!str is kept, and the
  // escaped newline becomes a literal block. Backend fields absent from the input come out as
  // empty strings.
  EXPECT_TRUE(written.ends_with("        - name: local\n"
                                "          type: \"\"\n"
                                "          root_path: \"\"\n"
                                "          options:\n"
                                "              alpha: 0x10\n"
                                "              empty_list: []\n"
                                "              empty_map: {}\n"
                                "              flag: yes\n"
                                "              lines: |-\n"
                                "                  one\n"
                                "                  two\n"
                                "              list_of_maps:\n"
                                "                  - name: n1\n"
                                "                    size: 1\n"
                                "                  - name: n2\n"
                                "              nested:\n"
                                "                  a:\n"
                                "                      - x\n"
                                "                      - j:\n"
                                "                            - 1\n"
                                "                        k: v\n"
                                "                      - - p\n"
                                "                        - q\n"
                                "                  b: 2\n"
                                "              nothing: null\n"
                                "              quoted: \"42\"\n"
                                "              tagged: !!str 7\n"
                                "              zeta: plain text\n"))
      << written;

  // Read back, the options are the same values, so a second save is identical.
  auto again = Load(dir / "out.yaml");
  ASSERT_TRUE(again) << again.error().message();
  // A second Marshal of the reloaded file matches byte for byte, so the written text is a fixed
  // point of Load followed by Save.
  EXPECT_EQ(Marshal(*again), written);
  const YAML::Node& o = again->Storage.Backends[0].Options;
  // yaml-cpp gives a quoted scalar the non-specific tag "!", so this confirms the value reloads as
  // quoted text.
  EXPECT_EQ(o["quoted"].Tag(), "!");  // still a string, not a number
  EXPECT_EQ(o["nested"]["a"][1]["j"][0].as<int>(), 1);
  EXPECT_EQ(o["lines"].as<std::string>(), "one\ntwo");
}

// A key whose bytes are not valid UTF-8 must be written in binary form. It must still sort by its
// raw bytes rather than by its encoded text, both on the first Marshal and after a reload.
TEST(SaveOptions, KeysThatAreNotUtf8KeepTheirPlaceWhenSavedAgain) {
  // "\xa0in" sorts after "region"; written as !!binary oGlu it must still.
  TempDir dir;
  WriteText(dir / "in.yaml",
            "storage:\n  backends:\n    - name: s3\n      options:\n        \xa0in: 1\n        region: eu\n");
  auto loaded = Load(dir / "in.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::string first = Marshal(*loaded);
  // region comes first because its first byte is below 0xA0.
  EXPECT_TRUE(first.ends_with("              region: eu\n              !!binary oGlu: 1\n")) << first;
  ASSERT_TRUE(loaded->Save(dir / "out.yaml"));
  auto again = Load(dir / "out.yaml");
  ASSERT_TRUE(again) << again.error().message();
  // After the save and reload the binary key is read as the same raw bytes, so the order and the
  // whole text stay unchanged.
  EXPECT_EQ(Marshal(*again), first);
}

TEST(SaveOptions, ABareTagAtTheEndOfTheFileIsWrittenSoItLoadsAgain) {
  // "!" as the file's last character reads as the standard prefix with no
  // name; "!!" alone would not load, so a settings change would leave a
  // file the next start refuses.
  auto loaded = DecodeConfigText("storage:\n  backends:\n    - name: s3\n      options:\n        bin: !");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Marshalling, decoding the output again and comparing the second Marshal with the first shows
  // the bare tag survives a full save cycle.
  const std::string first = Marshal(*loaded);
  auto again = DecodeConfigText(first);
  ASSERT_TRUE(again) << again.error().message() << "\n" << first;
  EXPECT_EQ(Marshal(*again), first);
}

// With umask 022 a plain create would give 0644, so 0600 on the new file shows Save sets the mode
// itself. The missing folders a and a/b are created along the way and end at 0755 under this mask.
TEST(SaveFile, ModesAndFolders) {
  const mode_t oldMask = ::umask(022);
  TempDir dir;
  const std::string path = dir / "a/b/config.yaml";
  ASSERT_TRUE(DefaultConfig().Save(path));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir / "a"), 0755);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0755);

  // An existing file gets 0600 too, and no temporary file stays behind.
  const std::string old = dir / "old.yaml";
  WriteText(old, "server:\n  port: 1\n");
  ::chmod(old.c_str(), 0644);
  Config c = DefaultConfig();
  c.Server.Port = 2;
  ASSERT_TRUE(c.Save(old));
  EXPECT_EQ(ModeOf(old), 0600);
  EXPECT_EQ(Load(old)->Server.Port, 2);
  size_t entries = 0;
  // Counts the entries in the temp dir other than the folder a. Only old.yaml should remain, so a
  // temporary file left over from the replace would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() != "a";
  EXPECT_EQ(entries, 1u);
  ::umask(oldMask);
}

// Save writes through a symbolic link: the link itself stays, and the file it points to receives
// the new content, here port 7.
TEST(SaveFile, SymbolicLinkIsKeptAndItsTargetReplaced) {
  TempDir dir;
  WriteText(dir / "real.yaml", "");
  std::filesystem::create_symlink(dir / "real.yaml", dir / "config.yaml");
  Config c = DefaultConfig();
  c.Server.Port = 7;
  ASSERT_TRUE(c.Save(dir / "config.yaml"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.yaml"));
  EXPECT_EQ(Load(dir / "real.yaml")->Server.Port, 7);
}

// Each error message names the step and the failing path. A regular file in the middle of the
// folder path fails at folder creation, and a directory at the target path fails at open.
TEST(SaveFile, Errors) {
  TempDir dir;
  WriteText(dir / "file", "");
  auto s = DefaultConfig().Save(dir / "file/sub/config.yaml");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create config dir: mkdir " + (dir / "file") + ": not a directory");

  std::filesystem::create_directory(dir / "taken");
  s = DefaultConfig().Save(dir / "taken");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write config file: open " + (dir / "taken") + ": is a directory");
  // Only file and taken exist afterwards, so neither failed save left a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Every section is set to non-default values, including a second backend with options and a
// password full of $, = and commas. Marshal of the reloaded Config must then match Marshal of the
// original.
TEST(SaveFile, SavedRecordLoadsBackTheSame) {
  Config c = DefaultConfig();
  c.Server = {9000, "::", false};
  c.Transfer = {1, 2, "overwrite"};
  c.Security.Password = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA";
  c.Security.AllowRemoteUpload = true;
  c.Features = {true, true, 5};
  c.Storage.Default = "second";
  // The second backend starts as a copy of the default local one, then gets its own name and
  // options. Default is pointed at it.
  c.Storage.Backends.push_back(c.Storage.Backends[0]);
  c.Storage.Backends[1].Name = "second";
  c.Storage.Backends[1].Options = YAML::Load("{k: v}");
  TempDir dir;
  ASSERT_TRUE(c.Save(dir / "config.yaml"));
  auto back = Load(dir / "config.yaml");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Marshal(*back), Marshal(c));
  EXPECT_EQ(back->Security.Password, c.Security.Password);
}

}  // namespace
}  // namespace pelmor::config
