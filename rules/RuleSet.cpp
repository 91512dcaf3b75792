/*
 * Keeps one kind of compiled rule table, loads it from the rule file of that kind and matches
 * capture records against it. LoadRuleFile compiles the file into a separate heap table and falls
 * back to the ResetToAny table when the file is unreadable or invalid. The result is copied into
 * image_ by Publish under the kind's shared lock, which MatchRecord also takes. A bad file is
 * reported through the Notifier only after the fallback is in place.
 */
#include "rules/RuleSet.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/Event.h"
#include "rules/RuleFile.h"
#include "rules/RuleParser.h"

namespace tw {

std::string_view RuleFileName(RuleKind kind) {
  switch (kind) {
    case RuleKind::Recording:
      return kRecordingRuleFile;
    case RuleKind::Firewall:
      return kFirewallRuleFile;
    case RuleKind::Displaying:
      return kDisplayingRuleFile;
  }
  return kDisplayingRuleFile;
}

// The mutexes are function statics, so every RuleSet of a kind shares one. The firewall kind gets
// none, and its Publish and MatchRecord run without a lock.
std::mutex* RuleSetLock(RuleKind kind) {
  static std::mutex recordingLock;
  static std::mutex displayingLock;
  switch (kind) {
    case RuleKind::Recording:
      return &recordingLock;
    case RuleKind::Displaying:
      return &displayingLock;
    case RuleKind::Firewall:
      return nullptr;
  }
  return nullptr;
}

std::string BadRuleMessage(std::uint32_t ordinal) {
  return "There is an error in the " + std::to_string(ordinal) + "th rule!";
}

std::string TooManyRulesMessage() {
  return "Too many rules in the rule file!(The Maximum count of rules is up to " +
         std::to_string(kMaxRules) + ".)";
}

RuleSet::RuleSet(RuleKind kind, std::filesystem::path folder, Notifier& notifier)
    : kind_(kind), folder_(std::move(folder)), notifier_(notifier), lock_(RuleSetLock(kind)) {}

std::filesystem::path RuleSet::RuleFilePath() const {
  return folder_ / RuleFileName(kind_);
}

void RuleSet::Publish(const RuleTableImage& image) {
  std::unique_lock<std::mutex> guard;
  // A default unique_lock owns nothing, so with a null lock_ the copy runs unguarded.
  if (lock_ != nullptr) guard = std::unique_lock(*lock_);
  std::memcpy(&image_, &image, sizeof image_);
}

bool RuleSet::LoadRuleFile() {
  // The text is compiled into a private table and published with one copy under the lock, so
  // the matching threads never wait for the disk.
  std::unique_ptr<RuleTableImage> fresh(new (std::nothrow) RuleTableImage);
  if (!fresh) {
    // When allocation fails, the previous image and loaded_ stay as they were.
    YieldOnce();
    return false;
  }
  RuleTextResult result;
  {
    TextLineReader reader;
    bool readable = reader.Open(RuleFilePath());
    if (readable) {
      RuleTextCompiler compiler(*fresh);
      std::string line;
      while (reader.Next(line)) {
        if (!compiler.AddLine(line)) break;
      }
      // Finish runs even when AddLine stopped early. If the text was already invalid, a read error
      // leaves readable true, so the bad-rule message takes the place of the read report.
      result = compiler.Finish();
      // A read error is a file that cannot be read, unless the text was already invalid.
      if (reader.Failed() && result.Ok()) readable = false;
    }
    if (!readable) {
      ResetToAny(*fresh);
      // A missing file leaves Problem empty and is not reported; any other problem is reported at
      // most once per RuleSet through report_.
      if (!reader.Problem().empty() && report_ && !reported_) {
        reported_ = true;
        report_("Can not read the rule file \"" + RuleFilePath().string() +
                "\": " + reader.Problem() + "; the default rules apply.");
      }
    }
  }
  loaded_ = true;

  // For an unreadable file result keeps its default, which is Ok, so the fallback table is
  // published and true returned.
  if (result.Ok()) {
    Publish(*fresh);
    YieldOnce();
    return true;
  }

  ResetToAny(*fresh);
  Publish(*fresh);
  // The lock is not held here, so the matching threads go on against the fallback table while
  // the box waits for the user.
  const std::string text = result.error == RuleTextError::TooManyRules
                               ? TooManyRulesMessage()
                               : BadRuleMessage(result.ordinal);
  notifier_.Show({text, "Error", MessageIcon::Error, MessageButtons::Ok, false});
  YieldOnce();
  return false;
}

RuleImageRef RuleSet::GetImage() const {
  // Before the first load the reference is empty; afterwards it points at image_ itself, taken
  // without the lock.
  if (!loaded_) return {};
  return {&image_, sizeof image_};
}

bool RuleSet::MatchRecord(const CaptureRecordHeader& record) const {
  if (lock_ == nullptr) return EvaluateRuleTable(image_, record);
  std::lock_guard guard(*lock_);
  return EvaluateRuleTable(image_, record);
}

bool RuleSet::MatchRecord(const CaptureRecord& record) const {
  if (lock_ == nullptr) return EvaluateRuleTable(image_, record);
  std::lock_guard guard(*lock_);
  return EvaluateRuleTable(image_, record);
}

}  // namespace tw
