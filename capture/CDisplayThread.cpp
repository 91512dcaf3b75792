#include "capture/CDisplayThread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "display/SessionTable.h"
#include "rules/RuleSet.h"

namespace tw {

namespace {

// The record at the start of a slot: its header and as much of its frame as the slot holds.
std::span<const std::byte> RecordBytes(RingSlot slot, const CaptureRecord& record) {
  return slot.first(kRecordHeaderSize + record.payload.size());
}

}  // namespace

class CDisplayThread::Core final : public RingConsumer {
 public:
  explicit Core(Wiring wiring)
      : RingConsumer(ChannelOf(wiring.channels, tw::Consumer::Display)), w_(std::move(wiring)) {}

 protected:
  BatchResult ProcessBatch() override {
    switch (static_cast<DisplayMode>(w_.shared->displayMode.load(std::memory_order_acquire))) {
      case DisplayMode::Packet:
        SetParked(false);
        packetMode_ = true;
        return DrainRing();
      case DisplayMode::Session: {
        SetParked(false);
        packetMode_ = false;
        // The limit is read again at the first new session of a batch once it is this old.
        if (std::chrono::steady_clock::now() - limitReadAt_ >= kLimitReadAge) limitRead_ = false;
        const BatchResult result = DrainRing();
        Release();
        return result;
      }
      case DisplayMode::ErrorMessage:
        break;
    }
    // Nothing is read: the records wait for a batch in one of the other two modes. A replay
    // that waits for the workers to take every record would otherwise wait here for good: no
    // batch, and so no wake-up, comes after the switch back.
    SetParked(true);
    return BatchResult::Done;
  }

  SlotAction ProcessSlot(RingSlot slot) override {
    // Where the helper must have read to before this record looks up a name.
    w_.channels->displayAt.store(read_++, std::memory_order_release);
    CaptureRecord record;
    if (!CaptureRecord::View(slot, record)) return SlotAction::Next;
    // Before the session sees the record, so that the ageing tick never finds a session
    // heard from later than the clock says.
    if (w_.captureClock) w_.captureClock->Saw(record.header.timeSec);
    if (packetMode_) {
      // A packet line is sent to the user interface, which may load the rules meanwhile:
      // nothing is held across it.
      if (!w_.displaying->MatchRecord(record)) return SlotAction::Next;
      return ListPacket(slot, record);
    }
    Hold();
    const SlotAction action =
        w_.displaying->MatchRecordHeld(record) ? UpdateSession(slot, record) : SlotAction::Next;
    if (++heldFor_ >= kHeldRecords) Release();
    return action;
  }

  void OnWaitFailed() override { w_.notifier->Error("Display Error at errorcode = WAIT_FAILED"); }

 private:
  SlotAction ListPacket(RingSlot slot, const CaptureRecord& record) {
    const std::uint64_t t = w_.clock->NowFileTime();
    if (IsClose(t, lastShown_)) {
      if (++burst_ > kBurstLength) {
        // This slot and every one up to the producer, whether or not it would pass the rules.
        const std::uint32_t passed = SkipToProducer();
        read_ += passed - 1;  // this slot was counted already
        skipped_ += passed;
        return SlotAction::EndBatch;
      }
    } else {
      if (skipped_ > 0) w_.frame->PostSkippedPackets(skipped_);
      burst_ = 0;
      skipped_ = 0;
    }
    const std::span<const std::byte> bytes = RecordBytes(slot, record);
    std::copy(bytes.begin(), bytes.end(), w_.shared->packetScratch.begin());
    w_.frame->SendListPacket();
    lastShown_ = t;
    return SlotAction::Next;
  }

  SlotAction UpdateSession(RingSlot slot, const CaptureRecord& record) {
    const std::span<const std::byte> bytes = RecordBytes(slot, record);
    std::unique_ptr<DetailUpdate> update;
    SessionTable::Made made;
    bool tell = false;
    SessionTable& table = *w_.sessions;
    if (SessionRecord* session = table.FindSession(record)) {
      table.StoreRecord(*session, bytes);
      if (session->watched != 0 && w_.shared->detailViewerOpen.load() != 0)
        update = DetailFor(*session, bytes);
    } else if (MakesSessions()) {
      // A replay picks the session to evict on the capture's clock, as the ageing tick does.
      Clock& ageing = w_.captureClock ? static_cast<Clock&>(*w_.captureClock) : *w_.clock;
      made = table.MakeSession(record, bytes, Limit(),
                               static_cast<std::uint32_t>(ageing.NowSeconds()));
      tell = made.session != nullptr && table.TellList();
    }
    if (made.session != nullptr) w_.shared->sessionsMade.fetch_add(1, std::memory_order_relaxed);
    // Nothing is told with the locks held: a box runs the window's events, whose list
    // handlers take the session lock.
    if (update || made.noMemory || tell) Release();
    if (update) w_.frame->PostDetailUpdate(std::move(update));
    if (made.noMemory)
      w_.notifier->Error(made.first ? "Unable to allocate the first traffic buffers!"
                                    : "Unable to allocate traffic buffer!");
    if (tell) w_.frame->PostSessionLines();
    return SlotAction::Next;
  }

  // The displaying rules' lock and the session lock are taken once for a run of records, not
  // for each: the user interface, which waits for them in turn, gets them back after
  // kHeldRecords at the latest, and at the end of every batch. Always in this order; nobody
  // takes the rules' lock while holding the session lock.
  void Hold() {
    if (!rulesHeld_ && w_.displaying->Lock() != nullptr)
      rulesHeld_ = std::unique_lock(*w_.displaying->Lock());
    if (!sessionsHeld_) sessionsHeld_ = std::unique_lock(w_.sessions->SessionLock());
  }
  void Release() {
    if (sessionsHeld_) sessionsHeld_.unlock();
    if (rulesHeld_) rulesHeld_.unlock();
    heldFor_ = 0;
  }

  // Under the session lock. Sessions are made in session mode while the list is neither
  // stopped nor busy; a mode switch changes the mode under the list lock and then deletes
  // every session under the session lock, so none made here outlives a switch.
  [[nodiscard]] bool MakesSessions() const {
    const DisplayShared& shared = *w_.shared;
    return static_cast<DisplayMode>(shared.displayMode.load(std::memory_order_acquire)) ==
               DisplayMode::Session &&
           shared.listingStopped.load() == 0 && shared.busy.load() == 0;
  }

  // The most sessions listed, read at most once a batch and only when kLimitReadAge old: a
  // setting read costs more than many sessions, and a batch can be a handful of records.
  int Limit() {
    if (!limitRead_) {
      limit_ = static_cast<int>(Read(*w_.settings, kMaxListedSessions));
      limitRead_ = true;
      limitReadAt_ = std::chrono::steady_clock::now();
    }
    return limit_;
  }

  // Under the session lock. The update to post for the watched session, or null when the burst
  // limit passes this one over. Each update is a copy of its own that the viewer releases, so
  // a later record never changes one the viewer has not handled yet.
  std::unique_ptr<DetailUpdate> DetailFor(const SessionRecord& session,
                                          std::span<const std::byte> bytes) {
    const std::uint64_t t = w_.clock->NowFileTime();
    if (IsClose(t, lastShown_)) {
      if (++burst_ > kBurstLength) {
        ++skipped_;
        return nullptr;
      }
    } else {
      if (skipped_ > 0) w_.frame->PostDetailSkipped(skipped_);
      burst_ = 0;
      skipped_ = 0;
    }
    auto update = std::unique_ptr<DetailUpdate>(new (std::nothrow) DetailUpdate());
    if (!update) return nullptr;
    update->bytesOut = session.bytesSent;
    update->bytesIn = session.bytesReceived;
    const std::size_t infoLength =
        strnlen(session.infoText, std::min(sizeof session.infoText, sizeof update->info - 1));
    std::memcpy(update->info, session.infoText, infoLength);
    std::memcpy(update->record, bytes.data(), std::min(bytes.size(), sizeof update->record));
    lastShown_ = t;
    return update;
  }

  Wiring w_;
  std::unique_lock<std::mutex> rulesHeld_;
  std::unique_lock<FairMutex> sessionsHeld_;
  std::uint32_t heldFor_ = 0;
  std::uint64_t read_ = 0;  // slots read or passed over since the thread started
  bool packetMode_ = false;
  static constexpr std::chrono::milliseconds kLimitReadAge{100};
  bool limitRead_ = false;
  std::chrono::steady_clock::time_point limitReadAt_;
  int limit_ = 0;
  // The burst limit, shared by both modes for the thread's whole life.
  std::uint64_t lastShown_ = 0;
  std::uint32_t burst_ = 0;
  std::uint32_t skipped_ = 0;
};

void CDisplayThread::Wire(Wiring wiring) {
  SetConsumer(std::make_shared<Core>(std::move(wiring)));
}

}  // namespace tw
