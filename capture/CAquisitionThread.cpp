#include "capture/CAquisitionThread.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <span>
#include <system_error>

#include "display/DnsAnswerParser.h"

namespace tw {

struct CAquisitionThread::Core {
  std::array<ReadSlot, kReadSlotCount> slots;
  // The batch being handed over, cut into its records once for all three rings.
  SplitBatch split;
  Wiring wiring;
  bool paced = false;  // the device hands batches over only when every ring has room
  // Consumers given records since they were last signalled, busy ones among them.
  bool givenDisplay = false;
  bool givenHelper = false;
  bool givenArchive = false;

  void Run();
  void Acquire();
  [[nodiscard]] QueueResult Issue(ReadSlot& slot);
  [[nodiscard]] bool QueueAll();
  // Consumers a live batch waits for, indexed by Consumer.
  using Waiting = std::array<bool, 3>;
  void Distribute(std::span<const std::byte> batch);
  void WaitForRoom(std::uint32_t records, Waiting& waiting);
  [[nodiscard]] bool Accepts(const Flag& feed) const;
  [[nodiscard]] bool Takes(Consumer which, std::uint32_t records) const;
  [[nodiscard]] bool WaitsFor(Consumer which, std::uint32_t records) const;
  [[nodiscard]] const Flag& FeedOf(Consumer which) const;
  void Give(Consumer which);
  void PassOver(Consumer which, std::uint32_t records);
  void SignalConsumers();
  void CancelAndWaitForReads(int fromSlot);
  void StopConsumers();
  void ShowError(const char* text) { wiring.notifier->Error(text); }
};

void CAquisitionThread::Core::Run() {
  NameThisThread("tw-acquisition");
  if (!wiring.device || !wiring.channels || !wiring.frame || !wiring.notifier || !wiring.settings)
    return;
  if (Read(*wiring.settings, kShowWizard) != 0) wiring.frame->PostShowWizard();
  paced = wiring.device->PacedToRingRoom();
  wiring.channels->ringsInStep.exchange(paced ? 1 : 0);
  Acquire();
}

QueueResult CAquisitionThread::Core::Issue(ReadSlot& slot) {
  slot.request = ReadRequest{slot.buffer.get(), kReadLength, slot.completion.get()};
  slot.completion->Reset();
  const QueueResult result = wiring.device->QueueRead(slot.request);
  slot.issued = result != QueueResult::Failed;
  return result;
}

// Queues reads 0 to 5. False when the thread is to end; the consumers are stopped by then.
bool CAquisitionThread::Core::QueueAll() {
  CaptureChannels& ch = *wiring.channels;
  int immediate = 0;
  for (int i = 0; i < kReadSlotCount; ++i) {
    for (;;) {
      const QueueResult result = Issue(slots[i]);
      if (result == QueueResult::Pending) break;
      if (result == QueueResult::CompletedAtOnce) {
        if (++immediate <= kImmediateCompletionsAllowed) continue;  // data thrown away
        // Reads already pending would go on filling our buffers after the thread has ended.
        CancelAndWaitForReads(0);
        StopConsumers();
        ch.acquisitionRunning.exchange(0);
        return false;
      }
      ShowError("Read Error occurs when queue up reads!");
      if (i > 0) CancelAndWaitForReads(0);
      StopConsumers();
      ch.acquisitionRunning.exchange(0);
      return false;
    }
  }
  ch.acquisitionRunning.exchange(1);
  return true;
}

void CAquisitionThread::Core::Acquire() {
  CaptureChannels& ch = *wiring.channels;
  if (!QueueAll()) return;

  for (int awaited = 0;; awaited = (awaited + 1) % kReadSlotCount) {
    ReadSlot& slot = slots[awaited];
    const int woken = WaitAny({&ch.acquisitionStop, slot.completion.get()}, kInfinite);
    if (woken != 0 && woken != 1) {
      CancelAndWaitForReads(awaited);
      StopConsumers();
      ch.acquisitionRunning.exchange(0);
      ShowError("Read Error at errorcode = WAIT_FAILED");
      return;
    }
    if (woken == 0) {
      CancelAndWaitForReads(awaited);
      StopConsumers();
      ch.acquisitionExited.Set();
      ch.acquisitionRunning.exchange(0);
      return;
    }

    std::uint32_t bytes = 0;
    const bool fetched = wiring.device->GetReadResult(slot.request, bytes);
    slot.issued = false;
    if (!fetched) {
      CancelAndWaitForReads(awaited);
      StopConsumers();
      ShowError("Read Error at GetOverlappedResult!");
      ch.acquisitionRunning.exchange(0);
      return;
    }
    // A count beyond the buffer cannot be true; never read past what the buffer holds.
    Distribute({slot.buffer.get(), std::min(bytes, kReadLength)});

    switch (Issue(slot)) {
      case QueueResult::Pending:
        SignalConsumers();
        break;
      case QueueResult::CompletedAtOnce:
        // The records just copied are picked up at the next signal; this read's data when
        // its slot comes round again.
        break;
      case QueueResult::Failed:
        ShowError("Read Error without pending!");
        CancelAndWaitForReads(awaited);
        StopConsumers();
        ch.acquisitionRunning.exchange(0);
        return;
    }
  }
}

// A source paced to the rings' room has made sure each can hold the batch: a consumer busy
// with the last batch takes this one too, so nothing is lost to it.
bool CAquisitionThread::Core::Accepts(const Flag& feed) const {
  return paced || feed.load() != 0;
}

bool CAquisitionThread::Core::Takes(Consumer which, std::uint32_t records) const {
  if (paced) return true;
  if (wiring.room) return wiring.room(which, records);
  return FeedOf(which).load() != 0;
}

// A batch no ring can hold, however empty, is not waited for.
bool CAquisitionThread::Core::WaitsFor(Consumer which, std::uint32_t records) const {
  return !paced && records < kRingSlots && wiring.room && wiring.reading && wiring.reading(which);
}

const Flag& CAquisitionThread::Core::FeedOf(Consumer which) const {
  return *ChannelOf(wiring.channels, which).feed;
}

void CAquisitionThread::Core::Give(Consumer which) {
  CaptureChannels& ch = *wiring.channels;
  switch (which) {
    case Consumer::Display:
      ch.displayHandedOver.fetch_add(ch.displayRing.AppendRecords(split),
                                     std::memory_order_relaxed);
      givenDisplay = true;
      return;
    case Consumer::Helper:
      // The helper looks past the header of DNS answers only.
      ch.helperRing.AppendRecords(split, &MayCarryDnsAnswer);
      givenHelper = true;
      return;
    case Consumer::Archive:
      ch.archiveRing.AppendRecords(split);
      givenArchive = true;
      return;
  }
}

void CAquisitionThread::Core::PassOver(Consumer which, std::uint32_t records) {
  CaptureChannels& ch = *wiring.channels;
  std::atomic<std::uint64_t>& count = which == Consumer::Display  ? ch.displayPassedOver
                                      : which == Consumer::Helper ? ch.helperPassedOver
                                                                  : ch.archivePassedOver;
  count.fetch_add(records, std::memory_order_relaxed);
}

void CAquisitionThread::Core::Distribute(std::span<const std::byte> batch) {
  if (batch.empty()) return;
  CaptureChannels& ch = *wiring.channels;
  split.Split(batch);
  const auto records = static_cast<std::uint32_t>(split.records.size());
  Waiting waiting{};
  bool anyWaiting = false;
  for (const Consumer which : {Consumer::Display, Consumer::Helper, Consumer::Archive}) {
    if (which == Consumer::Archive && ch.archiveRunning.load() == 0) continue;
    if (Takes(which, records)) {
      Give(which);
    } else if (WaitsFor(which, records)) {
      waiting[static_cast<std::size_t>(which)] = anyWaiting = true;
    } else {
      PassOver(which, records);
    }
  }
  if (anyWaiting) WaitForRoom(records, waiting);
}

// The batch waits for the consumers in `waiting` to make room while they read, and the device,
// holding its reads back meanwhile, buffers the traffic behind it. Whoever is still without
// room when a stop comes or the source is past its mark has the batch passed over, so that a
// list slower than the traffic for long never costs the others (the recording) their records.
void CAquisitionThread::Core::WaitForRoom(std::uint32_t records, Waiting& waiting) {
  CaptureChannels& ch = *wiring.channels;
  // Whatever was handed over so far is read meanwhile.
  SignalConsumers();
  // The first look at the source is at once: past its mark, nobody is waited for at all.
  auto nextSourceLook = std::chrono::steady_clock::time_point{};
  for (;;) {
    // Reset before looking: progress made after the look ends the wait below at once.
    ch.consumerProgress.Reset();
    bool left = false;
    bool given = false;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!waiting[i]) continue;
      const auto which = static_cast<Consumer>(i);
      if (wiring.room(which, records)) {
        Give(which);
        waiting[i] = false;
        given = true;
      } else if (!wiring.reading(which)) {
        PassOver(which, records);
        waiting[i] = false;
      } else {
        left = true;
      }
    }
    if (given) SignalConsumers();
    if (!left) return;

    bool giveUp = ch.acquisitionStop.IsSet();
    const auto now = std::chrono::steady_clock::now();
    if (!giveUp && now >= nextSourceLook) {
      giveUp = !wiring.device->HasHeadroom();
      nextSourceLook = now + std::chrono::milliseconds(kSourceLookMs);
    }
    // A stop is seen at the top of the next round; a failed wait gives up at once.
    if (!giveUp &&
        WaitAny({&ch.acquisitionStop, &ch.consumerProgress}, kSourceLookMs) != kWaitFailed)
      continue;
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (waiting[i]) PassOver(static_cast<Consumer>(i), records);
    return;
  }
}

void CAquisitionThread::Core::SignalConsumers() {
  CaptureChannels& ch = *wiring.channels;
  if (Accepts(ch.helperFeed) || givenHelper) {
    ch.helperData.Set();
    YieldOnce();
  }
  if (Accepts(ch.displayFeed) || givenDisplay) {
    ch.displayData.Set();
    YieldOnce();
  }
  if (ch.archiveRunning.load() != 0 && (Accepts(ch.archiveFeed) || givenArchive)) {
    ch.archiveData.Set();
    YieldOnce();
  }
  givenDisplay = givenHelper = givenArchive = false;
}

// Cancels every read and waits until each has finished, so that no buffer is written once
// the thread has ended. A read whose wait fails is passed over.
void CAquisitionThread::Core::CancelAndWaitForReads(int fromSlot) {
  wiring.device->CancelAll();
  for (int k = 0; k < kReadSlotCount; ++k) {
    ReadSlot& slot = slots[(fromSlot + k) % kReadSlotCount];
    if (!slot.issued) continue;
    (void)slot.completion->Wait(kInfinite);
    slot.issued = false;
  }
}

void CAquisitionThread::Core::StopConsumers() {
  CaptureChannels& ch = *wiring.channels;
  const struct {
    Flag& running;
    Event& stop;
    Event& exited;
  } consumers[] = {
      {ch.archiveRunning, ch.archiveStop, ch.archiveExited},
      {ch.displayRunning, ch.displayStop, ch.displayExited},
      {ch.helperRunning, ch.helperStop, ch.helperExited},
  };
  for (const auto& c : consumers) {
    if (c.running.load() == 0) continue;
    c.stop.Set();
    YieldOnce();
    (void)c.exited.Wait(kConsumerStopWaitMs);  // one that does not answer is passed over
  }
}

std::unique_ptr<CAquisitionThread> CAquisitionThread::Create(Notifier& notifier,
                                                             const Resources& resources) {
  auto core = std::make_shared<Core>();
  try {
    core->split.Reserve(kReadLength);
  } catch (const std::bad_alloc&) {
    notifier.Show({"Insufficient memory available when allocating aquisition thread buffer!",
                   "Error", MessageIcon::Error, MessageButtons::Ok, false});
    return nullptr;
  }
  const auto failed = [&](const char* text) {
    notifier.Show({text, "Error", MessageIcon::Error, MessageButtons::Ok, false});
    return nullptr;
  };
  for (ReadSlot& slot : core->slots) {
    slot.buffer = resources.buffer
                      ? resources.buffer(kReadLength)
                      : std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[kReadLength]);
    if (!slot.buffer)
      return failed("Insufficient memory available when allocating aquisition thread buffer!");
  }
  for (ReadSlot& slot : core->slots) {
    try {
      slot.completion = resources.event ? resources.event() : std::make_unique<Event>();
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    if (!slot.completion) return failed("Can not create event object in the acquisition thread!");
  }
  return std::unique_ptr<CAquisitionThread>(new CAquisitionThread(std::move(core)));
}

CAquisitionThread::CAquisitionThread(std::shared_ptr<Core> core) : core_(std::move(core)) {}

CAquisitionThread::~CAquisitionThread() = default;

bool CAquisitionThread::CreateThread() {
  return thread_.Create([core = core_] { core->Run(); });
}

void CAquisitionThread::Wire(Wiring wiring) {
  core_->wiring = std::move(wiring);
}

void CAquisitionThread::Resume() {
  thread_.Resume();
}

bool CAquisitionThread::Join(std::uint32_t timeoutMs) {
  return thread_.Join(timeoutMs);
}

}  // namespace tw
