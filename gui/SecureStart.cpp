#include "gui/SecureStart.h"

#include <sys/auxv.h>

#include <array>
#include <cstdlib>
#include <string>

namespace tw {

namespace {

constexpr std::array<std::string_view, 14> kCodeLoading = {
    // Qt: folders of plugins, and the plugins that read further variables.
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QT_QPA_PLATFORMTHEME",
    "QT_QPA_GENERIC_PLUGINS",
    // GTK and GIO, loaded by a GTK platform theme.
    "GTK_MODULES",
    "GTK3_MODULES",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",
    "GTK_IM_MODULE_FILE",
    "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
};

}  // namespace

std::span<const std::string_view> CodeLoadingVariables() {
  return kCodeLoading;
}

int DropCodeLoadingVariables(bool secure) {
  if (!secure) return 0;
  int removed = 0;
  for (std::string_view name : kCodeLoading) {
    const std::string key(name);
    if (std::getenv(key.c_str()) == nullptr) continue;
    if (unsetenv(key.c_str()) == 0) ++removed;
  }
  return removed;
}

bool StartedWithMoreRights() {
  return getauxval(AT_SECURE) != 0;
}

}  // namespace tw
