/*
 * Checks how the data folder path is chosen from environment variables and that EnsureDataFolder
 * creates it, or returns an empty path and an error text when it cannot.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/DataFolder.h"

namespace tw {
namespace {

// The map is captured by value, so the reader outlives its argument; a name missing from the map
// reads as unset, unlike a name set to "".
EnvironmentReader Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataFolderTest, ChoosesTheFirstUsableVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* folder;
  };
  const Case cases[] = {
      {{{"TARNWATCH_HOME", "/tmp/tw"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/tmp/tw"},
      {{{"TARNWATCH_HOME", ""}, {"XDG_DATA_HOME", "/x"}}, "/x/Calderwick/Tarnwatch"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Calderwick/Tarnwatch"},
      {{{"HOME", "/h"}}, "/h/.local/share/Calderwick/Tarnwatch"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DataFolderPath(Env(c.env)).string(), c.folder);
}

TEST(DataFolderTest, IsCreatedOnFirstUseAndReportsWhenItCannotBe) {
  auto base = std::filesystem::path(testing::TempDir()) / "tw-datafolder";
  std::filesystem::remove_all(base);
  auto folder = EnsureDataFolder(Env({{"TARNWATCH_HOME", (base / "a" / "b").string()}}));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  std::filesystem::create_directories(base);
  // A plain file at base/file means base/file/x can never become a directory, which forces the
  // failure branch.
  std::FILE* f = std::fopen((base / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::string error;
  EXPECT_TRUE(EnsureDataFolder(Env({{"TARNWATCH_HOME", (base / "file" / "x").string()}}), &error)
                  .empty());
  EXPECT_NE(error.find("Can not create the data folder"), std::string::npos);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tw
