/*
 * Tests writing capture records into libpcap files through CaptureFile and ArchiveWriter, and
 * opening a new recording file through OpenRecording. Each test works in its own temporary folder,
 * then reads the result back with libpcap and, when it is installed, counts its packets with
 * tshark. Record drives an ArchiveWriter the way the archive thread does: Append for each record
 * the rules select, then one WriteRemainder. The OpenRecording tests pair in-memory settings with
 * a notifier that keeps every message and gives a preset answer, and with a clock that never
 * moves, so the file name is known in advance.
 */
#include "capture/CaptureFile.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rules/RuleSet.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::RecordBuilder;
using test::RecordingNotifier;

// Clock that returns the same second on every call, so two OpenRecording calls in one test compute
// the same file name. NowFileTime is always 0.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::uint64_t s) : seconds(s) {}
  std::uint64_t NowSeconds() override { return seconds; }
  std::uint64_t NowFileTime() override { return 0; }
  std::uint64_t seconds;
};

// 2026-12-16 14:20:05 UTC
constexpr std::uint64_t kNow = 1797430805;

// Unique scratch folder: mkdtemp replaces the XXXXXX suffix and creates the directory. The
// destructor removes it with everything inside, and passes an error_code so a failed removal
// cannot throw from the destructor.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tw-capfile-XXXXXX").string();
    // mkdtemp rewrites its argument in place, so it needs the string's writable buffer rather than
    // a copy.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Whole file as raw bytes. A file that cannot be opened yields an empty vector.
std::vector<unsigned char> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses a built record into a CaptureRecord. A parse failure is reported as a test failure, but
// the record is still returned.
CaptureRecord ViewOf(const std::vector<std::byte>& bytes) {
  CaptureRecord record;
  EXPECT_TRUE(CaptureRecord::View(bytes, record));
  return record;
}

// What libpcap saw. An empty error means the file opened and was read to its end. linkType stays
// -1 when the open fails.
struct ReadBack {
  std::string error;
  int linkType = -1;
  std::vector<pcap_pkthdr> heads;
  std::vector<std::vector<unsigned char>> frames;
};

ReadBack ReadWithLibpcap(const fs::path& path) {
  ReadBack out;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    out.error = err;
    return out;
  }
  out.linkType = pcap_datalink(p);
  pcap_pkthdr* head = nullptr;
  const u_char* data = nullptr;
  int rc;
  // pcap_next_ex returns 1 for each packet. The frame bytes are copied at once because libpcap may
  // reuse its buffer on the next call.
  while ((rc = pcap_next_ex(p, &head, &data)) == 1) {
    out.heads.push_back(*head);
    out.frames.emplace_back(data, data + head->caplen);
  }
  // For an offline file, PCAP_ERROR_BREAK marks a clean end; any other code, such as an error
  // partway through, keeps libpcap's error text.
  if (rc != PCAP_ERROR_BREAK) out.error = pcap_geterr(p);
  pcap_close(p);
  return out;
}

// Number of packets tshark reads from the file, or -1 when it fails on it. Its warnings (such
// as the one about running as root) go to a side file, read only when it fails.
int TsharkPacketCount(const fs::path& path) {
  const fs::path errors = path.string() + ".tshark-errors";
  // The paths are quoted for the shell so folder names with spaces still work. With -T fields -e
  // frame.number, tshark prints one line per packet.
  const std::string command =
      "tshark -r '" + path.string() + "' -T fields -e frame.number 2>'" + errors.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int lines = 0;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) ++lines;
  // pclose gives tshark's exit status; a nonzero status counts as failure even if some lines were
  // read.
  const int status = pclose(pipe);
  if (status != 0) {
    const auto text = FileBytes(errors);
    ADD_FAILURE() << "tshark failed on " << path << ":\n" << std::string(text.begin(), text.end());
    return -1;
  }
  return lines;
}

bool HaveTshark() {
  // command -v exits with 0 only when the shell finds tshark.
  return std::system("command -v tshark > /dev/null 2>&1") == 0;
}

// Appends every record the rule set selects, as the archive thread does, then writes the rest.
void Record(ArchiveWriter& writer, const RuleSet* rules,
            const std::vector<std::vector<std::byte>>& records) {
  for (const auto& bytes : records) {
    const CaptureRecord record = ViewOf(bytes);
    // A null rule set keeps every record; records the rules reject are never appended.
    if (rules != nullptr && !rules->MatchRecord(record)) continue;
    ASSERT_EQ(writer.Append(record), ArchiveStatus::Ok);
  }
  ASSERT_TRUE(writer.WriteRemainder());
}

class CaptureFileTest : public ::testing::Test {
 protected:
  CaptureFileTest() {
    // Local time is forced to UTC so the names RecordingFileName derives from kNow match the fixed
    // expected name on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Keeps the new file's path in the fixture for size checks. After WriteHead the file already
  // holds its 24-byte head, which is why every expected size below starts at 24.
  CaptureFile NewFile(const std::string& name) {
    path = folder.Path() / name;
    auto file = CaptureFile::Create(path);
    EXPECT_TRUE(file);
    EXPECT_TRUE(file->WriteHead());
    return std::move(*file);
  }

  TempFolder folder;
  fs::path path;
};

TEST_F(CaptureFileTest, HeadIsTheLibpcapHeadForEthernet) {
  const auto head = PcapFileHead();
  const unsigned char expected[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0, 0, 1, 0, 1, 0, 0, 0};
  ASSERT_EQ(head.size(), sizeof expected);
  for (std::size_t i = 0; i < head.size(); ++i)
    EXPECT_EQ(static_cast<unsigned char>(head[i]), expected[i]) << "byte " << i;
}

TEST_F(CaptureFileTest, PacketsOf60And1514BytesMakeA1630ByteFileThatPeersRead) {
  CaptureFile file = NewFile("two.cap");
  auto writer = ArchiveWriter::Create(file, folder.Path(), SystemFreeSpace());
  ASSERT_TRUE(writer);
  const auto small = RecordBuilder()
                         .From("10.0.0.2", 1025)
                         .To("10.0.0.9", 80)
                         .Outgoing()
                         .Time(1700000000, 123456)
                         .FrameLength(60)
                         .Build();
  const auto large = RecordBuilder()
                         .From("10.0.0.9", 80)
                         .To("10.0.0.2", 1025)
                         .Time(1700000001, 999999)
                         .FrameLength(1514)
                         .Build();
  Record(*writer, nullptr, {small, large});
  file.Close();

  // 1630 = 24 for the file head + (16 + 60) + (16 + 1514): each stored record gets a 16-byte head
  // in front of its frame.
  EXPECT_EQ(fs::file_size(path), 1630u);
  const ReadBack back = ReadWithLibpcap(path);
  ASSERT_EQ(back.error, "");
  EXPECT_EQ(back.linkType, DLT_EN10MB);
  ASSERT_EQ(back.heads.size(), 2u);
  const std::vector<std::byte>* sources[2] = {&small, &large};
  // The microseconds include 999999, the largest value the field holds, to show it is stored
  // without carrying into the seconds.
  const std::uint32_t seconds[2] = {1700000000, 1700000001};
  const std::uint32_t micros[2] = {123456, 999999};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& src = *sources[i];
    // The frame is what follows the builder's record head. Both frames fit whole, so captured and
    // wire length match.
    const std::size_t frameLen = src.size() - kRecordHeaderSize;
    EXPECT_EQ(back.heads[i].caplen, frameLen);
    EXPECT_EQ(back.heads[i].len, frameLen);
    EXPECT_EQ(back.heads[i].ts.tv_sec, seconds[i]);
    EXPECT_EQ(back.heads[i].ts.tv_usec, micros[i]);
    ASSERT_EQ(back.frames[i].size(), frameLen);
    EXPECT_EQ(std::memcmp(back.frames[i].data(), src.data() + kRecordHeaderSize, frameLen), 0);
  }

  // The skip comes after all libpcap checks, so a machine without tshark still checks the file
  // contents.
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed; the libpcap check passed";
  EXPECT_EQ(TsharkPacketCount(path), 2);
}

struct SelectionCase {
  const char* name;
  const char* rules;
  std::size_t expectedPackets;
  // Expected file size: 24 for the head plus 16 + frame length for each kept record.
  std::uintmax_t expectedSize;
};

class RecordingSelection : public CaptureFileTest,
                           public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(RecordingSelection, FileHoldsExactlyTheSelectedRecords) {
  const SelectionCase& c = GetParam();
  {
    std::ofstream out(folder.Path() / "Record.rul", std::ios::binary);
    // The inner scope closes the stream, so the rule file is fully on disk before LoadRuleFile
    // reads it.
    out << c.rules;
  }
  RecordingNotifier notifier;
  RuleSet rules(RuleKind::Recording, folder.Path(), notifier);
  ASSERT_TRUE(rules.LoadRuleFile());

  CaptureFile file = NewFile("selected.cap");
  auto writer = ArchiveWriter::Create(file, folder.Path(), SystemFreeSpace());
  ASSERT_TRUE(writer);
  // Three records: outgoing TCP of 60 bytes, outgoing UDP of 80 bytes, incoming TCP of 1514 bytes.
  const std::vector<std::vector<std::byte>> records = {
      RecordBuilder()
          .From("10.0.0.2", 1025)
          .To("10.0.0.9", 80)
          .Outgoing()
          .Tcp()
          .FrameLength(60)
          .Build(),
      RecordBuilder()
          .From("10.0.0.2", 5000)
          .To("10.0.0.53", 53)
          .Outgoing()
          .Udp()
          .FrameLength(80)
          .Build(),
      RecordBuilder().From("10.0.0.9", 80).To("10.0.0.2", 1025).Tcp().FrameLength(1514).Build(),
  };
  Record(*writer, &rules, records);
  file.Close();

  EXPECT_EQ(fs::file_size(path), c.expectedSize);
  const ReadBack back = ReadWithLibpcap(path);
  ASSERT_EQ(back.error, "");
  EXPECT_EQ(back.heads.size(), c.expectedPackets);
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed; the libpcap check passed";
  EXPECT_EQ(TsharkPacketCount(path), static_cast<int>(c.expectedPackets));
}

// Rule files use CRLF line ends. Everything keeps all three records, 24 + 76 + 96 + 1530 = 1726
// bytes. TcpOnly and AllButUdp both keep the first and third, 24 + 76 + 1530 = 1630. Nothing
// leaves only the head. Test names come from each case's name.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordingSelection,
    ::testing::Values(SelectionCase{"Nothing", "INCLUDED\r\nNONE\r\n", 0, 24},
                      SelectionCase{"Everything", "INCLUDED\r\nANY\r\n", 3,
                                    24 + (16 + 60) + (16 + 80) + (16 + 1514)},
                      SelectionCase{"TcpOnly", "INCLUDED\r\nProtocol == TCP\r\n", 2,
                                    24 + (16 + 60) + (16 + 1514)},
                      SelectionCase{"AllButUdp", "EXCLUDED\r\nProtocol == UDP\r\n", 2,
                                    24 + (16 + 60) + (16 + 1514)}),
    [](const auto& p) { return std::string(p.param.name); });

// Ten 1530-byte records make 15300 buffered bytes, under the 15520 limit, so the file still holds
// only its head. The eleventh brings the total to 16830, and the whole buffer, including that
// record, is written at once.
TEST_F(CaptureFileTest, NothingIsWrittenUntilTheBufferHoldsMoreThan15520Bytes) {
  CaptureFile file = NewFile("threshold.cap");
  auto writer = ArchiveWriter::Create(file, folder.Path(), SystemFreeSpace());
  ASSERT_TRUE(writer);
  const auto bytes = RecordBuilder().FrameLength(1514).Build();  // 1530 bytes with its head
  const CaptureRecord record = ViewOf(bytes);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(writer->Append(record), ArchiveStatus::Ok);
  EXPECT_EQ(writer->Buffered(), 15300u);
  EXPECT_EQ(fs::file_size(path), 24u);

  ASSERT_EQ(writer->Append(record), ArchiveStatus::Ok);
  EXPECT_EQ(writer->Buffered(), 0u);
  EXPECT_EQ(fs::file_size(path), 24u + 11 * 1530);

  ASSERT_EQ(writer->Append(record), ArchiveStatus::Ok);
  EXPECT_TRUE(writer->WriteRemainder());
  EXPECT_EQ(fs::file_size(path), 24u + 12 * 1530);
  // WriteRemainder on an empty buffer still reports success and adds nothing.
  EXPECT_TRUE(writer->WriteRemainder());  // nothing left: no second copy
  EXPECT_EQ(fs::file_size(path), 24u + 12 * 1530);
}

struct SpaceCase {
  const char* name;
  // What the free-space callback reports for the folder; nullopt stands for a size it could not
  // learn.
  std::optional<std::uintmax_t> freeBytes;
  ArchiveStatus at101st;
};

class FreeSpaceCheck : public CaptureFileTest, public ::testing::WithParamInterface<SpaceCase> {};

// Each oneWrite appends 11 records, and the eleventh triggers one 16830-byte write. The callback
// is not asked during the first 100 writes and is asked once, with the recording folder, just
// before the 101st. 2048000 free bytes pass and 2047999 fail, so that is the threshold; an unknown
// size is let through.
TEST_P(FreeSpaceCheck, ComesBeforeEvery101stWrite) {
  const SpaceCase& c = GetParam();
  CaptureFile file = NewFile("space.cap");
  std::vector<fs::path> asked;
  auto writer = ArchiveWriter::Create(file, folder.Path(), [&](const fs::path& where) {
    asked.push_back(where);
    return c.freeBytes;
  });
  ASSERT_TRUE(writer);
  const auto bytes = RecordBuilder().FrameLength(1514).Build();
  const CaptureRecord record = ViewOf(bytes);
  constexpr std::uintmax_t kPerWrite = 11 * 1530;
  auto oneWrite = [&] {
    ArchiveStatus status = ArchiveStatus::Ok;
    for (int i = 0; i < 11; ++i) status = writer->Append(record);
    return status;
  };

  for (int w = 1; w <= 100; ++w) ASSERT_EQ(oneWrite(), ArchiveStatus::Ok) << "write " << w;
  EXPECT_TRUE(asked.empty());
  // 24 + 100 × 16830 = 1683024 bytes.
  EXPECT_EQ(fs::file_size(path), 24 + 100 * kPerWrite);

  EXPECT_EQ(oneWrite(), c.at101st);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], folder.Path());
  // The buffer is emptied either way: written when the check passes, discarded when it fails.
  EXPECT_EQ(writer->Buffered(), 0u);
  if (c.at101st == ArchiveStatus::NoSpace) {
    EXPECT_EQ(fs::file_size(path), 24 + 100 * kPerWrite);  // the refused buffer is dropped
    const Message m = ArchiveFailureMessage(c.at101st);
    EXPECT_EQ(m.text, "There is no available space in the recorded file folder!");
    EXPECT_EQ(m.caption, "Information");
    EXPECT_EQ(m.icon, MessageIcon::Warning);
    return;
  }
  EXPECT_EQ(fs::file_size(path), 24 + 101 * kPerWrite);
  // The passed check starts a new count: the next one comes 101 writes later.
  for (int w = 102; w <= 201; ++w) ASSERT_EQ(oneWrite(), ArchiveStatus::Ok) << "write " << w;
  EXPECT_EQ(asked.size(), 1u);
  // The 202nd write asks again, the 101st after the check that passed.
  EXPECT_EQ(oneWrite(), ArchiveStatus::Ok);
  EXPECT_EQ(asked.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Space, FreeSpaceCheck,
                         ::testing::Values(SpaceCase{"Full", 2047999, ArchiveStatus::NoSpace},
                                           SpaceCase{"Empty", 0, ArchiveStatus::NoSpace},
                                           SpaceCase{"JustEnough", 2048000, ArchiveStatus::Ok},
                                           SpaceCase{"Unknown", std::nullopt, ArchiveStatus::Ok}),
                         [](const auto& p) { return std::string(p.param.name); });

// Writes to /dev/full fail for lack of space. No head is written, so the first write attempt is
// the one at the eleventh record.
TEST_F(CaptureFileTest, AFailedWriteIsReportedAndTheBufferDropped) {
  auto full = CaptureFile::Create("/dev/full");
  if (!full) GTEST_SKIP() << "/dev/full is not available here";
  auto writer = ArchiveWriter::Create(*full, folder.Path(), SystemFreeSpace());
  ASSERT_TRUE(writer);
  const auto bytes = RecordBuilder().FrameLength(1514).Build();
  const CaptureRecord record = ViewOf(bytes);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(writer->Append(record), ArchiveStatus::Ok);
  // The failed write still empties the buffer rather than keeping it for a retry.
  EXPECT_EQ(writer->Append(record), ArchiveStatus::WriteFailed);
  EXPECT_EQ(writer->Buffered(), 0u);

  // Appending after a failure only buffers again, so it reports Ok until the next write.
  ASSERT_EQ(writer->Append(record), ArchiveStatus::Ok);
  EXPECT_FALSE(writer->WriteRemainder());  // a flush that fails says so too

  const Message m = ArchiveFailureMessage(ArchiveStatus::WriteFailed);
  EXPECT_EQ(m.text, "Can not write data to the captured file!");
  EXPECT_EQ(m.caption, "Error");
}

// A 3000-byte frame is longer than a slot holds: libpcap sees kMaxPayloadInSlot captured bytes,
// while the wire length stays 3000.
TEST_F(CaptureFileTest, AFrameLongerThanASlotIsStoredCutWithItsWireLength) {
  CaptureFile file = NewFile("long.cap");
  auto writer = ArchiveWriter::Create(file, folder.Path(), SystemFreeSpace());
  ASSERT_TRUE(writer);
  const auto bytes = test::RawRecord(3000);
  Record(*writer, nullptr, {bytes});
  file.Close();
  const ReadBack back = ReadWithLibpcap(path);
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.heads.size(), 1u);
  EXPECT_EQ(back.heads[0].caplen, kMaxPayloadInSlot);
  EXPECT_EQ(back.heads[0].len, 3000u);
}

// The record claims a 65226-byte wire length but carries only 1514 bytes. Both lengths are kept in
// the packet head, so readers see a cut frame rather than a short one.
TEST_F(CaptureFileTest, AnOffloadedSuperFrameIsStoredCutWithItsWireLength) {
  CaptureFile file = NewFile("super.cap");
  auto writer = ArchiveWriter::Create(file, folder.Path(), SystemFreeSpace());
  ASSERT_TRUE(writer);
  const auto bytes = test::RecordBuilder()
                         .From("10.0.0.1", 1)
                         .To("10.0.0.2", 2)
                         .FrameLength(1514)
                         .WireLength(65226)
                         .Build();
  Record(*writer, nullptr, {bytes});
  file.Close();
  const ReadBack back = ReadWithLibpcap(path);
  ASSERT_EQ(back.error, "");
  ASSERT_EQ(back.heads.size(), 1u);
  EXPECT_EQ(back.heads[0].caplen, 1514u);
  EXPECT_EQ(back.heads[0].len, 65226u);
}

// OpenRecording

class OpenRecordingTest : public CaptureFileTest {
 protected:
  MemorySettingsStore settings;
  RecordingNotifier notifier;
  FixedClock clock{kNow};
  // The name RecordingFileName gives for kNow with TZ set to UTC.
  const std::string name = "2026-12-16-14-20-05.cap";
};

// With no folder setting, the folder passed in is used. The new file holds exactly the 24-byte
// head, and nothing is shown to the user.
TEST_F(OpenRecordingTest, NamesTheFileByLocalTimeInTheDataFolderByDefault) {
  EXPECT_EQ(RecordingFileName(kNow), name);
  auto recording = OpenRecording(settings, notifier, clock, folder.Path());
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->path, folder.Path() / name);
  EXPECT_EQ(recording->folder, folder.Path());
  EXPECT_TRUE(recording->file.IsOpen());
  const auto head = PcapFileHead();
  const auto bytes = FileBytes(recording->path);
  ASSERT_EQ(bytes.size(), head.size());
  EXPECT_EQ(std::memcmp(bytes.data(), head.data(), head.size()), 0);
  EXPECT_TRUE(notifier.Messages().empty());
}

TEST_F(OpenRecordingTest, UsesTheRecordedFilePathSettingAsAFolder) {
  const fs::path other = folder.Path() / "captures with space";
  fs::create_directory(other);
  // The section name is spelled as the setting is stored. The fallback folder passed below does
  // not exist, which shows the setting takes precedence over it.
  ASSERT_TRUE(settings.WriteProfileString("Genenal", "RecordedFilePath", other.string()));
  auto recording = OpenRecording(settings, notifier, clock, folder.Path() / "unused");
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->path, other / name);
  EXPECT_EQ(recording->folder, other);
  EXPECT_TRUE(fs::exists(other / name));
}

struct OverwriteCase {
  const char* name;
  MessageAnswer answer;
  bool opened;
};

class OverwriteQuestion : public OpenRecordingTest,
                          public ::testing::WithParamInterface<OverwriteCase> {};

// The old file holds the 17 bytes of "earlier recording". On Yes it is replaced by a fresh 24-byte
// head. On No it is left as it was and no recording is returned. Either way the question is asked
// exactly once.
TEST_P(OverwriteQuestion, AnExistingFileIsReplacedOnlyOnYes) {
  const OverwriteCase& c = GetParam();
  {
    std::ofstream out(folder.Path() / name, std::ios::binary);
    out << "earlier recording";
  }
  notifier.AnswerWith(c.answer);
  auto recording = OpenRecording(settings, notifier, clock, folder.Path());
  ASSERT_EQ(notifier.Messages().size(), 1u);
  const Message m = notifier.Messages()[0];
  EXPECT_EQ(m.text, "The recorded file exists! Do you want to overwrite it?");
  EXPECT_EQ(m.caption, "Warning");
  EXPECT_EQ(m.icon, MessageIcon::Warning);
  EXPECT_EQ(m.buttons, MessageButtons::YesNo);
  EXPECT_EQ(recording.has_value(), c.opened);
  EXPECT_EQ(fs::file_size(folder.Path() / name), c.opened ? 24u : 17u);
}

INSTANTIATE_TEST_SUITE_P(Answers, OverwriteQuestion,
                         ::testing::Values(OverwriteCase{"Yes", MessageAnswer::Yes, true},
                                           OverwriteCase{"No", MessageAnswer::No, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The fixed clock gives both calls the same name, so the second finds the first's file and asks;
// answering No refuses it.
TEST_F(OpenRecordingTest, TwoRecordingsInOneSecondAskBeforeTheSecond) {
  auto first = OpenRecording(settings, notifier, clock, folder.Path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(notifier.Messages().empty());
  notifier.AnswerWith(MessageAnswer::No);
  EXPECT_FALSE(OpenRecording(settings, notifier, clock, folder.Path()));
  EXPECT_EQ(notifier.Texts(),
            std::vector<std::string>{"The recorded file exists! Do you want to overwrite it?"});
}

// A missing folder is not created; opening fails with one error message.
TEST_F(OpenRecordingTest, AFolderThatCannotTakeTheFileIsReported) {
  ASSERT_TRUE(settings.WriteProfileString("Genenal", "RecordedFilePath",
                                          (folder.Path() / "missing").string()));
  EXPECT_FALSE(OpenRecording(settings, notifier, clock, folder.Path()));
  ASSERT_EQ(notifier.Messages().size(), 1u);
  EXPECT_EQ(notifier.Messages()[0].text, "Can not create the recorded file!");
  EXPECT_EQ(notifier.Messages()[0].caption, "Error");
}

// An empty folder path fails instead of creating the file relative to the working directory.
TEST_F(OpenRecordingTest, NoFolderAtAllIsReportedRatherThanUsingTheWorkingFolder) {
  EXPECT_FALSE(OpenRecording(settings, notifier, clock, fs::path()));
  EXPECT_EQ(notifier.Texts(), std::vector<std::string>{"Can not create the recorded file!"});
  EXPECT_FALSE(fs::exists(fs::current_path() / name));
}

TEST_F(OpenRecordingTest, AHeadThatCannotBeWrittenIsReported) {
  // A file size limit below the head's 24 bytes cuts its write short.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit drops to 16 bytes; the hard limit is kept so the old limit can be
  // restored.
  const rlimit small{16, old.rlim_max};
  // By default SIGXFSZ ends the process; ignoring it makes the cut-short write fail with an error
  // instead.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto recording = OpenRecording(settings, notifier, clock, folder.Path());
  // The limit and the signal handler are restored before the checks, so later file writes in this
  // process are not cut short.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(recording);
  EXPECT_EQ(notifier.Texts(),
            std::vector<std::string>{"Can not write the head of the recorded file!"});
}

// In a shared folder another user can put a link where the next recording's name is due: the
// recording is never made through it, whether it dangles or not, and nothing is asked.
TEST_F(OpenRecordingTest, ALinkAtTheRecordingsNameIsRefusedAndItsTargetLeftAlone) {
  const fs::path elsewhere = folder.Path() / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    fs::path target;
    bool targetExists;
  };
  // One link dangles, one points to an existing file, one to a folder; each must leave its target
  // as it found it.
  const Case cases[] = {
      {"dangling", elsewhere / "made-by-the-link", false},
      {"to a file", elsewhere / "someone's file", true},
      {"to a folder", elsewhere, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Targets that should exist are created on first use; the folder already exists.
    if (c.targetExists && !fs::exists(c.target)) std::ofstream(c.target) << "keep me";
    const auto before =
        fs::is_regular_file(c.target) ? FileBytes(c.target) : decltype(FileBytes(c.target)){};
    // Removes the previous case's link before placing this case's link at the recording's name.
    fs::remove(folder.Path() / name);
    fs::create_symlink(c.target, folder.Path() / name);
    RecordingNotifier asked;
    // Yes is preset so that, if the overwrite question were asked, the link would be followed; the
    // expected texts show that no question is asked.
    asked.AnswerWith(MessageAnswer::Yes);
    EXPECT_FALSE(OpenRecording(settings, asked, clock, folder.Path()));
    EXPECT_EQ(asked.Texts(), std::vector<std::string>{"Can not create the recorded file!"});
    // A dangling link's target must still be missing afterwards, so the file was not created
    // through the link.
    EXPECT_EQ(fs::exists(c.target), c.targetExists);
    if (fs::is_regular_file(c.target)) {
      EXPECT_EQ(FileBytes(c.target), before);
    }
    // The link itself is neither removed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(folder.Path() / name));
  }
}

}  // namespace
}  // namespace tw
