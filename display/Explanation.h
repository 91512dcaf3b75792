#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "display/DisplayMode.h"

namespace tw {

// Texts of columns 1 to 7 of a main-list line (column 0 is left out): columns[0] is column 1.
using ColumnTexts = std::array<std::string, 7>;

// The detail pane's explanation of a clicked line, with "\r\n" between its lines; none for
// error-log lines.
[[nodiscard]] std::optional<std::string> ExplainLine(DisplayMode mode, const ColumnTexts& columns);
[[nodiscard]] std::string ExplainSessionLine(const ColumnTexts& columns);
[[nodiscard]] std::string ExplainPacketLine(const ColumnTexts& columns);

// The port of an address column read back as "%d.%d.%d.%d:%d" or "[IPv6 address]:%d"; 0 when
// the text has none.
[[nodiscard]] std::uint32_t PortOfAddressText(const std::string& addressText);

}  // namespace tw
