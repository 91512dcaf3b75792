#pragma once

#include <cstdint>
#include <vector>

#include "display/ListControl.h"

namespace tw {

// What the main list shows. The value lives in one process-wide 32-bit word that the mode
// switch changes under the list lock and the display thread reads without one.
enum class DisplayMode : std::uint32_t { Packet = 1, Session = 2, ErrorMessage = 3 };

// The columns of each mode, left to right. The last column takes what the others leave of the
// list's client width.
[[nodiscard]] std::vector<ListColumn> ModeColumns(DisplayMode mode, int clientWidth);

// Width the fixed columns of a mode take; the last column gets the client width minus this.
[[nodiscard]] int FixedColumnsWidth(DisplayMode mode);

// The last column never shrinks below this, so it stays reachable in a narrow window.
inline constexpr int kMinLastColumnWidth = 60;

}  // namespace tw
