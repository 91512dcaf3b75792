// A DNS answer to this machine is the last record of its read, so that a replay paced to its
// consumers lets the helper learn the name before the display sees the connection it names.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "CaptureFileWriter.h"
#include "DeviceReader.h"
#include "platform/ReplayDevice.h"
#include "support/RecordBuilder.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::RecordBuilder;

test::FilePacket Frame(RecordBuilder builder) {
  const std::vector<std::byte> record = builder.Build();
  return {std::vector<std::byte>(record.begin() + kRecordHeaderSize, record.end())};
}

TEST(ReplayDnsAnswerTest, AnswersToThisMachineEndTheirRead) {
  const RecordBuilder tcp = RecordBuilder().From("192.168.1.10", 40000).To("10.0.0.1", 80).Tcp();
  const RecordBuilder query =
      RecordBuilder().From("192.168.1.10", 5000).To("192.168.1.1", 53).Udp().Data("q");
  const RecordBuilder answer =
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.10", 5000).Udp().Data("a");
  // From port 53 but not to this machine, and to this machine but not from port 53.
  const RecordBuilder passing =
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.20", 5000).Udp().Data("p");
  const RecordBuilder other =
      RecordBuilder().From("192.168.1.1", 54).To("192.168.1.10", 5000).Udp().Data("o");

  test::TempDir dir;
  const std::string file = dir.File("dns.pcap");
  ASSERT_TRUE(
      test::WritePcap(file, DLT_EN10MB,
                      {Frame(tcp), Frame(query), Frame(answer), Frame(tcp), Frame(passing),
                       Frame(other), Frame(tcp), Frame(answer), Frame(answer), Frame(tcp)}));
  std::vector<LocalAddress> locals;
  ASSERT_TRUE(ReplayDevice::ParseAddressList("192.168.1.10", locals));
  ReplayDevice device(ReplayOptions{file, locals, ReplaySpeed::Max});
  ASSERT_TRUE(device.Open());
  // The consumers stay busy for a while, so that without the break the whole file would
  // gather in one read.
  const auto busyUntil = std::chrono::steady_clock::now() + 200ms;
  device.SetConsumersIdle([busyUntil] { return std::chrono::steady_clock::now() > busyUntil; });
  test::DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  ASSERT_TRUE(reader.Pump([&] { return device.Finished().IsSet(); }, 10s));
  EXPECT_EQ(reader.records.size(), 10u);
  // Where reads end: each answer (the 3rd, 8th and 9th record) is the last of its read. The
  // device may end reads elsewhere too; the other UDP records must not have forced it.
  std::vector<std::size_t> ends;
  std::size_t total = 0;
  for (std::size_t n : reader.batchSizes) ends.push_back(total += n);
  for (std::size_t end : {3u, 8u, 9u})
    EXPECT_NE(std::find(ends.begin(), ends.end(), end), ends.end()) << end;
}

TEST(ReplayDnsAnswerTest, HandedOverByRoomTheReadAfterAnAnswerWaitsUntilTheNamesAreLearned) {
  const RecordBuilder tcp = RecordBuilder().From("192.168.1.10", 40000).To("10.0.0.1", 80).Tcp();
  const RecordBuilder answer =
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.10", 5000).Udp().Data("a");
  test::TempDir dir;
  const std::string file = dir.File("dns.pcap");
  ASSERT_TRUE(test::WritePcap(file, DLT_EN10MB,
                              {Frame(tcp), Frame(answer), Frame(tcp), Frame(tcp), Frame(tcp)}));
  std::vector<LocalAddress> locals;
  ASSERT_TRUE(ReplayDevice::ParseAddressList("192.168.1.10", locals));
  // Declared before the device, whose replay thread reads them until the device is gone.
  std::atomic<bool> namesLearned{false};
  std::atomic<bool> idle{false};
  ReplayDevice device(ReplayOptions{file, locals, ReplaySpeed::Max});
  ASSERT_TRUE(device.Open());
  // Rings with room to spare and consumers that never go idle: only the names hold a read.
  ConsumerPacing pacing([&] { return idle.load(); });
  pacing.room = [](std::uint32_t records) { return records < kRingSlots / 2; };
  pacing.namesLearned = [&] { return namesLearned.load(); };
  device.SetConsumersIdle(pacing);
  ASSERT_TRUE(device.PacedToRingRoom());

  test::DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  ASSERT_TRUE(reader.Pump([&] { return reader.records.size() >= 2; }, 10s));
  EXPECT_FALSE(reader.Pump([&] { return reader.records.size() > 2; }, 200ms))
      << "records after the answer went out before its names were learned";
  namesLearned = true;
  ASSERT_TRUE(reader.Pump([&] { return reader.records.size() == 5; }, 10s));
  EXPECT_FALSE(device.Finished().IsSet()) << "finished before the consumers took everything";
  idle = true;
  ASSERT_TRUE(reader.Pump([&] { return device.Finished().IsSet(); }, 10s));
  EXPECT_EQ(reader.batchSizes, (std::vector<std::size_t>{2, 3}));
}

// Paced by room alone (the engine), the display's look-ups wait for the helper themselves:
// answers go on in the same read, so a desktop's look-ups do not cut every read short.
TEST(ReplayDnsAnswerTest, HandedOverByRoomAloneAnswersDoNotEndTheirRead) {
  const RecordBuilder tcp = RecordBuilder().From("192.168.1.10", 40000).To("10.0.0.1", 80).Tcp();
  const RecordBuilder answer =
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.10", 5000).Udp().Data("a");
  test::TempDir dir;
  const std::string file = dir.File("dns.pcap");
  ASSERT_TRUE(test::WritePcap(file, DLT_EN10MB,
                              {Frame(tcp), Frame(answer), Frame(tcp), Frame(answer), Frame(tcp)}));
  std::vector<LocalAddress> locals;
  ASSERT_TRUE(ReplayDevice::ParseAddressList("192.168.1.10", locals));
  std::atomic<bool> idle{false};
  ReplayDevice device(ReplayOptions{file, locals, ReplaySpeed::Max});
  ASSERT_TRUE(device.Open());
  ConsumerPacing pacing([&] { return idle.load(); });
  pacing.room = [](std::uint32_t records) { return records < kRingSlots / 2; };
  device.SetConsumersIdle(pacing);

  test::DeviceReader reader(device);
  ASSERT_TRUE(device.StartCapture());
  ASSERT_TRUE(reader.QueueAll());
  ASSERT_TRUE(reader.Pump([&] { return reader.records.size() == 5; }, 10s));
  idle = true;
  ASSERT_TRUE(reader.Pump([&] { return device.Finished().IsSet(); }, 10s));
  EXPECT_EQ(reader.batchSizes, (std::vector<std::size_t>{5}));
}

}  // namespace
}  // namespace tw
