#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/DisplayMode.h"
#include "platform/ReplayDevice.h"

namespace tw {

// Where the monitor's capture comes from: a capture file played through the replay device, or
// (no file) the live capture device on `interfaces` (empty: every interface that is up).
struct CaptureSource {
  std::string replay;
  std::vector<LocalAddress> locals;  // empty: inferred from the file
  ReplaySpeed speed = ReplaySpeed::Recorded;
  bool loop = false;
  std::vector<std::string> interfaces;
};

// The monitor's command line, for the window and for the program without windows
// ("--headless" anywhere on the line).
struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
  // The window plays a file at its recorded pace unless told otherwise, the headless mode as
  // fast as it can.
  CaptureSource source;
  // Headless only.
  std::optional<std::uint32_t> seconds;
  DisplayMode mode = DisplayMode::Session;
  bool record = false;
  bool block = false;
  std::string exportTo = "-";
  // Window only.
  std::string screenshot;
  std::vector<std::string> files;  // arguments that are no option (a ".cap" file is opened)
};

// Reads `arguments` (the program's name first). Nothing, with `error` set to one line that
// names the argument at fault, for an unknown option, a missing or bad value, an option of
// the other mode, or options that do not go together.
[[nodiscard]] std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                                          std::string& error);

// `arguments` without the window toolkit's own options (-platform NAME, -style NAME, -reverse,
// ... with one dash or two), which the toolkit takes for itself once it starts; so the line can
// be read before then, where no display is needed.
[[nodiscard]] std::vector<std::string> WithoutToolkitOptions(
    const std::vector<std::string>& arguments);

// The program's version, as --version and the About box give it.
inline constexpr const char* kProgramVersion = TW_VERSION;

// Every option with its value and what it does, for --help and after an error.
[[nodiscard]] std::string CommandLineUsage();

// The device for `source`: the replay device for a file, else the live capture device with
// blocking, through the capture helper (MakeLiveCaptureDevice). Not opened yet.
[[nodiscard]] std::shared_ptr<CaptureDevice> MakeCaptureDevice(const CaptureSource& source);

}  // namespace tw
