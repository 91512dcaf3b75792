/*
 * Tests the command-line reading through four functions: `ParseCommandLine` on good and bad lines,
 * `WithoutToolkitOptions`, and `CommandLineUsage`. Each line is split by `Split` into an argv-like
 * word list with the program name first. Good lines must parse with an empty error and give the
 * expected options and mode defaults. Bad lines must fail with an error containing the given
 * phrase. The cases are tables run in a loop, and `SCOPED_TRACE` names the line when a check
 * fails.
 */
#include "gui/CommandLine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tw {
namespace {

// Builds the word list as argv would be, with the program name first and then the
// whitespace-separated words. An empty line gives only {"tarnwatch"}.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out{"tarnwatch"};
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Turns dotted IPv4 text into the 32-bit value `inet_pton` stores, in network byte order, for
// comparing against `LocalAddress::V4`. If the text does not parse, the expectation fails and the
// zero-initialised 0 is returned.
std::uint32_t Address(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return a.s_addr;
}

TEST(CommandLineTest, GoodLinesGiveTheirOptionsAndTheDefaultsOfTheirMode) {
  {
    // Parses the bare program name in a lambda called at once, so `l` can be const. The error text
    // is thrown away; `ASSERT_TRUE` below only needs the result to be present.
    const auto l = [] {
      std::string error;
      return ParseCommandLine({"tarnwatch"}, error);
    }();
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->headless);
    EXPECT_TRUE(l->source.replay.empty());
    EXPECT_TRUE(l->source.interfaces.empty());  // live, every interface that is up
    // With no options the source is live and the speed defaults to `Recorded`, unlike the headless
    // replay case below.
    EXPECT_EQ(l->source.speed, ReplaySpeed::Recorded);
  }
  // Each case pairs a line with a captureless lambda, which converts to the function pointer. The
  // lambda checks only the fields that line is about.
  struct Case {
    std::string line;
    void (*check)(const CommandLine&);
  };
  const Case cases[] = {
      {"--replay a.pcap --speed max --loop --local 10.0.0.1,192.168.1.2",
       [](const CommandLine& l) {
         EXPECT_FALSE(l.headless);
         EXPECT_EQ(l.source.replay, "a.pcap");
         EXPECT_EQ(l.source.speed, ReplaySpeed::Max);
         EXPECT_TRUE(l.source.loop);
         EXPECT_EQ(l.source.locals,
                   (std::vector<LocalAddress>{LocalAddress::V4(Address("10.0.0.1")),
                                              LocalAddress::V4(Address("192.168.1.2"))}));
       }},
      {"--headless --replay a.pcap --local 2001:db8::10,192.168.1.2",
       [](const CommandLine& l) {
         // A failed `ASSERT_EQ` returns from this lambda only, so indexing `locals[1]` is never
         // reached with fewer than two entries. The loop goes on to the next case.
         ASSERT_EQ(l.source.locals.size(), 2u);
         EXPECT_EQ(l.source.locals[0].family, 6);
         EXPECT_EQ(l.source.locals[0].Text(), "2001:db8::10");
         EXPECT_EQ(l.source.locals[1], LocalAddress::V4(Address("192.168.1.2")));
       }},
      {"--replay=a.pcap --speed=recorded --screenshot shot.png saved.cap",
       [](const CommandLine& l) {
         EXPECT_EQ(l.source.replay, "a.pcap");
         EXPECT_EQ(l.source.speed, ReplaySpeed::Recorded);
         EXPECT_EQ(l.screenshot, "shot.png");
         EXPECT_EQ(l.files, std::vector<std::string>{"saved.cap"});
       }},
      {"--capture eth0,lo",
       [](const CommandLine& l) {
         EXPECT_EQ(l.source.interfaces, (std::vector<std::string>{"eth0", "lo"}));
       }},
      {"--headless --replay a.pcap",
       [](const CommandLine& l) {
         // A headless replay with nothing else shows the headless defaults: full speed, session
         // mode, export to "-", and no recording.
         EXPECT_TRUE(l.headless);
         EXPECT_EQ(l.source.speed, ReplaySpeed::Max);
         EXPECT_EQ(l.mode, DisplayMode::Session);
         EXPECT_EQ(l.exportTo, "-");
         EXPECT_FALSE(l.record);
       }},
      {"--replay a.pcap --mode packet --record --export out.txt --speed recorded --headless",
       [](const CommandLine& l) {
         EXPECT_TRUE(l.headless);
         EXPECT_EQ(l.mode, DisplayMode::Packet);
         EXPECT_TRUE(l.record);
         EXPECT_EQ(l.exportTo, "out.txt");
         EXPECT_EQ(l.source.speed, ReplaySpeed::Recorded);
       }},
      {"--headless --replay a.pcap --block",
       [](const CommandLine& l) {
         EXPECT_EQ(l.source.replay, "a.pcap");
         EXPECT_TRUE(l.block);
       }},
      {"--headless --capture tw0 --seconds 86400 --block",
       [](const CommandLine& l) {
         EXPECT_EQ(l.source.interfaces, std::vector<std::string>{"tw0"});
         EXPECT_EQ(l.seconds, 86400u);
         EXPECT_TRUE(l.block);
       }},
      {"--headless --seconds 5",  // live on every interface that is up
       [](const CommandLine& l) {
         EXPECT_TRUE(l.source.interfaces.empty());
         EXPECT_TRUE(l.source.replay.empty());
         EXPECT_EQ(l.seconds, 5u);
       }},
      // Help needs nothing else, in either mode.
      {"--headless --help", [](const CommandLine& l) { EXPECT_TRUE(l.help); }},
      {"-h", [](const CommandLine& l) { EXPECT_TRUE(l.help); }},
      {"--version", [](const CommandLine& l) { EXPECT_TRUE(l.version); }},
  };
  // Every good line must parse and leave `error` empty. A failed parse stops the test and prints
  // the error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const auto l = ParseCommandLine(Split(c.line), error);
    ASSERT_TRUE(l) << error;
    EXPECT_TRUE(error.empty());
    c.check(*l);
  }
}

// Each case error is matched as a substring, so it may be only the start of the message. For
// example, "--local takes addresses such as" omits the example that follows.
TEST(CommandLineTest, BadLinesSayWhatIsWrong) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      // Unknown options, and words the headless mode has no use for.
      {"--frobnicate", "unknown argument \"--frobnicate\""},
      {"-x", "unknown argument \"-x\""},
      {"--headless --replay a.pcap stray", "unknown argument \"stray\""},
      // Missing values, also when the next word is an option.
      {"--replay", "--replay needs a file"},
      {"--headless --replay a.pcap --export", "--export needs a file"},
      {"--replay --loop", "--replay needs a file"},
      {"--headless --capture", "--capture needs interface names"},
      // Bad values.
      {"--replay a.pcap --local 10.0.0", "--local takes addresses such as"},
      {"--replay a.pcap --local 10.0.0.1,,10.0.0.2", "--local takes addresses such as"},
      {"--replay a.pcap --local 300.0.0.1", "--local takes addresses such as"},
      {"--replay a.pcap --speed warp", "--speed takes recorded or max, not \"warp\""},
      {"--replay a.pcap --speed=", "--speed takes recorded or max"},
      {"--headless --replay a.pcap --mode error", "--mode takes session or packet"},
      {"--headless --capture tw0 --seconds 0", "--seconds takes a number from 1 to 86400"},
      {"--headless --capture tw0 --seconds -5", "--seconds takes a number from 1 to 86400"},
      {"--headless --capture tw0 --seconds 86401", "--seconds takes a number from 1 to 86400"},
      {"--headless --capture tw0 --seconds 99999999999", "--seconds takes a number"},
      {"--headless --capture tw0 --seconds 5s", "--seconds takes a number"},
      {"--headless --capture eth0,,lo --seconds 5", "--capture takes interface names"},
      {"--loop=yes --replay a.pcap", "--loop takes no value"},
      // Options of the other mode.
      {"--seconds 5", "--seconds goes with --headless"},
      {"--export out.txt", "--export goes with --headless"},
      {"--headless --replay a.pcap --loop", "--loop is for the window, not --headless"},
      {"--headless --replay a.pcap --screenshot a.png", "--screenshot is for the window"},
      // Options that do not go together.
      {"--loop", "--local, --speed and --loop go with --replay"},
      {"--speed max", "--local, --speed and --loop go with --replay"},
      {"--replay a.pcap --capture eth0", "give either --replay FILE or --capture IFACE, not both"},
      {"--headless", "give either --replay FILE or --capture IFACE"},
      {"--headless --capture lo", "--capture needs --seconds N"},
      {"--headless --replay a.pcap --seconds 3", "--seconds goes with --capture"},
      {"--headless --capture lo --seconds 3 --local 10.0.0.1",
       "--local and --speed go with --replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    // The parse must fail, and the error must contain the case text. `find` returning npos means
    // the phrase is missing, and the full error is printed.
    EXPECT_FALSE(ParseCommandLine(Split(c.line), error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The line is read before the window toolkit starts, so the toolkit's own options must not
// read as unknown ones, and ours must not be taken for the toolkit's.
TEST(CommandLineTest, ToolkitOptionsAreLeftToTheToolkit) {
  // `kept` is the expected output without the program name. `Split` adds "tarnwatch" to both
  // sides, so the program name must always survive.
  struct Case {
    std::string line;
    std::string kept;
  };
  const Case cases[] = {
      {"-platform offscreen --help", "--help"},
      {"--platform offscreen --replay a.pcap", "--replay a.pcap"},
      {"--replay a.pcap -style fusion -reverse", "--replay a.pcap"},
      {"-style=fusion -qwindowgeometry 640x480+0+0 a.cap", "a.cap"},
      {"-display :1 -name tw -title T --loop", "--loop"},
      // A value that looks like an option is still the toolkit's value.
      {"-platform --help", ""},
      // Ours, and words that only start like the toolkit's, stay.
      {"--replay -reverse.pcap --speed max", "--replay -reverse.pcap --speed max"},
      {"-h -v --styles", "-h -v --styles"},
      {"-reverse=1", "-reverse=1"},
      // The last word may be a toolkit option without its value.
      {"--help -style", "--help"},
  };
  // Compares the whole remaining word list, so order and every kept word matter. For "-platform
  // --help", kept is "", so only {"tarnwatch"} may remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> expected = Split(c.kept);
    EXPECT_EQ(WithoutToolkitOptions(Split(c.line)), expected);
  }
  // An empty list stays empty; no program name is added.
  EXPECT_TRUE(WithoutToolkitOptions({}).empty());
}

// Each option must appear in the usage text together with its value placeholder, matched as a
// substring of the whole text.
TEST(CommandLineTest, UsageNamesEveryOptionWithItsValue) {
  const std::string usage = CommandLineUsage();
  for (const char* part :
       {"--headless", "--replay FILE", "--local ADDR,...", "--speed recorded|max", "--loop",
        "--capture IFACE[,IFACE]", "--seconds N", "--mode session|packet", "--record", "--block",
        "--export FILE", "--screenshot FILE", "-h, --help", "-v, --version"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace tw
