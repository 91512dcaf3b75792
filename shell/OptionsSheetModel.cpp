/*
 * Holds the options sheet's three pages as plain control values and moves them between the
 * settings store, the auto-start entry and the user. A page loads from storage when it is opened
 * or switched to. Validate parses the numeric edits; on failure Refuse records the control to
 * focus and shows a warning. Apply writes only pages marked in created_, which Open and SwitchTo
 * set, so a page never visited never overwrites stored values.
 */
#include "shell/OptionsSheetModel.h"

namespace tw {

namespace {

// Lists allow 0 to 500 entries; a stored count above 500 is reset to 200 and written back while
// the page loads.
constexpr std::uint32_t kListLimit = 500;
constexpr std::uint32_t kListReset = 200;
constexpr std::uint32_t kMinutesHigh = 999999;
// Idle minutes range from 1 to 999999; a stored 0 becomes 5 and is written back.
constexpr std::uint32_t kMinutesReset = 5;

}  // namespace

std::string RangeMessage(std::uint32_t low, std::uint32_t high) {
  std::string text(kRangeMessage);
  // kRangeMessage must hold both %1 and %2; with 0 and 500 the text reads "between 0 and 500".
  text.replace(text.find("%1"), 2, std::to_string(low));
  text.replace(text.find("%2"), 2, std::to_string(high));
  return text;
}

UnsignedField ReadUnsignedField(std::string_view text, std::uint32_t low, std::uint32_t high) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The value is built in 64 bits and parsing stops once it passes 32 bits, so "99999999999" is
  // refused before it can overflow.
  std::uint64_t value = 0;
  bool ok = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) {
      ok = false;
      break;
    }
  }
  if (!ok) return {std::nullopt, std::string(kPositiveIntegerMessage)};
  // The range is checked only after a clean parse, so "600" against 0..500 gets the range message,
  // not the integer one.
  if (value < low || value > high) return {std::nullopt, RangeMessage(low, high)};
  return {static_cast<std::uint32_t>(value), {}};
}

OptionsSheetModel::OptionsSheetModel(SettingsStore& settings, AutoStart autoStart,
                                     std::filesystem::path executable, Notifier& notifier)
    : settings_(settings),
      autoStart_(std::move(autoStart)),
      executable_(std::move(executable)),
      notifier_(notifier) {}

void OptionsSheetModel::Open() {
  current_ = Page::General;
  // Only General is marked created here; the other pages are marked when first switched to.
  created_[0] = true;
  Load(Page::General);
}

void OptionsSheetModel::Load(Page page) {
  switch (page) {
    case Page::General:
      LoadGeneral();
      break;
    case Page::SessionDisplay:
      LoadSession();
      break;
    case Page::PacketDisplay:
      LoadPacket();
      break;
  }
}

void OptionsSheetModel::LoadGeneral() {
  const AutoStart::State state = autoStart_.Test();
  if (state == AutoStart::State::CannotOpen) {
    notifier_.Error("Can't open register key!", "error");
  }
  // When the entry cannot be read, the error is shown and the box simply loads unticked.
  general_.autoStart = state == AutoStart::State::On;
  general_.startWithBlock = Read(settings_, kStartWithBlock) != 0;
  general_.startWithRecord = Read(settings_, kStartWithRecord) != 0;
  general_.recordedFolder = Read(settings_, kRecordedFilePath);
}

void OptionsSheetModel::LoadSession() {
  std::uint32_t maxSessions = Read(settings_, kMaxListedSessions);
  const std::uint32_t autoDelete = Read(settings_, kAutoDeleteSessions);
  std::uint32_t minutes = Read(settings_, kSessionsRemainMinutes);
  if (maxSessions > kListLimit) {
    maxSessions = kListReset;
    settings_.WriteProfileInt(kMaxListedSessions.section, kMaxListedSessions.name, maxSessions);
  }
  if (minutes == 0) {
    minutes = kMinutesReset;
    settings_.WriteProfileInt(kSessionsRemainMinutes.section, kSessionsRemainMinutes.name, minutes);
  }
  // A ticked box leaves the edit as it was.
  if (autoDelete == 0) session_.idleMinutesEnabled = false;
  session_.maxSessions = std::to_string(maxSessions);
  session_.autoDelete = autoDelete != 0;
  session_.idleMinutes = std::to_string(minutes);
}

void OptionsSheetModel::LoadPacket() {
  std::uint32_t maxPackets = Read(settings_, kMaxListedPackets);
  if (maxPackets > kListLimit) {
    maxPackets = kListReset;
    settings_.WriteProfileInt(kMaxListedPackets.section, kMaxListedPackets.name, maxPackets);
  }
  packet_.maxPackets = std::to_string(maxPackets);
}

bool OptionsSheetModel::Refuse(OptionsControl control, const std::string& message) {
  // The control is recorded before the warning is shown, so the caller can move focus to it
  // afterwards.
  refused_ = control;
  notifier_.Show({message, "Tarnwatch", MessageIcon::Warning, MessageButtons::Ok});
  return false;
}

bool OptionsSheetModel::Validate(Page page) {
  // It is cleared first, so a passing check leaves no stale focus target. The General page has
  // nothing to check.
  refused_.reset();
  if (page == Page::SessionDisplay) {
    const UnsignedField max = ReadUnsignedField(session_.maxSessions, 0, kListLimit);
    if (!max.value) return Refuse(OptionsControl::MaxSessions, max.message);
    const UnsignedField minutes = ReadUnsignedField(session_.idleMinutes, 1, kMinutesHigh);
    if (!minutes.value) return Refuse(OptionsControl::IdleMinutes, minutes.message);
  } else if (page == Page::PacketDisplay) {
    const UnsignedField max = ReadUnsignedField(packet_.maxPackets, 0, kListLimit);
    if (!max.value) return Refuse(OptionsControl::MaxPackets, max.message);
  }
  return true;
}

bool OptionsSheetModel::SwitchTo(Page page) {
  if (page == current_) return true;
  // If the page being left fails, current_ stays unchanged and the tab does not move.
  if (!Validate(current_)) return false;
  // The page being left is reloaded from storage, which replaces any edits on it that were not
  // applied.
  Load(current_);
  current_ = page;
  created_[static_cast<int>(page)] = true;
  Load(page);
  return true;
}

bool OptionsSheetModel::ClickAutoDelete(bool on) {
  // The tick is stored before validation, so a refusal keeps it but leaves the minutes edit's
  // enabled state as it was.
  session_.autoDelete = on;
  if (!Validate(Page::SessionDisplay)) return false;
  session_.idleMinutesEnabled = on;
  return true;
}

bool OptionsSheetModel::Apply() {
  if (!Validate(current_)) return false;
  // Pages other than the current one were validated when they were left.
  if (created_[static_cast<int>(Page::General)]) {
    if (general_.autoStart) {
      // A failed Set is reported but stops neither the other writes nor the true result.
      if (!autoStart_.Set(executable_)) {
        notifier_.Error("Can't set the auto-start option!", "error");
      }
    } else {
      (void)autoStart_.Delete();
    }
    settings_.WriteProfileInt(kStartWithBlock.section, kStartWithBlock.name,
                              general_.startWithBlock ? 1 : 0);
    settings_.WriteProfileInt(kStartWithRecord.section, kStartWithRecord.name,
                              general_.startWithRecord ? 1 : 0);
    settings_.WriteProfileString(kRecordedFilePath.section, kRecordedFilePath.name,
                                 general_.recordedFolder);
  }
  if (created_[static_cast<int>(Page::SessionDisplay)]) {
    // The edits are parsed again to get the numbers; a value that does not parse is skipped rather
    // than written.
    const auto max = ReadUnsignedField(session_.maxSessions, 0, kListLimit).value;
    const auto minutes = ReadUnsignedField(session_.idleMinutes, 1, kMinutesHigh).value;
    if (max) settings_.WriteProfileInt(kMaxListedSessions.section, kMaxListedSessions.name, *max);
    settings_.WriteProfileInt(kAutoDeleteSessions.section, kAutoDeleteSessions.name,
                              session_.autoDelete ? 1 : 0);
    if (minutes) {
      settings_.WriteProfileInt(kSessionsRemainMinutes.section, kSessionsRemainMinutes.name,
                                *minutes);
    }
  }
  if (created_[static_cast<int>(Page::PacketDisplay)]) {
    const auto max = ReadUnsignedField(packet_.maxPackets, 0, kListLimit).value;
    if (max) settings_.WriteProfileInt(kMaxListedPackets.section, kMaxListedPackets.name, *max);
  }
  return true;
}

}  // namespace tw
