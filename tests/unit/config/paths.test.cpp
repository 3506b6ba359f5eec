/*
 * Checks where the configuration file is found and which storage backend supplies the root folder.
 * The default shared folder follows HOME, and ConfigPathFor prefers a config.yaml beside the
 * executable over one under HOME. GetRootPath and SetRootPath must choose the same entry. A final
 * test shows that assigning one Config to another leaves earlier copies' YAML options untouched.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace pelmor::config {
namespace {

using testing::ScopedHome;
using testing::TempDir;
using testing::WriteText;

TEST(DefaultConfig, SharedFolderUnderHome) {
  struct Case {
    std::optional<std::string> home;
    std::string root;
  };
  // A trailing slash is not doubled, "/" gives "/Pelmor", and an empty or unset HOME gives the
  // relative "Pelmor".
  for (const Case& tc : std::vector<Case>{{"/home/user", "/home/user/Pelmor"},
                                          {"/home/user/", "/home/user/Pelmor"},
                                          {"/", "/Pelmor"},
                                          {"", "Pelmor"},
                                          {std::nullopt, "Pelmor"}}) {
    ScopedHome home(tc.home);
    const Config c = DefaultConfig();
    ASSERT_EQ(c.Storage.Backends.size(), 1u);
    EXPECT_EQ(c.Storage.Backends[0].Name, "local");
    EXPECT_EQ(c.Storage.Backends[0].Type, "local");
    EXPECT_EQ(c.Storage.Backends[0].RootPath, tc.root) << tc.home.value_or("(unset)");
    EXPECT_EQ(c.Storage.GetRootPath(), tc.root);
  }
}

TEST(ConfigPath, BesideTheExecutableWinsOverHome) {
  TempDir dir;
  const std::string exe = dir / "bin/pelmor";
  std::filesystem::create_directory(dir / "bin");
  // Until config.yaml exists beside the executable the HOME path is chosen. This holds even when
  // HOME is empty, which gives a relative path, or the executable path is empty.
  EXPECT_EQ(ConfigPathFor(exe, "/home/user"), "/home/user/.config/pelmor/config.yaml");
  EXPECT_EQ(ConfigPathFor(exe, ""), ".config/pelmor/config.yaml");
  EXPECT_EQ(ConfigPathFor("", "/home/user"), "/home/user/.config/pelmor/config.yaml");

  WriteText(dir / "bin/config.yaml", "");
  EXPECT_EQ(ConfigPathFor(exe, "/home/user"), dir / "bin/config.yaml");
}

TEST(ConfigPath, GetConfigPathUsesHomeWhenNothingIsBesideTheTestBinary) {
  // Finds the test binary's own folder through /proc, which exists on Linux. If a config.yaml
  // already sits there, the HOME rule cannot be observed, so the test is skipped.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "config.yaml";
  if (std::filesystem::exists(beside)) GTEST_SKIP() << beside << " exists";
  ScopedHome home("/home/user");
  EXPECT_EQ(GetConfigPath(), "/home/user/.config/pelmor/config.yaml");
}

StorageConfig Storage(std::string def, std::vector<std::pair<std::string, std::string>> backends) {
  StorageConfig s;
  s.Default = std::move(def);
  for (auto& [name, root] : backends) {
    StorageBackendConfig b;
    b.Name = name;
    b.RootPath = root;
    s.Backends.push_back(b);
  }
  return s;
}

TEST(RootPath, GetAndSetPickTheSameBackend) {
  struct Case {
    const char* name;
    StorageConfig storage;
    std::string root;     // what GetRootPath gives
    size_t changedIndex;  // which entry SetRootPath changes
  };
  // The default name is compared case-sensitively with each backend in order, and the first equal
  // name wins. With no match the first entry is used: default "c" over {a, b} gives "/a".
  const Case cases[] = {
      {"DefaultNamesSecond", Storage("b", {{"a", "/a"}, {"b", "/b"}}), "/b", 1},
      {"FirstMatchWins", Storage("b", {{"b", "/b1"}, {"b", "/b2"}}), "/b1", 0},
      {"NoMatchUsesFirst", Storage("c", {{"a", "/a"}, {"b", "/b"}}), "/a", 0},
      {"MatchIsCaseSensitive", Storage("B", {{"a", "/a"}, {"b", "/b"}}), "/a", 0},
      {"EmptyDefaultMatchesEmptyName", Storage("", {{"a", "/a"}, {"", "/e"}}), "/e", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.storage.GetRootPath(), tc.root);
    StorageConfig s = tc.storage;
    s.SetRootPath("/new");
    for (size_t i = 0; i < s.Backends.size(); ++i) {
      EXPECT_EQ(s.Backends[i].RootPath, i == tc.changedIndex ? "/new" : tc.storage.Backends[i].RootPath);
    }
    EXPECT_EQ(s.GetRootPath(), "/new");
  }

  // With no backends GetRootPath gives empty text, and SetRootPath adds no entry.
  StorageConfig empty = Storage("local", {});
  EXPECT_EQ(empty.GetRootPath(), "");
  empty.SetRootPath("/new");
  EXPECT_TRUE(empty.Backends.empty());
}

TEST(SharedYamlNode, AssigningAConfigDoesNotReachIntoCopies) {
  Config a = DefaultConfig();
  a.Storage.Backends[0].Options = YAML::Load("{k: a}");
  // Copying a YAML::Node shares its data, so keep and a refer to one node. The checks show that a
  // = b rebinds a's options instead of writing b's contents into that shared node.
  const Config keep = a;  // shares a's options node
  Config b = DefaultConfig();
  b.Storage.Backends[0].Options = YAML::Load("{k: b}");
  a = b;
  EXPECT_EQ(a.Storage.Backends[0].Options["k"].as<std::string>(), "b");
  EXPECT_EQ(keep.Storage.Backends[0].Options["k"].as<std::string>(), "a");
}

}  // namespace
}  // namespace pelmor::config
