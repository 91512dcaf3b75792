/*
 * Steps a wizard through numbered pictures named WizardN.bmp, loaded by a function passed in, and
 * tracks which buttons are enabled and what the Next button says. Show resets to picture 1 and
 * reads the show-at-startup setting. Next and Back move one picture at a time, and a failed load
 * disables both buttons. The startup box is written to settings as soon as it changes.
 */
#include "shell/WizardModel.h"

#include <string>

namespace tw {

std::filesystem::path WizardPicturePath(const std::filesystem::path& imagesFolder, int number) {
  return imagesFolder / ("Wizard" + std::to_string(number) + ".bmp");
}

WizardModel::WizardModel(std::filesystem::path imagesFolder,
                         std::function<bool(const std::filesystem::path&)> loadPicture,
                         SettingsStore& settings, Notifier& notifier)
    : folder_(std::move(imagesFolder)),
      loadPicture_(std::move(loadPicture)),
      settings_(settings),
      notifier_(notifier) {}

bool WizardModel::Load(int number) {
  // An empty loader counts as a failed load.
  return loadPicture_ && loadPicture_(WizardPicturePath(folder_, number));
}

void WizardModel::Show() {
  number_ = 1;
  const bool loaded = Load(1);
  if (!loaded) notifier_.Error("Can not load wizard picture!");
  backEnabled_ = false;
  nextEnabled_ = loaded;
  nextText_ = kWizardNext;
  showAtStartup_ = Read(settings_, kShowWizard) != 0;
}

void WizardModel::LoadFailed() {
  notifier_.Error("Can not load wizard pictures!");
  backEnabled_ = false;
  nextEnabled_ = false;
}

bool WizardModel::Next() {
  // On the last picture Next returns true, which means finish; every other call returns false.
  if (number_ >= kWizardPictures) return true;
  ++number_;
  if (!Load(number_)) {
    LoadFailed();
    return false;
  }
  backEnabled_ = true;
  nextEnabled_ = true;
  // On arriving at picture kWizardPictures, the button switches to its finished text.
  nextText_ = number_ == kWizardPictures ? kWizardFinished : kWizardNext;
  return false;
}

void WizardModel::Back() {
  // The button is disabled on the first picture; a stray call stays there.
  if (number_ <= 1) return;
  --number_;
  if (!Load(number_)) {
    LoadFailed();
    return;
  }
  nextEnabled_ = true;
  nextText_ = kWizardNext;
  // Back stays enabled until picture 1 is reached again.
  backEnabled_ = number_ != 1;
}

void WizardModel::SetShowAtStartup(bool on) {
  showAtStartup_ = on;
  // The setting is written at once, not when the wizard finishes.
  settings_.WriteProfileInt(kShowWizard.section, kShowWizard.name, on ? 1 : 0);
}

}  // namespace tw
