#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/CaptureDevice.h"
#include "core/CaptureRing.h"
#include "core/Event.h"
#include "platform/ReadQueue.h"
#include "rules/RuleTableImage.h"

namespace tw {

enum class ReplaySpeed {
  Max,       // as fast as the consumers take the records
  Recorded,  // keeps the gaps between the file's time stamps
};

// One of this machine's addresses, of either family, with the bytes as a packet carries them.
struct LocalAddress {
  std::uint8_t family = 0;               // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // `address` in network order, as in a record.
  [[nodiscard]] static LocalAddress V4(std::uint32_t address);
  [[nodiscard]] static LocalAddress V6(const std::array<std::uint8_t, 16>& address);
  // The usual text form ("192.168.1.5", "2001:db8::1").
  [[nodiscard]] std::string Text() const;
  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

struct ReplayOptions {
  std::string path;
  // This machine's addresses of both families; empty: inferred from the file. A family that
  // has none here gets none: its frames then follow the link evidence (below).
  std::vector<LocalAddress> localAddresses;
  ReplaySpeed speed = ReplaySpeed::Max;
  bool loop = false;  // start again at the end of the file, for ever
  // How many packets from the start of the file the survey for the local addresses reads: a
  // capture shows its host's conversations from its first packets on, and a longer survey
  // delays the first line of a large file.
  std::uint64_t surveyedPackets = 100'000;
  // One slot short of a ring: a batch of a whole ring would bring the producer index back to
  // an idle consumer's index, which reads as an empty ring, and the batch would be lost.
  std::uint32_t maxRecordsPerRead = kRingSlots - 1;
};

// Plays a libpcap or pcapng capture file through the device interface. Link types: Ethernet,
// Linux cooked (SLL and SLL2), raw IP and BSD loopback; all but Ethernet get a made-up
// Ethernet header (zero addresses, the packet's EtherType).
//
// Blocking. A file's packets cannot be dropped, but while a firewall table is set every record
// it selects has `blocked` set, in both directions, as live capture reports a dropped frame: so
// a capture file shows what the rules would have blocked.
//
// Direction. An IPv4, IPv6 or ARP packet is outgoing when its source address is local and
// incoming when only its destination is. Any other frame, and an IP or ARP packet with neither
// end local (a DHCP request from 0.0.0.0, say), is outgoing when the file says so (the packet
// type of a cooked capture) or when its Ethernet source is a local MAC (a source MAC of packets
// from a local address), else incoming. When no local addresses are given they are inferred,
// for each family on its own, from the file's first packets (`surveyedPackets`), on the replay
// thread before it plays:
//  - a cooked capture records the capturing host's own packet types: the local addresses are
//    the sources of the IP packets it marks outgoing;
//  - otherwise the local address is the one that exchanged packets with the most distinct
//    peers of its family (a capture is taken on one host, which is the end common to its
//    conversations; a remote end speaks only with this host); a tie goes to the address that
//    was a source first. Multicast and broadcast addresses, which no host sends from, and the
//    unspecified address are never local. A capture of several hosts needs the list given.
//
// Reads run on past DNS answers: the engine's display thread waits for its name look-ups to
// see every answer before it, so the replay need not end a read at each one.
//
// Nothing is lost to busy consumers: a read is completed only once the reader has re-queued the
// previous one and, with a ConsumersIdle hook, the consumers have taken its records (or, when the
// hook has a room test, every ring has room for the read's records: the device then fills reads
// of at most half a ring, so that it and the consumers work at once); until then the device
// keeps filling the read it has (up to `maxRecordsPerRead`) and then waits. Without the hook a
// consumer still busy when the next batch comes loses it.
class ReplayDevice final : public CaptureDevice {
 public:
  explicit ReplayDevice(ReplayOptions options);
  ~ReplayDevice() override;
  ReplayDevice(const ReplayDevice&) = delete;
  ReplayDevice& operator=(const ReplayDevice&) = delete;

  // Reads the file's header only, so that a file that cannot be played is told at once; the
  // survey for the local addresses runs on the replay thread once the capture starts.
  [[nodiscard]] bool Open() override;
  void Close() override;
  [[nodiscard]] bool SetBlockingTable(std::span<const std::byte> image) override;
  [[nodiscard]] bool StopBlocking() override;
  [[nodiscard]] bool StartCapture() override;
  [[nodiscard]] bool StopCapture() override;
  [[nodiscard]] QueueResult QueueRead(ReadRequest& request) override;
  [[nodiscard]] bool GetReadResult(ReadRequest& request, std::uint32_t& bytes) override;
  void CancelAll() override;
  [[nodiscard]] bool PacedToRingRoom() const override { return reads_.PacedByRoom(); }
  // Paced by its own clock or by the rings' room: it never needs the reader to wait.
  [[nodiscard]] bool HasHeadroom() override { return false; }

  // Set before StartCapture. The device calls it on its own thread until StopCapture returns or
  // CancelAll has been called, whichever comes first.
  void SetConsumersIdle(ConsumersIdle idle) { reads_.SetConsumersIdle(std::move(idle)); }
  // Set before StartCapture. The replay thread asks for the workers' real-time priority (so that
  // they never run dry behind it) unless told not to: a window's user-interface thread, at normal
  // priority, would wait behind a replay at full speed and the workers it keeps busy, on a
  // machine with few processors for as long as the file lasts.
  void SetRealTime(bool realTime) { realTime_.store(realTime); }
  // Set once the file has been played to its end (or to a damaged part), every record is in a
  // completed read, the reader has re-queued every one of them and, with a ConsumersIdle hook,
  // the consumers have taken them. While looping, only a damaged part ends the play and sets it.
  [[nodiscard]] Event& Finished() { return finished_; }
  // Set before StartCapture: called on the replay thread right after Finished is set, for a
  // caller that waits for other things too and should look at once.
  void SetFinishedReport(std::function<void()> report) { finishedReport_ = std::move(report); }
  // Why Open failed, or why the playing stopped before the end of the file; empty otherwise.
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] std::string FailureCause() const override { return Error(); }
  // The local addresses, as given or as the survey found them: empty until the replay thread
  // has surveyed the file (Surveyed is set then, also when the survey could not open it).
  [[nodiscard]] std::vector<LocalAddress> LocalAddresses() const;
  [[nodiscard]] Event& Surveyed() { return surveyed_; }
  // Records handed over, and packets passed over because their link header was cut short.
  [[nodiscard]] std::uint64_t Delivered() const {
    return delivered_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }

  // "10.0.0.1,2001:db8::5" to addresses of either family; false on any malformed element.
  [[nodiscard]] static bool ParseAddressList(std::string_view text, std::vector<LocalAddress>& out);

 private:
  struct Frame;
  bool Survey();
  void Run();
  bool PlayOnce(class BatchWriter& writer);
  void SetError(std::string text);
  bool SleepUntil(std::chrono::steady_clock::time_point due);

  ReplayOptions options_;
  int linkType_ = -1;
  bool opened_ = false;
  // Written by the survey on the replay thread before it plays; read by it while it plays.
  std::vector<std::uint32_t> locals4_;  // network order
  std::vector<std::array<std::uint8_t, 16>> locals6_;
  std::unordered_set<std::uint64_t> localMacs_;
  mutable std::mutex localsMutex_;
  std::vector<LocalAddress> locals_;  // for LocalAddresses, under localsMutex_
  Event surveyed_;

  ReadQueue reads_;
  Event finished_;
  std::function<void()> finishedReport_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> realTime_{true};
  std::mutex sleepMutex_;
  std::condition_variable sleepCv_;

  // The firewall table while blocking; the replay thread takes a reference once per packet.
  mutable std::mutex blockingMutex_;
  std::shared_ptr<const RuleTableImage> blocking_;
  std::atomic<bool> blockingOn_{false};

  mutable std::mutex errorMutex_;
  std::string error_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace tw
