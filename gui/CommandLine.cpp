/*
 * Parses the program's arguments against one table of options, each holding its value placeholder,
 * the modes it is allowed in, its help text and a function that stores the value into a
 * CommandLine. ParseCommandLine first looks for --headless anywhere, because it sets both the mode
 * that every other option is checked against and the default replay speed. It then walks the
 * arguments and finally applies the rules between options in Conflict. CommandLineUsage prints
 * from the same table, WithoutToolkitOptions strips the GUI toolkit's options from an argument
 * list, and MakeCaptureDevice turns the parsed source into a live or replay device.
 */
#include "gui/CommandLine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "platform/HelperCaptureDevice.h"

namespace tw {

namespace {

// Bit flags: an option allowed in both modes carries both bits, and a mode is tested with &.
enum Modes : unsigned { kWindow = 1, kHeadless = 2, kBoth = kWindow | kHeadless };

struct Option {
  std::string_view name;
  std::string_view shortName;  // empty: none
  std::string_view value;      // empty: a switch
  unsigned modes;
  std::string_view help;
  // Takes the value (empty for a switch); false when it is not usable.
  bool (*take)(CommandLine& line, std::string_view value);
};

// Empty pieces are kept: "eth0,,wlan0" gives three names with an empty middle one, "" gives one
// empty string, and "a," gives "a" and "".
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The one table of options; the order is the order of the usage text.
constexpr std::array kOptions = {
    Option{"--headless", "", "", kBoth, "run without windows and write the list out at the end",
           [](CommandLine& l, std::string_view) { return l.headless = true; }},
    Option{"--replay", "", "FILE", kBoth,
           "play a capture file (pcap or pcapng) instead of live capture",
           [](CommandLine& l, std::string_view v) {
             // The value is stored even when empty, and then refused.
             l.source.replay = v;
             return !v.empty();
           }},
    Option{"--local", "", "ADDR,...", kBoth,
           "this machine's addresses in the file, IPv4 or IPv6 (default: inferred)",
           [](CommandLine& l, std::string_view v) {
             // A list that fails to parse and an empty list are both refused.
             return ReplayDevice::ParseAddressList(v, l.source.locals) && !l.source.locals.empty();
           }},
    Option{"--speed", "", "recorded|max", kBoth,
           "replay at the file's pace or as fast as the engine takes it",
           [](CommandLine& l, std::string_view v) {
             if (v == "recorded") l.source.speed = ReplaySpeed::Recorded;
             // Any other text leaves the default speed in place and is refused.
             if (v == "max") l.source.speed = ReplaySpeed::Max;
             return v == "recorded" || v == "max";
           }},
    Option{"--loop", "", "", kWindow, "play the file again and again",
           [](CommandLine& l, std::string_view) { return l.source.loop = true; }},
    Option{"--capture", "", "IFACE[,IFACE]", kBoth,
           "capture live on these interfaces (default: every interface that is up)",
           [](CommandLine& l, std::string_view v) {
             l.source.interfaces = SplitList(v);
             // Any empty name, as from "eth0," or "--capture=", refuses the whole list.
             return std::none_of(l.source.interfaces.begin(), l.source.interfaces.end(),
                                 [](const std::string& name) { return name.empty(); });
           }},
    Option{"--seconds", "", "N", kHeadless, "capture live for N seconds (1 to 86400)",
           [](CommandLine& l, std::string_view v) {
             std::uint32_t n = 0;
             // from_chars reads into an unsigned 32-bit value, so signs, trailing text and
             // overflow fail, and "0" and "86401" fail on the range.
             const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
             if (ec != std::errc() || end != v.data() + v.size() || n == 0 || n > 86400)
               return false;
             l.seconds = n;
             return true;
           }},
    Option{"--mode", "", "session|packet", kHeadless, "the list to write: sessions or packets",
           [](CommandLine& l, std::string_view v) {
             if (v == "session") l.mode = DisplayMode::Session;
             if (v == "packet") l.mode = DisplayMode::Packet;
             return v == "session" || v == "packet";
           }},
    Option{"--record", "", "", kHeadless,
           "record what the recording rules select into a .cap file in the data folder",
           [](CommandLine& l, std::string_view) { return l.record = true; }},
    Option{"--block", "", "", kHeadless,
           "block what the firewall rules select (a replay marks it \"Blocked\")",
           [](CommandLine& l, std::string_view) { return l.block = true; }},
    Option{"--export", "", "FILE", kHeadless, "write the list to FILE (- : standard output)",
           [](CommandLine& l, std::string_view v) {
             l.exportTo = v;
             return !v.empty();
           }},
    Option{"--screenshot", "", "FILE", kWindow,
           "save a picture of the main window to FILE once it is shown, then end",
           [](CommandLine& l, std::string_view v) {
             l.screenshot = v;
             return !v.empty();
           }},
    Option{"--help", "-h", "", kBoth, "show this text",
           [](CommandLine& l, std::string_view) { return l.help = true; }},
    Option{"--version", "-v", "", kBoth, "show the version",
           [](CommandLine& l, std::string_view) { return l.version = true; }},
};

// What a bad value of each option should look like.
std::string_view Expected(std::string_view name) {
  // Names not listed fall through to "a file", which covers --replay, --export and --screenshot.
  if (name == "--local") return "addresses such as 192.168.1.10,2001:db8::10";
  if (name == "--speed") return "recorded or max";
  if (name == "--mode") return "session or packet";
  if (name == "--seconds") return "a number from 1 to 86400";
  if (name == "--capture") return "interface names such as eth0,wlan0";
  return "a file";
}

const Option* Find(std::string_view arg) {
  for (const Option& o : kOptions)
    if (arg == o.name || (!o.shortName.empty() && arg == o.shortName)) return &o;
  return nullptr;
}

// The rules between options, once every one is read.
std::optional<std::string> Conflict(const CommandLine& l, bool haveSpeed) {
  const CaptureSource& s = l.source;
  const bool live = !s.interfaces.empty();
  // --help and --version bypass every other rule.
  if (l.help || l.version) return std::nullopt;
  if (!s.replay.empty() && live) return "give either --replay FILE or --capture IFACE, not both";
  // --loop appears in the message only for the window, the one mode it is allowed in.
  if (s.replay.empty() && (haveSpeed || !s.locals.empty() || s.loop))
    return std::string(l.headless ? "--local and --speed" : "--local, --speed and --loop") +
           " go with --replay";
  if (!l.headless) return std::nullopt;
  // --seconds alone: live on every interface that is up, as the window captures.
  if (s.replay.empty() && !live && !l.seconds)
    return "give either --replay FILE or --capture IFACE";
  // An explicit interface list needs a duration in headless mode.
  if (live && !l.seconds) return "--capture needs --seconds N";
  if (!s.replay.empty() && l.seconds) return "--seconds goes with --capture";
  return std::nullopt;
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string& error) {
  CommandLine line;
  // argv[0] is skipped. Finding --headless before the loop means options written before it are
  // still checked in headless mode; "--headless=1" is not found here and later fails as taking no
  // value.
  line.headless = std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                            "--headless") != arguments.end();
  // Headless replays default to full speed and windowed ones to the recorded pace; --speed
  // overrides either.
  line.source.speed = line.headless ? ReplaySpeed::Max : ReplaySpeed::Recorded;
  const unsigned mode = line.headless ? kHeadless : kWindow;
  bool haveSpeed = false;
  auto fail = [&error](std::string why) -> std::optional<CommandLine> {
    error = std::move(why);
    return std::nullopt;
  };

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    std::optional<std::string_view> inlineValue;  // --name=value
    if (arg.starts_with("--")) {
      // Only long options are split at '='; "-h=x" stays whole and counts as unknown.
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const Option* option = Find(arg);
    if (option == nullptr) {
      // Unknown words beginning with '-' are errors, but a bare "-" is taken as a file name in
      // window mode.
      if (arg.starts_with("-") && arg.size() > 1)
        return fail("unknown argument \"" + std::string(arguments[i]) + "\"");
      if (line.headless) return fail("unknown argument \"" + std::string(arg) + "\"");
      // In window mode, words that are not options are collected as files to open.
      line.files.emplace_back(arg);
      continue;
    }
    if ((option->modes & mode) == 0)
      return fail(std::string(option->name) +
                  (line.headless ? " is for the window, not --headless" : " goes with --headless"));
    std::string_view value;
    if (option->value.empty()) {
      if (inlineValue) return fail(std::string(option->name) + " takes no value");
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < arguments.size() && Find(arguments[i + 1]) == nullptr) {
      value = arguments[++i];
    } else {
      return fail(std::string(option->name) + " needs " + std::string(Expected(option->name)));
    }
    // For example, "--speed fast" fails with "--speed takes recorded or max, not "fast"".
    if (!option->take(line, value)) {
      std::string why = std::string(option->name) + " takes " + std::string(Expected(option->name));
      if (!value.empty()) why += ", not \"" + std::string(value) + "\"";
      return fail(why);
    }
    // --speed always leaves a speed set, so this flag is how Conflict knows it was actually given.
    haveSpeed = haveSpeed || option->name == "--speed";
  }
  if (std::optional<std::string> why = Conflict(line, haveSpeed)) return fail(*why);
  return line;
}

std::vector<std::string> WithoutToolkitOptions(const std::vector<std::string>& arguments) {
  // The toolkit's options that take the next word as their value, then those that take none.
  static constexpr std::array<std::string_view, 15> kWithValue = {"platform",
                                                                  "platformpluginpath",
                                                                  "platformtheme",
                                                                  "plugin",
                                                                  "qwindowgeometry",
                                                                  "geometry",
                                                                  "qwindowicon",
                                                                  "icon",
                                                                  "qwindowtitle",
                                                                  "title",
                                                                  "session",
                                                                  "display",
                                                                  "name",
                                                                  "style",
                                                                  "stylesheet"};
  static constexpr std::array<std::string_view, 6> kSwitches = {
      "reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    // The program name, plain words and "--" itself are kept as they are.
    if (i == 0 || !arg.starts_with('-') || arg == "--") {
      out.push_back(arguments[i]);
      continue;
    }
    // Both the "-name" and the "--name" forms are recognised.
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const bool takesValue =
        std::find(kWithValue.begin(), kWithValue.end(), name) != kWithValue.end();
    if (takesValue) {
      // For example, "-platform xcb" drops both words, "--style=fusion" drops one, and a value
      // option given as the last word drops only itself.
      if (eq == std::string_view::npos && i + 1 < arguments.size()) ++i;
      continue;
    }
    // A switch written with "=value" is not recognised and is kept.
    if (eq == std::string_view::npos &&
        std::find(kSwitches.begin(), kSwitches.end(), name) != kSwitches.end())
      continue;
    out.push_back(arguments[i]);
  }
  return out;
}

std::string CommandLineUsage() {
  std::string text =
      "usage: tarnwatch [window options] [FILE.cap]\n"
      "       tarnwatch --headless --replay FILE [options]\n"
      "       tarnwatch --headless --capture IFACE[,IFACE] --seconds N [options]\n"
      "options:\n";
  for (const Option& o : kOptions) {
    std::string left = "  ";
    if (!o.shortName.empty()) left += std::string(o.shortName) + ", ";
    left += o.name;
    if (!o.value.empty()) left += " " + std::string(o.value);
    // The left column is padded to at least 32 characters and always gets at least one space; "
    // -h, --help" (12 characters) grows to 32.
    left.resize(std::max<std::size_t>(left.size() + 1, 32), ' ');
    // Options allowed in both modes carry no tag.
    const char* where = o.modes == kWindow     ? " (window)"
                        : o.modes == kHeadless ? " (headless)"
                                               : "";
    text += left + std::string(o.help) + where + "\n";
  }
  return text;
}

std::shared_ptr<CaptureDevice> MakeCaptureDevice(const CaptureSource& source) {
  // No replay file means live capture on the listed interfaces; the list is empty when --capture
  // was not given.
  if (source.replay.empty()) return MakeLiveCaptureDevice(source.interfaces);
  return std::make_shared<ReplayDevice>(
      ReplayOptions{source.replay, source.locals, source.speed, source.loop});
}

}  // namespace tw
