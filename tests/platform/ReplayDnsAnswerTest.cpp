// DNS answers to this machine go on in the middle of a read: the engine's display thread waits
// for its look-ups to see every answer before them, so a desktop's many look-ups do not cut
// every read short.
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

TEST(ReplayDnsAnswerTest, AnswersDoNotEndTheirReadWhicheverThePacing) {
  const RecordBuilder tcp = RecordBuilder().From("192.168.1.10", 40000).To("10.0.0.1", 80).Tcp();
  const RecordBuilder query =
      RecordBuilder().From("192.168.1.10", 5000).To("192.168.1.1", 53).Udp().Data("q");
  const RecordBuilder answer =
      RecordBuilder().From("192.168.1.1", 53).To("192.168.1.10", 5000).Udp().Data("a");
  test::TempDir dir;
  const std::string file = dir.File("dns.pcap");
  ASSERT_TRUE(test::WritePcap(file, DLT_EN10MB,
                              {Frame(tcp), Frame(query), Frame(answer), Frame(tcp), Frame(answer),
                               Frame(answer), Frame(tcp)}));
  std::vector<LocalAddress> locals;
  ASSERT_TRUE(ReplayDevice::ParseAddressList("192.168.1.10", locals));
  for (const bool byRoom : {false, true}) {
    SCOPED_TRACE(byRoom ? "handed over by room" : "handed over to idle consumers");
    // Declared before the device, whose replay thread reads it until the device is gone.
    std::atomic<bool> idle{false};
    ReplayDevice device(ReplayOptions{file, locals, ReplaySpeed::Max});
    ASSERT_TRUE(device.Open());
    // Busy consumers: a read ends when full (never, for this file) or at the end of the file,
    // unless something ends it early.
    ConsumerPacing pacing([&] { return idle.load(); });
    if (byRoom) pacing.room = [](std::uint32_t records) { return records < kRingSlots / 2; };
    device.SetConsumersIdle(pacing);

    test::DeviceReader reader(device);
    ASSERT_TRUE(device.StartCapture());
    ASSERT_TRUE(reader.QueueAll());
    // Handed over by room, the records go out while the consumers are busy.
    if (byRoom) {
      ASSERT_TRUE(reader.Pump([&] { return reader.records.size() == 7; }, 10s));
    }
    idle = true;
    ASSERT_TRUE(reader.Pump([&] { return device.Finished().IsSet(); }, 10s));
    EXPECT_EQ(reader.batchSizes, (std::vector<std::size_t>{7}));
  }
}

}  // namespace
}  // namespace tw
