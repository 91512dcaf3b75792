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

  void Run();
  void Acquire();
  [[nodiscard]] QueueResult Issue(ReadSlot& slot);
  [[nodiscard]] bool QueueAll();
  void Distribute(std::span<const std::byte> batch);
  [[nodiscard]] bool Accepts(const Flag& feed) const;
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

void CAquisitionThread::Core::Distribute(std::span<const std::byte> batch) {
  if (batch.empty()) return;
  CaptureChannels& ch = *wiring.channels;
  // Counted once per batch, and only when some consumer is passed over.
  std::uint64_t records = 0;
  auto passOver = [&](std::atomic<std::uint64_t>& counter) {
    if (records == 0) {
      RecordSplitter splitter(batch);
      while (!splitter.Next().empty()) ++records;
    }
    counter.fetch_add(records, std::memory_order_relaxed);
  };
  if (Accepts(ch.displayFeed))
    ch.displayRing.AppendBatch(batch);
  else
    passOver(ch.displayPassedOver);
  // The helper looks past the header of DNS answers only.
  if (Accepts(ch.helperFeed))
    ch.helperRing.AppendBatch(batch, &MayCarryDnsAnswer);
  else
    passOver(ch.helperPassedOver);
  if (ch.archiveRunning.load() != 0) {
    if (Accepts(ch.archiveFeed))
      ch.archiveRing.AppendBatch(batch);
    else
      passOver(ch.archivePassedOver);
  }
}

void CAquisitionThread::Core::SignalConsumers() {
  CaptureChannels& ch = *wiring.channels;
  if (Accepts(ch.helperFeed)) {
    ch.helperData.Set();
    YieldOnce();
  }
  if (Accepts(ch.displayFeed)) {
    ch.displayData.Set();
    YieldOnce();
  }
  if (ch.archiveRunning.load() != 0 && Accepts(ch.archiveFeed)) {
    ch.archiveData.Set();
    YieldOnce();
  }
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
