#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Event.h"
#include "core/Notifier.h"
#include "display/DisplayMode.h"
#include "display/ListControl.h"

namespace tw {

inline constexpr const char* kExportCreateFailedText = "Can not create the list file!";

// The current list as export text: a heading line for the mode, then one line per row with
// its position counted from 1 and the texts of columns 1 to 7 in fixed-width fields. Every
// line feed is written as CR LF, the text files' line end.
[[nodiscard]] std::string FormatListExport(const ListControl& list, DisplayMode mode);

// Writes `text` to `path` through a temporary file in the same folder and a rename, so an
// earlier file of that name is replaced whole or not at all. Where no rename is possible (the
// name is not a plain file, or the folder takes no new file) the file is written in place.
[[nodiscard]] bool WriteListExport(const std::filesystem::path& path, std::string_view text);

// The Export command without its dialog: pauses listing while the user chooses a file and the
// list is written, then leaves listing as it was. `chooseFile` shows the Save As dialog and
// gives nothing when the user cancels. A failure to write is shown as the failure to create
// the list file, since the file then does not hold the list.
void ExportCurrentList(Flag& listingStopped, const ListControl& list, DisplayMode mode,
                       const std::function<std::optional<std::filesystem::path>()>& chooseFile,
                       Notifier& notifier);

}  // namespace tw
