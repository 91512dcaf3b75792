#pragma once

#include <span>
#include <string_view>

namespace tw {

// Environment variables that make a program, or the libraries under its windows (Qt, and the
// GTK and GIO modules a desktop theme pulls in), load code from a folder the caller names.
[[nodiscard]] std::span<const std::string_view> CodeLoadingVariables();

// The install tool gives the program capabilities, which every user who starts it gets: the
// dynamic loader then ignores LD_PRELOAD and its kind, but Qt and GTK still read their own
// plugin paths. When the process was started with more rights than its caller (`secure`: the
// kernel's AT_SECURE), those variables are removed before any library reads them, so a user
// cannot run their own code with the program's capabilities. Returns how many were removed.
int DropCodeLoadingVariables(bool secure);

// AT_SECURE for this process: set-user-ID, set-group-ID or file capabilities.
[[nodiscard]] bool StartedWithMoreRights();

}  // namespace tw
