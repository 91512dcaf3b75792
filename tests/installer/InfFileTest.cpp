/*
 * Tests InfFile, a parser for INF text. Parse returns a Parsed that holds either a file or an
 * error kind with a line number. FirstLine finds the first line of a section by case-insensitive
 * name, and Field reads one field of a line, field 0 being the key. Load reads a path and reports
 * an errno value. ReadComponentId follows the first line of the Manufacturer section to a models
 * section and takes field 2 of that section's first line, reporting failures as results from
 * ResultFromErrno. The tests cover quoting, comments, continuations, string substitution, byte
 * order marks, random junk and error codes.
 */
#include "installer/InfFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "installer/InstallTool.h"

namespace tw::installer {
namespace {

// Two lines that every accepted text needs: a Version section with a Signature the parser knows.
const std::string kHead = "[Version]\nSignature=\"$Windows NT$\"\n";

// Field `index` of the first line of `section`, or "<none>".
std::string FirstField(const InfFile& inf, const std::string& section, std::size_t index) {
  const InfLine* line = inf.FirstLine(section);
  if (line == nullptr) return "<no line>";
  return InfFile::Field(*line, index).value_or("<none>");
}

struct FieldCase {
  const char* name;
  std::string body;  // after the [Version] section
  const char* section;
  std::size_t index;
  std::string expected;
};

TEST(InfFileTest, ReadsSectionsLinesAndFields) {
  // For example, "[S]\n[T]\nx\n[s]\nlate\n" gives "late" as the first line of S, because the lines
  // under both S headers form one list and x belongs to T. The continuation case joins "a, " with
  // "b", so field 2 is b. %Who% is replaced from [Strings] even in the key, field 0.
  const FieldCase cases[] = {
      {"key is field 0", "[S]\nk = v1, v2\n", "S", 0, "k"},
      {"first value is field 1", "[S]\nk = v1, v2\n", "S", 1, "v1"},
      {"second value is field 2", "[S]\nk = v1, v2\n", "S", 2, "v2"},
      {"missing field", "[S]\nk = v1, v2\n", "S", 3, "<none>"},
      {"line without key starts at field 1", "[S]\nv1, v2\n", "S", 1, "v1"},
      {"line without key has no field 0", "[S]\nv1, v2\n", "S", 0, "<none>"},
      {"only the first line counts", "[S]\nfirst\nsecond\n", "S", 1, "first"},
      {"section names ignore case", "[Manufacturer]\nk = m\n", "MANUFACTURER", 1, "m"},
      {"same-named sections merge", "[S]\n[T]\nx\n[s]\nlate\n", "S", 1, "late"},
      {"empty section has no line", "[S]\n; nothing\n", "S", 1, "<no line>"},
      {"missing section", "[S]\nx\n", "Other", 1, "<no line>"},
      {"blanks around fields trimmed", "[S]\n  k  =   a b  ,\tc\t\n", "S", 1, "a b"},
      {"comment ends the line", "[S]\nk = v ; note, more\n", "S", 1, "v"},
      {"no field after a comment", "[S]\nk = v ; note, more\n", "S", 2, "<none>"},
      {"quotes keep commas", "[S]\nk = \"a, b\", c\n", "S", 1, "a, b"},
      {"quotes keep semicolons", "[S]\nk = \"a;b\"\n", "S", 1, "a;b"},
      {"quotes keep blanks", "[S]\nk = \"  a  \"\n", "S", 1, "  a  "},
      {"doubled quote inside quotes", "[S]\nk = \"say \"\"hi\"\"\"\n", "S", 1, "say \"hi\""},
      {"quoted and plain parts join", "[S]\nk = ab\"c,d\"ef\n", "S", 1, "abc,def"},
      {"equals sign inside quotes", "[S]\n\"a=b\", c\n", "S", 1, "a=b"},
      {"empty fields between commas", "[S]\nk = a,,b\n", "S", 2, ""},
      {"key without value", "[S]\nk =\n", "S", 1, ""},
      {"continuation joins lines", "[S]\nk = a, \\\n  b\n", "S", 2, "b"},
      {"CRLF line ends", "[S]\r\nk = v\r\n", "S", 1, "v"},
      {"text after the section header ignored", "[S] ; c\nk = v\n", "S", 1, "v"},
      {"strings substituted", "[S]\n%Who% = %Model%, x\n[Strings]\nWho=\"C W\"\nModel=M1\n", "S", 0,
       "C W"},
      {"string names ignore case", "[S]\nk = %model%\n[Strings]\nMODEL=M1\n", "S", 1, "M1"},
      {"unknown string kept", "[S]\nk = %Nope%\n", "S", 1, "%Nope%"},
      {"double percent is one", "[S]\nk = 100%%\n", "S", 1, "100%"},
      {"embedded NUL byte kept", std::string("[S]\nk = a\0b\n", 12), "S", 1,
       std::string("a\0b", 3)},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    InfFile::Parsed parsed = InfFile::Parse(kHead + c.body);
    ASSERT_TRUE(parsed.file.has_value());
    EXPECT_EQ(FirstField(*parsed.file, c.section, c.index), c.expected);
  }
}

TEST(InfFileTest, RefusesTextThatIsNoWindows4Inf) {
  struct Case {
    const char* name;
    std::string text;
    InfFile::ParseError error;
    int line;
  };
  const Case cases[] = {
      {"line before the first section", "k = v\n" + kHead, InfFile::ParseError::Syntax, 1},
      {"section header without bracket", kHead + "[Manufacturer\nk = v\n",
       InfFile::ParseError::Syntax, 3},
      {"no Version section", "[Manufacturer]\nk = v\n", InfFile::ParseError::WrongStyle, 0},
      {"no Signature", "[Version]\nClass=Net\n", InfFile::ParseError::WrongStyle, 0},
      {"unknown Signature", "[Version]\nSignature=\"$Unix$\"\n", InfFile::ParseError::WrongStyle,
       0},
      {"empty text", "", InfFile::ParseError::WrongStyle, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InfFile::Parsed parsed = InfFile::Parse(c.text);
    EXPECT_FALSE(parsed.file.has_value());
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.errorLine, c.line);
  }
  // Version and Signature match in any case, and an unquoted $CHICAGO$ is a Signature the parser
  // accepts.
  EXPECT_TRUE(InfFile::Parse("[version]\nsignature = $CHICAGO$\n").file.has_value());
}

TEST(InfFileTest, DecodesUtf16WithByteOrderMark) {
  const std::string text = kHead + "[Manufacturer]\nM = Models\n[Models]\nd = s, kv_nfilter\n";
  // UTF-16LE with its byte order mark: each ASCII byte is followed by a zero byte.
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  utf16 += std::string("\x3D\xD8\x00\xDE", 4);  // a surrogate pair at the end: U+1F600
  InfFile::Parsed parsed = InfFile::Parse(utf16);
  ASSERT_TRUE(parsed.file.has_value());
  EXPECT_EQ(FirstField(*parsed.file, "Models", 2), "kv_nfilter");

  // A UTF-8 byte order mark is skipped as well.
  InfFile::Parsed bom = InfFile::Parse("\xEF\xBB\xBF" + text);
  ASSERT_TRUE(bom.file.has_value());
  EXPECT_EQ(FirstField(*bom.file, "Manufacturer", 1), "Models");
}

// Junk of the kinds an INF reader trips over: brackets, quotes, separators, continuations,
// NULs, high bytes. Nothing may crash or read past the text (the sanitizer run watches), and
// whatever opens must answer field lookups.
TEST(InfFileTest, SurvivesJunkBytes) {
  // The fixed seed 5 makes the 3000 inputs the same on every run. Every second input starts with
  // kHead, so some of them parse, and every fifth gets a UTF-16 byte order mark.
  std::mt19937 rng(5);
  std::string alphabet = "[]\";,=\\%\r\n\t ab\xFF\xFE\x80";
  // The NUL is appended on its own, because a NUL inside the literal would end the string at
  // construction.
  alphabet += '\0';
  for (int i = 0; i < 3000; ++i) {
    std::string junk = i % 2 == 0 ? kHead : std::string();
    if (i % 5 == 0) junk = "\xFF\xFE" + junk;
    const std::size_t length = rng() % 200;
    for (std::size_t k = 0; k < length; ++k) junk += alphabet[rng() % alphabet.size()];
    const InfFile::Parsed parsed = InfFile::Parse(junk);
    if (!parsed.file) continue;
    // Each parsed file is probed on four section names, the empty name among them, and fields 0 to
    // 3 of each first line found.
    for (const char* section : {"Version", "a", "", "Manufacturer"}) {
      if (const InfLine* line = parsed.file->FirstLine(section)) {
        for (std::size_t f = 0; f < 4; ++f) (void)InfFile::Field(*line, f);
      }
    }
  }
}

// Each test gets a fresh folder under /tmp, removed in TearDown. Write stores the text in binary
// mode, so the bytes reach the file unchanged.
class InfFileOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-inf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + '/' + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(InfFileOnDisk, LoadReportsErrnoValues) {
  // A missing file gives ENOENT, a folder gives EISDIR, text that is not an INF gives EINVAL, and
  // a good file gives 0 with a file present.
  EXPECT_EQ(InfFile::Load(dir_ + "/missing.inf").error, ENOENT);
  EXPECT_EQ(InfFile::Load(dir_).error, EISDIR);
  EXPECT_EQ(InfFile::Load(Write("plain.inf", "hello\n")).error, EINVAL);
  const InfFile::Loaded good = InfFile::Load(Write("good.inf", kHead + "[S]\nk=v\n"));
  EXPECT_EQ(good.error, 0);
  ASSERT_TRUE(good.file.has_value());
}

TEST_F(InfFileOnDisk, ComponentIdComesFromTheModelsSection) {
  struct Case {
    const char* name;
    std::string text;
    Result result;
    const char* id;
  };
  // Each missing step on the path from Manufacturer to the component id gives ENODATA. Text
  // without the Version header gives EINVAL.
  const Case cases[] = {
      {"the shipped layout",
       kHead + "[Manufacturer]\n%M% = Vendor, NTamd64\n[Vendor]\n%D% = x.ndi, kv_nfilter\n"
               "[Strings]\nM=\"Calderwick\"\nD=\"Filter\"\n",
       kOk, "kv_nfilter"},
      {"no Manufacturer section", kHead + "[Vendor]\nd = x.ndi, kv_nfilter\n",
       ResultFromErrno(ENODATA), ""},
      {"Manufacturer without a line", kHead + "[Manufacturer]\n[Vendor]\nd = x, kv\n",
       ResultFromErrno(ENODATA), ""},
      {"models section missing", kHead + "[Manufacturer]\nM = Vendor\n", ResultFromErrno(ENODATA),
       ""},
      {"component id field missing", kHead + "[Manufacturer]\nM = Vendor\n[Vendor]\nd = x.ndi\n",
       ResultFromErrno(ENODATA), ""},
      {"not a Windows 4 INF", "[Manufacturer]\nM = Vendor\n", ResultFromErrno(EINVAL), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ComponentIdResult got = ReadComponentId(Write("netsf.inf", c.text));
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.id, c.id);
  }
  // A missing file gives ResultFromErrno(ENOENT), which is 0x80070002.
  EXPECT_EQ(ReadComponentId(dir_ + "/none.inf").result, 0x80070002u);
  const ComponentIdResult shipped = ReadComponentId(TW_SHIPPED_INF);
  EXPECT_EQ(shipped.result, kOk);
  EXPECT_EQ(shipped.id, "kv_nfilter");
}

TEST(ResultTest, ErrnoBecomesAResult) {
  // The result is 0x80070000 with the low 16 bits of errno: ENOENT 2 gives 0x80070002, EACCES 13
  // gives 0x8007000D, and 0x12345 loses its top bits to give 0x80072345. Errno 0 gives 0.
  EXPECT_EQ(ResultFromErrno(ENOENT), 0x80070002u);
  EXPECT_EQ(ResultFromErrno(EACCES), 0x8007000Du);
  EXPECT_EQ(ResultFromErrno(0x12345), 0x80072345u);
  EXPECT_EQ(ResultFromErrno(0), 0u);
}

}  // namespace
}  // namespace tw::installer
