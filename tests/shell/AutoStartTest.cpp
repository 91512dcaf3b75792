/*
 * Tests AutoStart, which writes, checks and removes one desktop entry file, tarnwatch.desktop, in
 * a given folder, and ExecArgument, which turns a program path into an Exec value. Each test works
 * in a folder under the system temporary directory, named from the process id and a random number
 * so that parallel runs do not collide. Set must replace the entry through a ".new" file and leave
 * no such file behind on failure. A final test launches the written entry with gio and waits for
 * the program to leave a marker file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "shell/AutoStart.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// A throwaway folder standing in for /etc/xdg/autostart.
class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("tw-autostart-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(std::random_device{}()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    // Owner rights are restored first because one test makes the folder read-only, which would
    // otherwise stop remove_all.
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, ec);
    fs::remove_all(folder, ec);
  }
  void Write(const std::string& text) { std::ofstream(folder / "tarnwatch.desktop") << text; }
  std::string Read() {
    std::ifstream in(folder / "tarnwatch.desktop");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path folder;
};

TEST(ExecArgumentTest, QuotesAndEscapesAsDesktopEntriesRequire) {
  struct Case {
    const char* path;
    const char* exec;  // as it stands in the file
  } const cases[] = {
      {"/usr/bin/tarnwatch", "/usr/bin/tarnwatch"},
      {"/opt/Tarn Watch/tarnwatch", "\"/opt/Tarn Watch/tarnwatch\""},
      {"/opt/a$b/t", "\"/opt/a\\\\$b/t\""},
      {"/opt/a\\b/t", "\"/opt/a\\\\\\\\b/t\""},
      {"/opt/say \"hi\"/t", "\"/opt/say \\\\\"hi\\\\\"/t\""},
      {"/opt/`x`/t", "\"/opt/\\\\`x\\\\`/t\""},
      {"/opt/it's/t", "\"/opt/it's/t\""},
      {"/opt/100%/t", "/opt/100%%/t"},
      {"/opt/100% sure/t", "\"/opt/100%% sure/t\""},
      {"/opt/tab\there/t", "\"/opt/tab\\there/t\""},
      {"/opt/~me/t", "\"/opt/~me/t\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecArgument(c.path), c.exec) << c.path;
}

// Set writes the [Desktop Entry] group with Type=Application and the quoted Exec line. A second
// Set replaces the entry, and a second Delete still succeeds.
TEST_F(AutoStartTest, SetTestDelete) {
  AutoStart entry(folder);
  EXPECT_EQ(entry.Test(), AutoStart::State::Off);
  ASSERT_TRUE(entry.Set("/opt/Tarn Watch/tarnwatch"));
  EXPECT_EQ(entry.Test(), AutoStart::State::On);
  const std::string text = Read();
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Tarn Watch/tarnwatch\"\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(folder / "tarnwatch.desktop.new"));

  // Setting again replaces the entry.
  ASSERT_TRUE(entry.Set("/usr/bin/tarnwatch"));
  EXPECT_NE(Read().find("\nExec=/usr/bin/tarnwatch\n"), std::string::npos);

  ASSERT_TRUE(entry.Delete());
  EXPECT_EQ(entry.Test(), AutoStart::State::Off);
  EXPECT_TRUE(entry.Delete()) << "deleting what is not there is not a failure";
}

// The state is On only when the Desktop Entry group has a non-blank Exec value and is not hidden.
// Spaces around "=" and CRLF line ends are accepted, while a commented Exec line or a key that
// merely starts with Exec does not count.
TEST_F(AutoStartTest, WhatCountsAsOn) {
  struct Case {
    const char* text;
    AutoStart::State state;
  } const cases[] = {
      {"[Desktop Entry]\nExec=/usr/bin/tarnwatch\n", AutoStart::State::On},
      {"[Desktop Entry]\nExec = /usr/bin/tarnwatch\n", AutoStart::State::On},
      {"[Desktop Entry]\nExec=\n", AutoStart::State::Off},
      {"[Desktop Entry]\nExec=   \n", AutoStart::State::Off},
      {"[Desktop Entry]\nName=Tarnwatch\n", AutoStart::State::Off},
      {"", AutoStart::State::Off},
      {"[Other Group]\nExec=/usr/bin/tarnwatch\n", AutoStart::State::Off},
      {"[Desktop Entry]\nExec=/usr/bin/tarnwatch\nHidden=true\n", AutoStart::State::Off},
      {"[Desktop Entry]\n#Exec=/x\nExecutable=/x\n", AutoStart::State::Off},
      {"[Desktop Entry]\r\nExec=/usr/bin/tarnwatch\r\n", AutoStart::State::On},
  };
  AutoStart entry(folder);
  for (const auto& c : cases) {
    Write(c.text);
    EXPECT_EQ(entry.Test(), c.state) << c.text;
  }
}

// The folder is never created, so a missing one makes Test report CannotOpen and Set fail.
TEST_F(AutoStartTest, AMissingFolderFailsAndIsNeverCreated) {
  AutoStart missing(folder / "absent");
  EXPECT_EQ(missing.Test(), AutoStart::State::CannotOpen);
  EXPECT_FALSE(missing.Set("/usr/bin/tarnwatch"));
  EXPECT_FALSE(fs::exists(folder / "absent"));
}

// A directory at the ".new" name blocks the write, and the old entry stays intact. A non-empty
// directory at the entry's own name blocks the rename, and the temporary file is removed. Delete
// then fails because the entry's name is a directory.
TEST_F(AutoStartTest, AFailedWriteLeavesTheOldEntryAndNoTemporaryFile) {
  AutoStart entry(folder);
  ASSERT_TRUE(entry.Set("/usr/bin/tarnwatch"));
  // The temporary name is taken by a folder: nothing can be written.
  fs::create_directory(folder / "tarnwatch.desktop.new");
  EXPECT_FALSE(entry.Set("/opt/other"));
  EXPECT_NE(Read().find("Exec=/usr/bin/tarnwatch\n"), std::string::npos);
  fs::remove(folder / "tarnwatch.desktop.new");

  // The entry's name is taken by a non-empty folder: the rename fails and is cleaned up.
  ASSERT_TRUE(entry.Delete());
  fs::create_directories(folder / "tarnwatch.desktop" / "x");
  EXPECT_FALSE(entry.Set("/usr/bin/tarnwatch"));
  EXPECT_FALSE(fs::exists(folder / "tarnwatch.desktop.new"));
  EXPECT_FALSE(entry.Delete());
}

// An entry without read permission reports CannotOpen. A folder without write permission stops
// both Set and Delete.
TEST_F(AutoStartTest, UnreadableOrUnwritableEntriesFail) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes whatever the permissions say";
  AutoStart entry(folder);
  ASSERT_TRUE(entry.Set("/usr/bin/tarnwatch"));
  fs::permissions(folder / "tarnwatch.desktop", fs::perms::none);
  EXPECT_EQ(entry.Test(), AutoStart::State::CannotOpen);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(entry.Set("/usr/bin/tarnwatch"));
  EXPECT_FALSE(entry.Delete());
}

// The desktop's own launcher must start exactly the program named, whatever its path holds.
// gio reads the entry as a session starts autostart entries.
TEST_F(AutoStartTest, TheDesktopLauncherStartsThePathAsWritten) {
  // The directory name carries spaces, quotes, $HOME, backticks, a backslash, parentheses, & and ;
  // so that any unescaped character would change what gets started.
  if (std::system("command -v gio >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  // GLib looks the program up before it expands field codes, so '%' is left out of the path.
  const fs::path dir = folder / "Tarn Watch $HOME \"q\" 'a' `b` back\\slash (x) & y; z";
  fs::create_directories(dir);
  const fs::path program = dir / "tarn watch";
  const fs::path marker = folder / "started";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  AutoStart entry(folder);
  ASSERT_TRUE(entry.Set(program));
  const std::string command = "gio launch '" + entry.File().string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << Read();
  bool started = false;
  // The marker is polled up to 1000 times at 10 ms each, so the launched script has about 10
  // seconds to run.
  for (int i = 0; i < 1000 && !started; ++i) {
    started = fs::exists(marker);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started) << Read();
}

}  // namespace
}  // namespace tw
