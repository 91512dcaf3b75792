/*
 * Checks that DropCodeLoadingVariables clears every variable named by CodeLoadingVariables when
 * told the start is secure, and clears none otherwise, while an unrelated variable survives either
 * way.
 */
#include "gui/SecureStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tw {
namespace {

// Sets every code-loading variable (and one that must stay), runs the drop, and says which
// ones are left.
std::string LeftAfterDrop(bool secure, int& removed) {
  // Overwrite flag 1 replaces any earlier value, so each test starts with every listed name set,
  // whatever the previous test left.
  for (std::string_view name : CodeLoadingVariables())
    setenv(std::string(name).c_str(), "/tmp/someone-elses-code", 1);
  // DISPLAY is not in the list, so it shows that the drop touches only listed names.
  setenv("DISPLAY", ":7", 1);
  removed = DropCodeLoadingVariables(secure);
  std::string left;
  for (std::string_view name : CodeLoadingVariables())
    if (std::getenv(std::string(name).c_str()) != nullptr) left += std::string(name) + ' ';
  EXPECT_STREQ(std::getenv("DISPLAY"), ":7");
  return left;
}

TEST(SecureStartTest, WithMoreRightsThanTheCallerThePluginPathsGo) {
  int removed = 0;
  EXPECT_EQ(LeftAfterDrop(true, removed), "");
  // The count returned must be one per listed variable.
  EXPECT_EQ(removed, static_cast<int>(CodeLoadingVariables().size()));
  for (const char* name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "GTK_MODULES",
                           "GTK_PATH", "GIO_EXTRA_MODULES"})
    EXPECT_NE(std::find(CodeLoadingVariables().begin(), CodeLoadingVariables().end(), name),
              CodeLoadingVariables().end())
        << name;
}

TEST(SecureStartTest, AnOrdinaryStartKeepsTheEnvironment) {
  int removed = -1;
  const std::string left = LeftAfterDrop(false, removed);
  EXPECT_EQ(removed, 0);
  EXPECT_NE(left.find("QT_PLUGIN_PATH"), std::string::npos);
  // The test itself runs without extra rights.
  EXPECT_FALSE(StartedWithMoreRights());
}

}  // namespace
}  // namespace tw
