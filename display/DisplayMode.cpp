/*
 * Holds the column titles and widths of each display mode and builds a list's columns from them.
 * The last column gets whatever width the fixed columns leave.
 */
#include "display/DisplayMode.h"

#include <algorithm>
#include <span>

namespace tw {

namespace {

struct ColumnSpec {
  const char* title;
  int width;  // the last column's width is computed
};

constexpr ColumnSpec kPacketColumns[] = {
    {"No.", 40},
    {"Time", 60},
    {"Direction", 30},
    {"Action Taken", 50},
    {"Source IP Address", 130},
    {"Destination IP Address", 130},
    {"Protocol", 40},
    {"Length", 0},
};

constexpr ColumnSpec kSessionColumns[] = {
    {"Warning", 40},           {"Occurrence time", 60},   {"Outgoing quantity", 60},
    {"Incoming quantity", 60}, {"Local IP Address", 130}, {"Remote IP Address", 130},
    {"Protocol", 40},          {"Information", 0},
};

constexpr ColumnSpec kErrorColumns[] = {
    {"Time", 120},
    {"Error Message", 0},
};

std::span<const ColumnSpec> SpecsOf(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Packet:
      return kPacketColumns;
    case DisplayMode::Session:
      return kSessionColumns;
    case DisplayMode::ErrorMessage:
      return kErrorColumns;
  }
  // Reached only for a value outside the enum, which falls back to the session columns.
  return kSessionColumns;
}

}  // namespace

int FixedColumnsWidth(DisplayMode mode) {
  int sum = 0;
  // The last column's 0 adds nothing, so packet mode sums to 480, session mode to 520 and error
  // mode to 120.
  for (const auto& c : SpecsOf(mode)) sum += c.width;
  return sum;
}

std::vector<ListColumn> ModeColumns(DisplayMode mode, int clientWidth) {
  const auto specs = SpecsOf(mode);
  std::vector<ListColumn> columns;
  columns.reserve(specs.size());
  for (const auto& c : specs) columns.push_back({c.title, c.width});
  // Every table has columns, so back() exists. In packet mode a client width of 600 gives the last
  // column 120; at 500, the 20 left over is raised to 60.
  columns.back().width = std::max(clientWidth - FixedColumnsWidth(mode), kMinLastColumnWidth);
  return columns;
}

}  // namespace tw
