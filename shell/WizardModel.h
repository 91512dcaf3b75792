#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/Notifier.h"
#include "core/SettingsStore.h"

namespace tw {

inline constexpr std::string_view kWizardTitle =
    "Follow the steps below to learn how to detect spyware";
inline constexpr std::string_view kWizardNext = "&Next >";
inline constexpr std::string_view kWizardFinished = "&Finished";
inline constexpr int kWizardPictures = 6;

// "<folder>/Wizard3.bmp" for picture 3.
[[nodiscard]] std::filesystem::path WizardPicturePath(const std::filesystem::path& imagesFolder,
                                                      int number);

// The start-up wizard without its window: the picture shown, the navigation buttons and the
// show-at-start-up box.
class WizardModel {
 public:
  // `loadPicture` shows a picture file and says whether it could be loaded.
  WizardModel(std::filesystem::path imagesFolder,
              std::function<bool(const std::filesystem::path&)> loadPicture,
              SettingsStore& settings, Notifier& notifier);

  void Show();
  // True when the wizard closes (Next on the last picture, "&Finished").
  bool Next();
  void Back();
  // The box was clicked: written at once.
  void SetShowAtStartup(bool on);

  [[nodiscard]] int Number() const { return number_; }
  [[nodiscard]] bool BackEnabled() const { return backEnabled_; }
  [[nodiscard]] bool NextEnabled() const { return nextEnabled_; }
  [[nodiscard]] std::string_view NextText() const { return nextText_; }
  [[nodiscard]] bool ShowAtStartup() const { return showAtStartup_; }

 private:
  bool Load(int number);
  void LoadFailed();

  std::filesystem::path folder_;
  std::function<bool(const std::filesystem::path&)> loadPicture_;
  SettingsStore& settings_;
  Notifier& notifier_;
  int number_ = 1;
  bool backEnabled_ = false;
  bool nextEnabled_ = false;
  std::string_view nextText_ = kWizardNext;
  bool showAtStartup_ = true;
};

}  // namespace tw
