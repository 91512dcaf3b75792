// libFuzzer target for the rule-file loader: the input is written as the displaying list's
// file and loaded as the program loads it at start-up and after the Rules dialog. What the
// file reader makes of the bytes must equal what the in-memory compiler makes of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rules/RuleFile.h"
#include "rules/RuleParser.h"
#include "rules/RuleSet.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& folder = tw::fuzz::ScratchFolder();
  tw::fuzz::SilentNotifier notifier;
  tw::RuleSet set(tw::RuleKind::Displaying, folder, notifier);
  if (!tw::fuzz::WriteWholeFile(set.RuleFilePath(), data, size)) tw::fuzz::Fail("write rule file");

  const std::string_view text = tw::fuzz::AsText(data, size);
  auto expected = std::make_unique<tw::RuleTableImage>();
  const tw::RuleTextResult result = tw::CompileRuleText(text, *expected);
  if (!result.Ok()) tw::ResetToAny(*expected);

  const bool loaded = set.LoadRuleFile();
  Check(loaded == result.Ok(), "the file loads exactly when its text compiles");
  Check(notifier.shown == (loaded ? 0 : 1), "one message box for a text that does not compile");
  const tw::RuleImageRef image = set.GetImage();
  Check(image.size == sizeof(tw::RuleTableImage), "a loaded set has a whole image");
  Check(std::memcmp(image.image, expected.get(), sizeof *expected) == 0,
        "the file compiles to the table its text compiles to");

  // The Rules dialog reads the same file as lines; joined again they give the text back.
  const auto lines = tw::ReadTextFileLines(set.RuleFilePath());
  Check(lines.has_value(), "a written rule file reads back");
  const std::vector<std::string_view> split = tw::fuzz::SplitLines(text);
  Check(lines->size() == split.size() && std::equal(lines->begin(), lines->end(), split.begin()),
        "the file reads as the same lines as its text");

  tw::CaptureRecordHeader header{};
  std::memcpy(&header, data, std::min(size, sizeof header));
  Check(set.MatchRecord(header) == tw::EvaluateRuleTable(*expected, header),
        "the loaded set matches as its table does");
  return 0;
}
