// libFuzzer target for the install tool's INF reader: the input is an INF file's bytes (ANSI,
// UTF-8 or UTF-16LE), parsed and then asked for the component id as the install tool does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "installer/InfFile.h"
#include "installer/InstallTool.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;
using tw::installer::InfFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InfFile::Parsed parsed = InfFile::Parse(tw::fuzz::AsText(data, size));
  Check(parsed.file.has_value() == (parsed.error == InfFile::ParseError::None),
        "a text parses or says why not");
  if (parsed.file) {
    for (const char* section : {"Version", "Manufacturer", "Strings", "kv_nfilter.ndi", ""}) {
      const tw::installer::InfLine* line = parsed.file->FirstLine(section);
      if (line == nullptr) continue;
      Check(InfFile::Field(*line, 0).has_value() == !line->key.empty(), "field 0 is the key");
      for (std::size_t field = 1; field <= line->values.size() + 1; ++field) {
        const auto value = InfFile::Field(*line, field);
        Check(value.has_value() == (field <= line->values.size()), "fields 1..n are the values");
      }
    }
    // The models section is named by the file itself.
    if (const auto* manufacturer = parsed.file->FirstLine("Manufacturer")) {
      if (const auto models = InfFile::Field(*manufacturer, 1)) {
        if (const auto* model = parsed.file->FirstLine(*models)) (void)InfFile::Field(*model, 2);
      }
    }
  } else {
    Check(parsed.errorLine >= 0, "an error line is a line number");
  }

  // Read from disk the same bytes give the same verdict, and the tool's own reading agrees.
  const std::filesystem::path path = tw::fuzz::ScratchFolder() / "netsf.inf";
  if (!tw::fuzz::WriteWholeFile(path, data, size)) tw::fuzz::Fail("write INF file");
  const InfFile::Loaded loaded = InfFile::Load(path.string());
  Check(loaded.file.has_value() == parsed.file.has_value(), "file and text read alike");
  Check(loaded.file.has_value() ? loaded.error == 0 : loaded.error == EINVAL,
        "a readable file that is no INF is EINVAL");
  (void)tw::installer::ReadComponentId(path.string());
  return 0;
}
