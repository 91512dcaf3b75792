#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "rules/RuleSet.h"
#include "support/RecordBuilder.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::RecordBuilder;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tw-rules-mt-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Two texts under which the probe record is selected, and every half-built table is one under
// which it is not: the black list matches nothing, the white list matches only with its last
// rule, and a table with either text's header over the other's slots (or a count still 0)
// selects nothing.
TEST(RuleSetConcurrencyTest, MatchersNeverSeeAHalfBuiltTable) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  std::string blackList = "EXCLUDED\r\n";
  std::string whiteList = "INCLUDED\r\n";
  for (int i = 0; i < 199; ++i) {
    blackList += "Protocol==UDP and LocalPort==" + std::to_string(2000 + i) + "\r\n";
    whiteList += "Protocol==UDP and RemotePort==" + std::to_string(3000 + i) + "\r\n";
  }
  blackList += "Protocol==UDP and LocalPort==1\r\n";
  whiteList += "Protocol==TCP and Direction==Incoming and RemotePort==1234\r\n";
  const fs::path blackPath = folder.Path() / "black.txt";
  const fs::path whitePath = folder.Path() / "white.txt";
  Write(blackPath, blackList);
  Write(whitePath, whiteList);
  const fs::path target = folder.Path() / "Display.rul";

  test::RecordingNotifier notifier;
  RuleSet set(RuleKind::Displaying, folder.Path(), notifier);
  const CaptureRecordHeader probe =
      RecordBuilder().From("10.0.0.5", 1234).To("192.168.1.2", 80).Tcp().Header();

  std::atomic<bool> stop{false};
  std::atomic<long> matches{0};
  std::atomic<long> misses{0};
  std::thread matcher([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (set.MatchRecord(probe))
        ++matches;
      else
        ++misses;
    }
  });

  constexpr int kLoads = 2000;
  int failedLoads = 0;
  for (int i = 0; i < kLoads; ++i) {
    fs::copy_file(i % 2 ? whitePath : blackPath, target, fs::copy_options::overwrite_existing);
    if (!set.LoadRuleFile()) ++failedLoads;
  }
  stop = true;
  matcher.join();

  EXPECT_EQ(failedLoads, 0);
  EXPECT_TRUE(notifier.Messages().empty());
  EXPECT_EQ(misses.load(), 0) << "of " << matches.load() + misses.load() << " matches";
  EXPECT_GT(matches.load(), 0);
}

// While a failed load shows its message, the kind's lock is free and the matching threads
// see the fallback table that selects everything.
class LockProbingNotifier final : public Notifier {
 public:
  explicit LockProbingNotifier(const RuleSet*& set) : set_(set) {}
  MessageAnswer Show(const Message& message) override {
    text = message.text;
    std::thread other([&] {
      std::mutex* lock = RuleSetLock(set_->Kind());
      lockFree = lock->try_lock();
      if (lockFree) lock->unlock();
      selectsDuringMessage = set_->MatchRecord(RecordBuilder().EtherType(kEtherArp).Header());
    });
    other.join();
    return MessageAnswer::Ok;
  }
  std::string text;
  bool lockFree = false;
  bool selectsDuringMessage = false;

 private:
  const RuleSet*& set_;
};

TEST(RuleSetConcurrencyTest, LockIsFreeWhileTheMessageIsShown) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  for (RuleKind kind : {RuleKind::Recording, RuleKind::Displaying}) {
    const RuleSet* current = nullptr;
    LockProbingNotifier notifier(current);
    RuleSet set(kind, folder.Path(), notifier);
    current = &set;
    Write(set.RuleFilePath(), "INCLUDED\r\nProtocol==ARP\r\nProtocol=TCP\r\n");
    EXPECT_FALSE(set.LoadRuleFile());
    EXPECT_EQ(notifier.text, "There is an error in the 2th rule!");
    EXPECT_TRUE(notifier.lockFree);
    EXPECT_TRUE(notifier.selectsDuringMessage);
  }
}

}  // namespace
}  // namespace tw
