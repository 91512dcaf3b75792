// libFuzzer target for the capture-file reader of the replay: the input is written as a
// capture file (libpcap or pcapng, any link type) and played to its end as fast as it is read.
// Every record handed over must be one a live device could have made.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "platform/DeviceReader.h"
#include "platform/ReplayDevice.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = tw::fuzz::ScratchFolder() / "replay.pcap";
  if (!tw::fuzz::WriteWholeFile(path, data, size)) tw::fuzz::Fail("write capture file");

  static unsigned run = 0;
  tw::ReplayOptions options;
  options.path = path.string();
  // Every other run names the local address, so both the inference and the given list play.
  if (++run % 2 == 0) options.localAddresses = {tw::LocalAddress::V4(tw::HostToNet32(0x0A000001))};
  options.maxRecordsPerRead = 64;
  tw::ReplayDevice device(options);
  if (!device.Open()) {
    Check(!device.Error().empty(), "a file that does not open says why");
    return 0;
  }
  {
    tw::test::DeviceReader reader(device, 3, 64 * 1552);
    Check(reader.QueueAll(), "reads queue on an opened replay");
    Check(device.StartCapture(), "an opened replay starts");
    using namespace std::chrono_literals;
    const bool finished = reader.Pump([&] { return device.Finished().IsSet(); }, 20s);
    Check(finished || !device.Error().empty(), "a replay ends, or says why it stopped");
    for (const tw::test::ReceivedRecord& r : reader.records) {
      Check(r.payload.size() == r.header.payloadLen, "a record holds its stated payload");
      Check(r.header.payloadLen >= 14 && r.header.payloadLen <= tw::kMaxEthernetFrame,
            "every record is an Ethernet frame of at most 1514 bytes");
      Check(r.header.blocked == 0, "nothing in a file is blocked");
      Check(r.header.direction <= 1, "a direction is incoming or outgoing");
    }
    Check(reader.failedReads == 0, "no read fails while playing");
    Check(device.Delivered() == reader.records.size(), "every record delivered was read");
    Check(device.StopCapture(), "the replay stops");
  }
  device.Close();
  return 0;
}
