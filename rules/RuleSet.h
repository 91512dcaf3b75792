#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/CaptureRecord.h"
#include "core/Notifier.h"
#include "rules/RuleTableImage.h"

namespace tw {

// The three rule lists; the numbers are fixed (the Rules dialog maps its combo box onto them).
enum class RuleKind : std::uint32_t { Recording = 0, Firewall = 1, Displaying = 2 };

// "Record.rul", "Block.rul" or "Display.rul".
[[nodiscard]] std::string_view RuleFileName(RuleKind kind);

// The process-wide lock of a kind's rule sets: the recording lock, the displaying lock, or
// null for Firewall, which only the user-interface thread touches.
[[nodiscard]] std::mutex* RuleSetLock(RuleKind kind);

// The texts a failed load shows, caption "Error".
[[nodiscard]] std::string BadRuleMessage(std::uint32_t ordinal);
[[nodiscard]] std::string TooManyRulesMessage();

// The image of a set and its size in bytes: 16012 once the set has been loaded, 0 before.
struct RuleImageRef {
  const RuleTableImage* image = nullptr;
  std::size_t size = 0;
  [[nodiscard]] std::span<const std::byte> Bytes() const {
    return {reinterpret_cast<const std::byte*>(image), size};
  }
};

// One rule list in compiled form. Loaded on the user-interface thread; matched by the display
// or archive thread under the kind's lock, so a match sees the old table or the whole new one.
// The image lives inside the object, so a set always has one to match; before the first load
// it is all zero (no rules, EXCLUDED), which selects every packet.
class RuleSet {
 public:
  // `folder` is the data folder that holds the rule files.
  RuleSet(RuleKind kind, std::filesystem::path folder, Notifier& notifier);
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  [[nodiscard]] RuleKind Kind() const { return kind_; }
  [[nodiscard]] std::filesystem::path RuleFilePath() const;

  // Reads and compiles the kind's file. A file that cannot be read loads as "ANY" in INCLUDED
  // mode and gives true. A text with a bad rule line or more than 500 rule lines shows its
  // message (the lock not held meanwhile), leaves that same fallback and gives false.
  [[nodiscard]] bool LoadRuleFile();

  // Called with a message the first time a load finds the file there but unreadable (a folder,
  // a pipe, no permission), never again for this set: the file is loaded again on every use.
  void SetUnreadableReport(std::function<void(const std::string& message)> report) {
    report_ = std::move(report);
  }

  // The caller reads the image and does not keep the address past the next load.
  [[nodiscard]] RuleImageRef GetImage() const;

  // Under the kind's lock: true when the list selects the record. With the frame, an IPv6
  // record is judged by its addresses and transport header; a header alone has none.
  [[nodiscard]] bool MatchRecord(const CaptureRecordHeader& record) const;
  [[nodiscard]] bool MatchRecord(const CaptureRecord& record) const;
  // The kind's lock (null for Firewall), for a worker that matches a run of records holding it
  // once, with MatchRecordHeld. A load waits for the run meanwhile.
  [[nodiscard]] std::mutex* Lock() const { return lock_; }
  [[nodiscard]] bool MatchRecordHeld(const CaptureRecord& record) const {
    return EvaluateRuleTable(image_, record);
  }

 private:
  // Replaces the image whole under the kind's lock.
  void Publish(const RuleTableImage& image);

  const RuleKind kind_;
  const std::filesystem::path folder_;
  Notifier& notifier_;
  std::mutex* const lock_;
  RuleTableImage image_{};
  bool loaded_ = false;
  std::function<void(const std::string&)> report_;
  bool reported_ = false;
};

}  // namespace tw
