#include "capture/CAquisitionThread.h"

#include <algorithm>
#include <new>
#include <span>
#include <system_error>

#include "display/DnsAnswerParser.h"

namespace tw {

struct CAquisitionThread::Core {
  std::array<ReadSlot, kReadSlotCount> slots;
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
  void Distribute(std::span<const std::byte> batch);
  [[nodiscard]] bool Accepts(const Flag& feed) const;
  [[nodiscard]] bool Takes(Consumer which, const Flag& feed, std::uint32_t records) const;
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

bool CAquisitionThread::Core::Takes(Consumer which, const Flag& feed, std::uint32_t records) const {
  if (paced) return true;
  if (wiring.room) return wiring.room(which, records);
  return feed.load() != 0;
}

void CAquisitionThread::Core::Distribute(std::span<const std::byte> batch) {
  if (batch.empty()) return;
  CaptureChannels& ch = *wiring.channels;
  std::uint32_t records = 0;
  for (RecordSplitter splitter(batch); !splitter.Next().empty();) ++records;
  const auto give = [&](Consumer which, const Flag& feed, std::atomic<std::uint64_t>& passedOver,
                        bool& given, auto append) {
    if (!Takes(which, feed, records)) {
      passedOver.fetch_add(records, std::memory_order_relaxed);
      return;
    }
    append();
    given = true;
  };
  give(Consumer::Display, ch.displayFeed, ch.displayPassedOver, givenDisplay, [&] {
    ch.displayHandedOver.fetch_add(ch.displayRing.AppendBatch(batch), std::memory_order_relaxed);
  });
  // The helper looks past the header of DNS answers only.
  give(Consumer::Helper, ch.helperFeed, ch.helperPassedOver, givenHelper,
       [&] { ch.helperRing.AppendBatch(batch, &MayCarryDnsAnswer); });
  if (ch.archiveRunning.load() != 0)
    give(Consumer::Archive, ch.archiveFeed, ch.archivePassedOver, givenArchive,
         [&] { ch.archiveRing.AppendBatch(batch); });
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
