/*
 * Reads INF text into sections of key/value lines. Parse decodes the bytes to UTF-8, splits them
 * at '\n', strips comments and joins continued lines into logical lines. Each logical line goes
 * under the most recent section header, with sections of the same name merged into one. After
 * that, Parse checks the [Version] Signature and then replaces %name% references outside [Strings]
 * with values from [Strings]. Load reads a whole file and maps any failure of Parse to EINVAL,
 * while FindSection, FirstLine and Field look things up in the result. All names compare by ASCII
 * case only.
 */
#include "installer/InfFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tw::installer {
namespace {

// Only 'A' to 'Z' are folded, so bytes of multi-byte UTF-8 sequences pass unchanged and non-ASCII
// names must match exactly.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// '\n' is not listed because Parse has already split lines at it; a '\r' left by CRLF endings
// counts as blank and is trimmed.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Encodes one code point as 1 to 4 bytes. For example, U+00E9 is below 0x800 and gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. DecodeText never passes a value above
// 0x10FFFF.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// INF files come as ANSI/UTF-8 or as UTF-16LE with a byte order mark; the rest of the reader
// works on bytes, so UTF-16 is turned into UTF-8 first. Unpaired surrogates become U+FFFD.
std::string DecodeText(std::string_view raw) {
  // A UTF-8 byte order mark is dropped, and text without the UTF-16LE mark is returned byte for
  // byte.
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return std::string(raw.substr(3));
  if (raw.size() < 2 || raw.substr(0, 2) != "\xFF\xFE") return std::string(raw);
  std::string out;
  out.reserve(raw.size() / 2);
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i]) |
                                      (static_cast<unsigned char>(raw[i + 1]) << 8));
  };
  // Decoding starts after the two-byte mark and needs both bytes of a unit, so an odd trailing
  // byte is ignored.
  for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
    std::uint32_t cp = unit(i);
    // A high surrogate followed by a low one combines into one code point, and the low unit is
    // skipped. For example, 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < raw.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Only the high unit is replaced; the unit after it is decoded on its own in the next
        // round.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // Reached by a lone low surrogate, or by a high surrogate in the last unit with no room for
      // a partner.
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The part of a physical line before its comment; a ";" inside quotes is text.
std::string_view WithoutComment(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A doubled quote toggles the state twice and leaves it unchanged, which agrees with how
    // SplitFields reads "".
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Splits the text of one logical line into fields at unquoted commas (when `split`); quotes are
// removed, "" inside quotes is one quote, and blanks outside quotes are trimmed at both ends.
std::vector<std::string> SplitFields(std::string_view text, bool split) {
  // For example, ` a b , "x"" y" ,` with `split` gives three fields: `a b`, `x" y`, and an empty
  // one after the trailing comma. With `split` false, commas stay in the text and the result is
  // always exactly one field.
  std::vector<std::string> fields;
  std::string field;
  std::size_t keep = 0;  // length of `field` that trimming must not cut (quoted or non-blank)
  bool quoted = false;
  bool started = false;
  auto finish = [&] {
    field.resize(keep);
    fields.push_back(std::move(field));
    field.clear();
    keep = 0;
    started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      // Everything read inside quotes, blanks included, is protected from the final trim.
      keep = field.size();
      continue;
    }
    if (c == '"') {
      quoted = true;
      started = true;
      // Opening a quote also protects blanks already in the field, so `a "b"` gives `a b`.
      keep = field.size();
    } else if (split && c == ',') {
      finish();
    } else if (IsBlank(c) && !started) {
      // leading blank
    } else {
      started = true;
      field += c;
      if (!IsBlank(c)) keep = field.size();
    }
  }
  // The text after the last comma always becomes a field, so an empty text gives one empty field.
  finish();
  return fields;
}

// Position of the first "=" outside quotes, or npos.
std::size_t FindKeySeparator(std::string_view text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == '=' && !quoted) return i;
  }
  return std::string_view::npos;
}

}  // namespace

InfFile::Parsed InfFile::Parse(std::string_view rawText) {
  const std::string text = DecodeText(rawText);
  InfFile inf;
  Parsed result;
  Section* current = nullptr;
  std::string logical;
  int logicalStart = 0;
  int lineNumber = 0;
  std::size_t pos = 0;
  // Using `<=` lets a last line without '\n' be handled; a text ending in '\n' yields one final
  // empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view physical(text.data() + pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    std::string_view content = Trim(WithoutComment(physical));
    // Errors and InfLine::lineNumber report the first physical line of a logical line.
    if (logical.empty()) logicalStart = lineNumber;
    // The backslash is dropped and the next line is appended with no separator. On the last
    // physical line the joined text is handled at once rather than lost.
    if (!content.empty() && content.back() == '\\') {
      content.remove_suffix(1);
      logical += content;
      if (pos <= text.size()) continue;
    } else {
      logical += content;
    }
    const std::string_view line = Trim(logical);
    if (line.empty()) {
      logical.clear();
      continue;
    }
    // Text after the first ']' of a header is ignored, and the name between the brackets is
    // trimmed.
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        result.error = ParseError::Syntax;
        result.errorLine = logicalStart;
        return result;
      }
      const std::string name(Trim(line.substr(1, close - 1)));
      // `current` is set again for every header because push_back may move the sections it would
      // point into.
      current = nullptr;
      for (Section& s : inf.sections_) {
        if (EqualNoCase(s.name, name)) current = &s;  // sections of the same name merge
      }
      if (current == nullptr) {
        inf.sections_.push_back(Section{name, {}});
        current = &inf.sections_.back();
      }
    } else {
      if (current == nullptr) {
        result.error = ParseError::Syntax;
        result.errorLine = logicalStart;
        return result;
      }
      InfLine parsed;
      parsed.lineNumber = logicalStart;
      // An '=' inside quotes does not separate a key. For example, `Name = "a,b", c` gives key
      // `Name` and the values `a,b` and `c`.
      const std::size_t eq = FindKeySeparator(line);
      if (eq == std::string_view::npos) {
        parsed.values = SplitFields(line, true);
      } else {
        std::vector<std::string> key = SplitFields(line.substr(0, eq), false);
        parsed.key = key.empty() ? std::string() : std::move(key.front());
        parsed.values = SplitFields(line.substr(eq + 1), true);
      }
      current->lines.push_back(std::move(parsed));
    }
    logical.clear();
  }

  // The last Signature line of [Version] wins, and it is compared before any %name% substitution.
  const InfLine* signature = nullptr;
  if (const Section* version = inf.FindSection("Version")) {
    for (const InfLine& l : version->lines) {
      if (EqualNoCase(l.key, "Signature")) signature = &l;
    }
  }
  const bool win4 = signature != nullptr && !signature->values.empty() &&
                    (EqualNoCase(signature->values[0], "$Windows NT$") ||
                     EqualNoCase(signature->values[0], "$Chicago$") ||
                     EqualNoCase(signature->values[0], "$Windows 95$"));
  if (!win4) {
    result.error = ParseError::WrongStyle;
    return result;
  }
  inf.SubstituteStrings();
  result.file = std::move(inf);
  return result;
}

// Values come from the first field of a [Strings] line, and a later line with the same name
// overrides an earlier one because the search runs backwards. Substitution is a single pass, so
// inserted values are not scanned again. An unknown %name% is kept with both percent signs. For
// example, with Dev = Net, `%Dev% 100%%` becomes `Net 100%`.
void InfFile::SubstituteStrings() {
  const Section* strings = FindSection("Strings");
  auto lookup = [&](std::string_view name) -> const std::string* {
    if (strings == nullptr) return nullptr;
    for (auto it = strings->lines.rbegin(); it != strings->lines.rend(); ++it) {
      if (EqualNoCase(it->key, name) && !it->values.empty()) return &it->values.front();
    }
    return nullptr;
  };
  auto substitute = [&](const std::string& in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
      // Only a '%' that has a later '%' starts a reference; a lone '%' is copied as it is.
      const std::size_t close = in[i] == '%' ? in.find('%', i + 1) : std::string::npos;
      if (close == std::string::npos) {
        out += in[i++];
        continue;
      }
      const std::string_view name(in.data() + i + 1, close - i - 1);
      if (name.empty()) {
        out += '%';  // "%%" is a literal percent sign
      } else if (const std::string* value = lookup(name)) {
        out += *value;
      } else {
        out.append(in, i, close - i + 1);
      }
      i = close + 1;
    }
    return out;
  };
  for (Section& s : sections_) {
    if (EqualNoCase(s.name, "Strings")) continue;
    for (InfLine& l : s.lines) {
      l.key = substitute(l.key);
      for (std::string& v : l.values) v = substitute(v);
    }
  }
}

InfFile::Loaded InfFile::Load(const std::string& path) {
  Loaded result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  std::string raw;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, so EINTR never ends the load.
      if (errno == EINTR) continue;
      result.error = errno;
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Parsed parsed = Parse(raw);
  if (!parsed.file) {
    // Both Syntax and WrongStyle become EINVAL, and the line of the error is not passed on.
    result.error = EINVAL;
    return result;
  }
  result.file = std::move(parsed.file);
  return result;
}

const InfFile::Section* InfFile::FindSection(std::string_view name) const {
  for (const Section& s : sections_) {
    if (EqualNoCase(s.name, name)) return &s;
  }
  return nullptr;
}

const InfLine* InfFile::FirstLine(std::string_view section) const {
  const Section* s = FindSection(section);
  if (s == nullptr || s->lines.empty()) return nullptr;
  return &s->lines.front();
}

// An empty key counts as missing, and values are numbered from 1, so index n reads values[n - 1].
std::optional<std::string> InfFile::Field(const InfLine& line, std::size_t index) {
  if (index == 0) {
    if (line.key.empty()) return std::nullopt;
    return line.key;
  }
  if (index > line.values.size()) return std::nullopt;
  return line.values[index - 1];
}

}  // namespace tw::installer
