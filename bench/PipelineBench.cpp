// The whole pipeline on a capture file, against tcpdump and tshark on the same file in the same
// run, then the cost of each stage a record passes.
//
//   pipeline_bench [--capture FILE] [--sessions-only] [google benchmark flags]
//
// --sessions-only leaves out the pipeline and the whole program: the new session against
// finding one, then the stages.
//
// Without --capture it writes a 1,000,000-packet file with make_bench_capture (found beside
// this program's build tree, or given as TW_MAKE_BENCH_CAPTURE) into a temporary folder.
// The pipeline replays the file as fast as its workers take it, in session mode with the
// default displaying rules, recording every packet; it must lose nothing.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureFile.h"
#include "core/CaptureRing.h"
#include "core/DirectFrameLink.h"
#include "display/DisplayMode.h"
#include "display/DnsAnswerParser.h"
#include "display/MainList.h"
#include "display/MemoryListControl.h"
#include "display/SessionList.h"
#include "display/SessionTable.h"
#include "engine/CaptureEngine.h"
#include "platform/FramePacker.h"
#include "platform/ReplayDevice.h"
#include "rules/RuleFile.h"
#include "rules/RuleSet.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLocal = 0x0A01A8C0;  // 192.168.1.10 in network order

class PrintingNotifier final : public Notifier {
 public:
  MessageAnswer Show(const Message& m) override {
    std::fprintf(stderr, "%s: %s\n", m.caption.c_str(), m.text.c_str());
    return MessageAnswer::No;
  }
};

// Starts the file only once the recording runs.
class GatedDevice final : public CaptureDevice {
 public:
  explicit GatedDevice(CaptureDevice& inner) : inner_(inner) {}
  bool Open() override { return inner_.Open(); }
  void Close() override { inner_.Close(); }
  bool SetBlockingTable(std::span<const std::byte> i) override {
    return inner_.SetBlockingTable(i);
  }
  bool StopBlocking() override { return inner_.StopBlocking(); }
  bool StartCapture() override { return true; }
  bool StopCapture() override { return inner_.StopCapture(); }
  QueueResult QueueRead(ReadRequest& r) override { return inner_.QueueRead(r); }
  bool GetReadResult(ReadRequest& r, std::uint32_t& b) override {
    return inner_.GetReadResult(r, b);
  }
  void CancelAll() override { inner_.CancelAll(); }
  bool PacedToRingRoom() const override { return inner_.PacedToRingRoom(); }
  bool HasHeadroom() override { return inner_.HasHeadroom(); }
  bool Release() { return inner_.StartCapture(); }

 private:
  CaptureDevice& inner_;
};

std::uint64_t CountPackets(const fs::path& file) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), error);
  if (p == nullptr) return 0;
  std::uint64_t n = 0;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  while (pcap_next_ex(p, &h, &d) == 1) ++n;
  pcap_close(p);
  return n;
}

// Records from the front of the capture file, as the devices pack them.
std::vector<std::vector<std::byte>> LoadRecords(const fs::path& file, std::size_t count) {
  std::vector<std::vector<std::byte>> records;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), error);
  if (p == nullptr) return records;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  while (records.size() < count && pcap_next_ex(p, &h, &d) == 1) {
    CapturedFrame frame;
    frame.bytes = {reinterpret_cast<const std::byte*>(d), h->caplen};
    frame.timeSec = static_cast<std::uint32_t>(h->ts.tv_sec);
    frame.timeUsec = static_cast<std::uint32_t>(h->ts.tv_usec);
    std::vector<std::byte> record(kMaxRecordSize);
    const std::size_t size = PackRecord(frame, record);
    if (size == 0) continue;
    record.resize(size);
    CaptureRecordHeader header;
    std::memcpy(&header, record.data(), sizeof header);
    header.direction = header.srcAddr == kLocal ? kOutgoing : 0;
    std::memcpy(record.data(), &header, sizeof header);
    records.push_back(std::move(record));
  }
  pcap_close(p);
  return records;
}

// CPU seconds (user and system) of this process, or of its waited-for children.
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each thread of this process, by thread id, with the thread's name.
struct ThreadTimes {
  std::map<int, std::pair<std::string, double>> byTid;
};

ThreadTimes ReadThreadTimes() {
  ThreadTimes t;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream stat(task.path() / "stat");
    std::string name;
    std::string line;
    if (!std::getline(comm, name) || !std::getline(stat, line)) continue;
    // The fields after the name in parentheses; utime and stime are the 14th and 15th.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    const int tid = std::atoi(task.path().filename().c_str());
    // The process's first thread plays the user interface's part.
    if (tid == ::getpid()) name = "main (the user interface's part)";
    t.byTid[tid] = {name, (utime + stime) / tick};
  }
  return t;
}

// CPU seconds each named thread spent between two readings (threads that ended between them
// are missing: read the second before the engine shuts down).
std::map<std::string, double> ThreadCpuSince(const ThreadTimes& before, const ThreadTimes& after) {
  std::map<std::string, double> byName;
  for (const auto& [tid, entry] : after.byTid) {
    const auto it = before.byTid.find(tid);
    byName[entry.first] += entry.second - (it != before.byTid.end() ? it->second.second : 0.0);
  }
  return byName;
}

// Idle and total jiffies of all processors together, from /proc/stat.
std::pair<double, double> ProcessorJiffies() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  double idle = 0;
  double total = 0;
  double value = 0;
  for (int field = 0; field < 8 && stat >> value; ++field) {
    total += value;
    if (field == 3 || field == 4) idle += value;  // idle and iowait
  }
  return {idle, total};
}

struct PipelineResult {
  double seconds = 0;
  double cpuSeconds = 0;  // every thread of the engine and the replay
  std::map<std::string, double> threadCpu;
  double processorsBusy = 0;  // share of all processors' time spent busy during the run
  std::uint64_t delivered = 0;
  std::uint64_t recorded = 0;
  int sessions = 0;
};

std::optional<PipelineResult> RunPipeline(const fs::path& capture, const fs::path& folder) {
  std::string error;
  if (!ResetRuleFiles(folder, &error)) {
    std::fprintf(stderr, "pipeline: %s\n", error.c_str());
    return std::nullopt;
  }
  ReplayOptions options{capture.string(), {LocalAddress::V4(kLocal)}, ReplaySpeed::Max};
  // A whole ring's worth in one batch would look like an empty ring to an idle consumer.
  options.maxRecordsPerRead = kRingSlots - 1;
  ReplayDevice replay(options);
  if (!replay.Open()) {
    std::fprintf(stderr, "pipeline: %s\n", replay.Error().c_str());
    return std::nullopt;
  }
  auto device = std::make_shared<GatedDevice>(replay);
  auto link = std::make_shared<DirectFrameLink>();
  auto settings = std::make_shared<MemorySettingsStore>();
  (void)settings->WriteProfileInt(kGeneralSection, "ShowWizard", 0);
  (void)settings->WriteProfileString(kGeneralSection, "RecordedFilePath", folder.string());
  MemoryListControl list;
  EngineServices s;
  s.device = device;
  s.frame = link;
  s.notifier = std::make_shared<PrintingNotifier>();
  s.settings = settings;
  s.clock = std::make_shared<SystemClock>();
  s.list = &list;
  s.dataFolder = folder;

  PipelineResult result;
  fs::path recordedFile;
  {
    CaptureEngine engine(s);
    ForwardToEngine(link->Handlers(), engine);
    link->RunListSendsOnSender();  // as the headless mode does
    replay.SetConsumersIdle(engine.ConsumersIdle());
    if (!engine.Start()) return std::nullopt;
    engine.Record();
    if (!engine.RecordingOn()) return std::nullopt;
    recordedFile = engine.RecordingPath();
    // Records reach the archive ring only once its thread runs.
    while (!engine.RecordingTakesRecords())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto start = Clock::now();
    const double cpuStart = CpuSeconds(RUSAGE_SELF);
    const ThreadTimes threadsStart = ReadThreadTimes();
    const auto jiffiesStart = ProcessorJiffies();
    if (!device->Release()) return std::nullopt;
    // Threads that end (the replay's, the archive's) keep the times last read of them.
    ThreadTimes threadsSeen = threadsStart;
    const auto look = [&threadsSeen] {
      for (auto& [tid, entry] : ReadThreadTimes().byTid) threadsSeen.byTid[tid] = entry;
    };
    auto nextLook = Clock::now();
    while (!replay.Finished().IsSet()) {
      link->Pump(5);
      if (Clock::now() < nextLook) continue;
      look();
      nextLook = Clock::now() + std::chrono::milliseconds(50);
    }
    link->PumpAll();
    look();
    engine.Record();  // stop: the rest of the buffer goes to the file
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto jiffiesEnd = ProcessorJiffies();
    if (jiffiesEnd.second > jiffiesStart.second)
      result.processorsBusy =
          1.0 - (jiffiesEnd.first - jiffiesStart.first) / (jiffiesEnd.second - jiffiesStart.second);
    result.cpuSeconds = CpuSeconds(RUSAGE_SELF) - cpuStart;
    look();
    result.threadCpu = ThreadCpuSince(threadsStart, threadsSeen);
    result.delivered = replay.Delivered();
    (void)engine.OnTimer(kRefreshTimerId);
    result.sessions = list.RowCount();
    engine.Shutdown();
  }
  result.recorded = CountPackets(recordedFile);
  std::error_code ec;
  fs::remove(recordedFile, ec);
  return result;
}

// Wall time of a shell command; nothing when it fails.
// Also the CPU seconds it took, in `cpu`.
std::optional<double> TimeCommand(const std::string& command, double* cpu = nullptr) {
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) return std::nullopt;
  if (cpu != nullptr) *cpu = CpuSeconds(RUSAGE_CHILDREN) - cpuStart;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- per-stage costs, each on records from the front of the file ---

std::vector<std::vector<std::byte>>* gRecords = nullptr;
fs::path* gFolder = nullptr;

void ItemsPerRecord(benchmark::State& state, std::size_t perIteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * perIteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SplitAndCopy(benchmark::State& state) {
  // One read's batch: records packed back to back, split and copied into a ring.
  std::vector<std::byte> batch;
  std::size_t n = 0;
  for (const auto& r : *gRecords) {
    if (batch.size() + r.size() > 388000) break;
    batch.insert(batch.end(), r.begin(), r.end());
    ++n;
  }
  CaptureRing ring;
  for (auto _ : state) {
    ring.AppendBatch(batch);
    benchmark::DoNotOptimize(ring.ProducerIndex());
  }
  ItemsPerRecord(state, n);
}

void BM_Match(benchmark::State& state) {
  PrintingNotifier notifier;
  RuleSet displaying(RuleKind::Displaying, *gFolder, notifier);
  if (!displaying.LoadRuleFile()) state.SkipWithError("no displaying rules");
  std::vector<CaptureRecordHeader> headers;
  for (const auto& r : *gRecords) {
    CaptureRecordHeader h;
    std::memcpy(&h, r.data(), sizeof h);
    headers.push_back(h);
  }
  std::size_t passed = 0;
  for (auto _ : state)
    for (const auto& h : headers) passed += displaying.MatchRecord(h);
  benchmark::DoNotOptimize(passed);
  ItemsPerRecord(state, headers.size());
}

void BM_SessionFind(benchmark::State& state) {
  MemorySettingsStore settings;
  SessionTable table(settings, nullptr);
  std::vector<CaptureRecord> views(gRecords->size());
  for (std::size_t i = 0; i < gRecords->size(); ++i)
    (void)CaptureRecord::View((*gRecords)[i], views[i]);
  std::lock_guard lock(table.SessionLock());
  // The table as the session list leaves it: a session for each conversation seen, at most
  // the 200 lines the list keeps by default.
  for (const CaptureRecord& v : views)
    if (table.Count() < 200 && table.FindSession(v) == nullptr)
      table.Append(table.CreateSession(v));
  std::size_t found = 0;
  for (auto _ : state)
    for (const CaptureRecord& v : views) found += table.FindSession(v) != nullptr;
  benchmark::DoNotOptimize(found);
  state.counters["sessions"] = table.Count();
  ItemsPerRecord(state, views.size());
}

class CountingSink final : public NameSink {
 public:
  void RememberName(std::uint32_t, std::string_view name) override { n += name.size(); }
  void RememberName6(const Ipv6Address&, std::string_view name) override { n += name.size(); }
  std::size_t n = 0;
};

void BM_DnsParse(benchmark::State& state) {
  std::vector<CaptureRecord> answers;
  for (const auto& r : *gRecords) {
    CaptureRecord v;
    if (CaptureRecord::View(r, v) && v.header.ipProtocol == kIpUdp &&
        NetToHost16(v.header.srcPort) == 53 && v.header.direction == 0)
      answers.push_back(v);
  }
  if (answers.empty()) state.SkipWithError("no DNS answers in the file's front");
  CountingSink sink;
  for (auto _ : state)
    for (const CaptureRecord& v : answers) LearnNames(v, sink);
  benchmark::DoNotOptimize(sink.n);
  ItemsPerRecord(state, answers.size());
}

void BM_PcapAppend(benchmark::State& state) {
  const fs::path path = *gFolder / "append.cap";
  std::optional<CaptureFile> file = CaptureFile::Create(path);
  if (!file || !file->WriteHead()) {
    state.SkipWithError("cannot create the capture file");
    return;
  }
  auto writer = ArchiveWriter::Create(*file, *gFolder, SystemFreeSpace());
  std::vector<CaptureRecord> views(gRecords->size());
  for (std::size_t i = 0; i < gRecords->size(); ++i)
    (void)CaptureRecord::View((*gRecords)[i], views[i]);
  for (auto _ : state)
    for (const CaptureRecord& v : views)
      if (writer->Append(v) != ArchiveStatus::Ok) state.SkipWithError("write failed");
  (void)writer->WriteRemainder();
  ItemsPerRecord(state, views.size());
  file->Close();
  std::error_code ec;
  fs::remove(path, ec);
}

// Everything around a list of the default 200 lines: the table, its list and the flags.
struct SessionBench {
  MemoryListControl list;
  std::mutex listLock;
  std::atomic<std::uint32_t> mode{static_cast<std::uint32_t>(DisplayMode::Session)};
  Flag stopped{0};
  Flag busy{0};
  Flag scrolling{0};
  MemorySettingsStore settings;
  SystemClock clock;
  PrintingNotifier notifier;
  MainListContext context{list, listLock, mode, stopped, busy, scrolling, settings};
  SessionTable table{settings, nullptr};
  SessionList sessions{context, table, clock, notifier};
  std::vector<std::byte> record;
  std::uint16_t port = 1;

  SessionBench() {
    list.SetColumns(ModeColumns(DisplayMode::Session, 800));
    record = (*gRecords)[0];
    for (int i = 0; i < 200; ++i) NewSession();
    sessions.SyncLines();
  }
  // A record of a conversation no session has, as the display thread meets it: the look-up
  // that misses and the session made (the least recently active one goes).
  void NewSession() {
    CaptureRecordHeader h;
    std::memcpy(&h, record.data(), sizeof h);
    h.srcPort = HostToNet16(port);
    h.dstPort = HostToNet16(port);
    port = static_cast<std::uint16_t>(port == 65535 ? 1 : port + 1);
    std::memcpy(record.data(), &h, sizeof h);
    CaptureRecord view;
    (void)CaptureRecord::View(record, view);
    std::lock_guard lock(table.SessionLock());
    if (table.FindSession(view) == nullptr)
      (void)table.MakeSession(view, record, 200, static_cast<std::uint32_t>(clock.NowSeconds()));
  }
};

// The display thread's part, with the list taking the lines in batches of 64 (the window takes
// a batch every 30 ms; a batch of the last 200 lines at most, whatever came in between).
void BM_NewSession(benchmark::State& state) {
  SessionBench b;
  std::uint32_t i = 0;
  for (auto _ : state) {
    b.NewSession();
    if (++i % 64 == 0) b.sessions.SyncLines();
  }
  state.counters["lines"] = b.list.RowCount();
  ItemsPerRecord(state, 1);
}

// The cost of one new session against finding one, in the same run: ns of this thread's
// processor time each (wall time on a busy machine says more about the other processes).
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::pair<double, double> NewSessionAgainstFinding() {
  SessionBench b;
  constexpr int kSessions = 200000;
  double start = ThreadCpuNs();
  for (int i = 1; i <= kSessions; ++i) {
    b.NewSession();
    if (i % 64 == 0) b.sessions.SyncLines();
  }
  const double made = ThreadCpuNs() - start;

  std::vector<CaptureRecord> views(gRecords->size());
  for (std::size_t i = 0; i < gRecords->size(); ++i)
    (void)CaptureRecord::View((*gRecords)[i], views[i]);
  MemorySettingsStore settings;
  SessionTable table(settings, nullptr);
  std::lock_guard lock(table.SessionLock());
  for (const CaptureRecord& v : views)
    if (table.Count() < 200 && table.FindSession(v) == nullptr)
      table.Append(table.CreateSession(v));
  std::size_t found = 0;
  std::size_t looked = 0;
  start = ThreadCpuNs();
  while (looked < kSessions) {
    for (const CaptureRecord& v : views) found += table.FindSession(v) != nullptr;
    looked += views.size();
  }
  const double finding = ThreadCpuNs() - start;
  benchmark::DoNotOptimize(found);
  return {made / kSessions, finding / static_cast<double>(looked)};
}

// The program as a user runs it, process start to exit: the headless monitor replaying the file
// as fast as it takes it, recording every packet, and writing its list out. Returns the seconds
// and whether the recording holds every packet.
struct WholeRun {
  double seconds = 0;
  bool lossless = false;
};
std::optional<WholeRun> RunWholeProgram(const fs::path& capture, const fs::path& folder,
                                        std::uint64_t packets) {
  const fs::path home = folder / "home";
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home / "config", ec);
  const fs::path err = folder / "whole.err";
  const std::string command = "env HOME='" + home.string() + "' TARNWATCH_HOME='" + home.string() +
                              "' XDG_CONFIG_HOME='" + (home / "config").string() + "' '" +
                              TW_TARNWATCH_EXE + "' --headless --replay '" + capture.string() +
                              "' --speed max --record --export '" +
                              (folder / "whole.txt").string() + "' 2>'" + err.string() + "'";
  const std::optional<double> seconds = TimeCommand(command);
  if (!seconds) return std::nullopt;
  WholeRun run{*seconds, false};
  std::ifstream in(err);
  const std::string marker = "tarnwatch: recorded to ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(marker, 0) == 0) {
      const fs::path recorded = line.substr(marker.size());
      run.lossless = CountPackets(recorded) == packets;
      fs::remove(recorded, ec);
    }
  }
  return run;
}

// Best of three of the whole program and of tcpdump -r -w, taken in turns.
void CompareWholeProgram(const char* label, const fs::path& capture, const fs::path& folder) {
  const std::uint64_t packets = CountPackets(capture);
  (void)CountPackets(capture);
  std::optional<WholeRun> best;
  std::optional<double> tcpdump;
  bool lossless = true;
  for (int round = 0; round < 3; ++round) {
    const std::optional<WholeRun> ours = RunWholeProgram(capture, folder, packets);
    if (ours) {
      lossless = lossless && ours->lossless;
      if (!best || ours->seconds < best->seconds) best = ours;
    }
    const std::optional<double> theirs =
        TimeCommand("tcpdump -r '" + capture.string() + "' -w '" +
                    (folder / "tcpdump.pcap").string() + "' 2>/dev/null");
    if (theirs && (!tcpdump || *theirs < *tcpdump)) tcpdump = theirs;
  }
  std::error_code ec;
  fs::remove(folder / "tcpdump.pcap", ec);
  if (!best) {
    std::printf("@row|whole program, %s|failed|tcpdump -r FILE -w OUT|-|-\n", label);
    return;
  }
  std::printf("whole program on %s: %.2f s (%s), tcpdump -r -w %.2f s\n", label, best->seconds,
              lossless ? "lossless" : "LOST", tcpdump.value_or(0));
  if (tcpdump)
    std::printf("@row|whole program, %s, %s|%.2f s|tcpdump -r FILE -w OUT|%.2f s|%.2f\n", label,
                lossless ? "lossless" : "LOST", best->seconds, *tcpdump, *tcpdump / best->seconds);
}

BENCHMARK(BM_SplitAndCopy);
BENCHMARK(BM_Match);
BENCHMARK(BM_SessionFind);
BENCHMARK(BM_DnsParse);
BENCHMARK(BM_PcapAppend);
BENCHMARK(BM_NewSession);

// The pipeline against tcpdump and tshark, then the whole program on this file and on a
// desktop's mix.
void ComparePipeline(const fs::path& capture, const fs::path& folder, std::uint64_t packets,
                     bool runTshark) {
  // Warm the page cache so every reader starts alike.
  (void)CountPackets(capture);
  const std::optional<PipelineResult> pipeline = RunPipeline(capture, folder);
  std::string quoted = "'";
  quoted.append(capture.string()).append("'");
  double tcpdumpCpu = 0;
  const std::optional<double> tcpdump = TimeCommand(
      "tcpdump -r " + quoted + " -w '" + (folder / "tcpdump.pcap").string() + "' 2>/dev/null",
      &tcpdumpCpu);
  const std::optional<double> tshark =
      runTshark ? TimeCommand("tshark -r " + quoted + " -q -z conv,tcp >/dev/null 2>&1")
                : std::nullopt;
  std::error_code ec;
  fs::remove(folder / "tcpdump.pcap", ec);

  const double n = static_cast<double>(packets);
  if (!pipeline) {
    std::printf("pipeline: failed\n");
  } else {
    std::printf(
        "pipeline (session mode, default displaying rules, recording all): %.3f s, %.0f "
        "records/s; delivered %llu, recorded %llu of %llu (%s), %d session lines\n",
        pipeline->seconds, n / pipeline->seconds,
        static_cast<unsigned long long>(pipeline->delivered),
        static_cast<unsigned long long>(pipeline->recorded),
        static_cast<unsigned long long>(packets),
        pipeline->delivered == packets && pipeline->recorded == packets ? "lossless" : "LOST",
        pipeline->sessions);
  }
  auto peer = [&](const char* name, const std::optional<double>& seconds) {
    if (!seconds) {
      std::printf("%s: not run (missing or failed)\n", name);
      return;
    }
    std::printf("%s: %.3f s, %.0f packets/s", name, *seconds, n / *seconds);
    if (pipeline) std::printf("; pipeline / %s = %.2f", name, *seconds / pipeline->seconds);
    std::printf("\n");
  };
  peer("tcpdump -r -w", tcpdump);
  if (pipeline && tcpdump)
    std::printf("CPU time: pipeline %.3f s (on %u processors), tcpdump -r -w %.3f s\n",
                pipeline->cpuSeconds, std::thread::hardware_concurrency(), tcpdumpCpu);
  if (pipeline) {
    std::printf("CPU time by thread:");
    for (const auto& [name, seconds] : pipeline->threadCpu)
      std::printf(" %s %.2f s;", name.c_str(), seconds);
    std::printf(" processors busy %.0f%% of the run\n", 100 * pipeline->processorsBusy);
  }
  peer("tshark -q -z conv,tcp", tshark);
  // One line per peer for bench/run-all.sh's table: what, ours, peer, theirs, times better.
  auto row = [&](const char* name, const std::optional<double>& seconds) {
    if (!pipeline || !seconds) return;
    std::printf(
        "@row|pipeline, %.0f-packet file, recording all|%.0f packets/s|%s|%.0f "
        "packets/s|%.2f\n",
        n, n / pipeline->seconds, name, n / *seconds, *seconds / pipeline->seconds);
  };
  row("tcpdump -r FILE -w OUT", tcpdump);
  if (pipeline && tcpdump && pipeline->cpuSeconds > 0)
    std::printf(
        "@row|pipeline, CPU time of all its threads|%.2f s|tcpdump -r FILE -w OUT|%.2f "
        "s|%.2f\n",
        pipeline->cpuSeconds, tcpdumpCpu, tcpdumpCpu / pipeline->cpuSeconds);
  row("tshark -r FILE -q -z conv,tcp", tshark);
  std::fflush(stdout);

  // The whole program on this file and on a desktop's mix of mostly new conversations.
  CompareWholeProgram("benchmark file", capture, folder);
  {
    const char* maker = std::getenv("TW_MAKE_BENCH_CAPTURE");
    const std::string tool = maker != nullptr ? maker : TW_MAKE_BENCH_CAPTURE;
    const fs::path mix = folder / "desktop.pcap";
    if (std::system(("'" + tool + "' '" + mix.string() + "' --desktop >/dev/null").c_str()) == 0)
      CompareWholeProgram("desktop mix", mix, folder);
    fs::remove(mix, ec);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path capture;
  bool runTshark = true;
  bool sessionsOnly = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--capture") == 0 && i + 1 < argc)
      capture = argv[++i];
    else if (std::strcmp(argv[i], "--no-tshark") == 0)
      runTshark = false;
    else if (std::strcmp(argv[i], "--sessions-only") == 0)
      sessionsOnly = true;
    else
      rest.push_back(argv[i]);
  }
  char pattern[] = "/tmp/tw-pipeline-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path folder = pattern;
  if (capture.empty()) {
    const char* maker = std::getenv("TW_MAKE_BENCH_CAPTURE");
    const std::string tool = maker != nullptr ? maker : TW_MAKE_BENCH_CAPTURE;
    capture = folder / "bench.pcap";
    if (std::system(("'" + tool + "' '" + capture.string() + "' >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "pipeline_bench: cannot write the capture with %s\n", tool.c_str());
      return 1;
    }
  }
  const std::uint64_t packets = CountPackets(capture);
  std::printf("capture: %s, %llu packets, %.0f MB\n", capture.c_str(),
              static_cast<unsigned long long>(packets),
              static_cast<double>(fs::file_size(capture)) / 1e6);

  std::error_code ec;
  if (!sessionsOnly) ComparePipeline(capture, folder, packets, runTshark);

  std::vector<std::vector<std::byte>> records = LoadRecords(capture, 20000);
  gRecords = &records;
  {
    const auto [made, found] = NewSessionAgainstFinding();
    std::printf("a new session %.0f ns, finding one %.0f ns\n", made, found);
    std::printf(
        "@row|new session (display thread, lines in batches), CPU|%.0f ns|finding a session|%.0f "
        "ns|%.2f\n",
        made, found, found / made);
    std::fflush(stdout);
  }
  gFolder = &folder;
  if (!ResetRuleFiles(folder)) return 1;
  int benchArgc = static_cast<int>(rest.size());
  benchmark::Initialize(&benchArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder, ec);
  return 0;
}
