#include "capture/CArchiveThread.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "rules/RuleSet.h"

namespace tw {

class CArchiveThread::Core final : public RingConsumer {
 public:
  Core(Wiring wiring, std::shared_ptr<Recording> recording, std::unique_ptr<ArchiveWriter> writer)
      : RingConsumer(ChannelOf(wiring.channels, tw::Consumer::Archive)),
        w_(std::move(wiring)),
        recording_(std::move(recording)),
        writer_(std::move(writer)) {}

 protected:
  std::uint32_t FirstIndex() const override { return ProducerIndex(); }

  // The recording rules' lock is taken once for a run of records, not for each; a load of the
  // rules gets it after kHeldRecords at the latest, and at the end of every batch.
  BatchResult ProcessBatch() override {
    const BatchResult result = DrainRing();
    ReleaseRules();
    return result;
  }

  SlotAction ProcessSlot(RingSlot slot) override {
    CaptureRecord record;
    if (!CaptureRecord::View(slot, record)) return SlotAction::Next;
    if (!rulesHeld_ && w_.recordingRules->Lock() != nullptr)
      rulesHeld_ = std::unique_lock(*w_.recordingRules->Lock());
    const bool selected = w_.recordingRules->MatchRecordHeld(record);
    if (++heldFor_ >= kHeldRecords) ReleaseRules();
    if (!selected) return SlotAction::Next;
    const ArchiveStatus status = writer_->Append(record);
    if (status == ArchiveStatus::Ok) return SlotAction::Next;
    // The box waits for the user, who may load the rules meanwhile.
    ReleaseRules();
    w_.notifier->Show(ArchiveFailureMessage(status));
    return SlotAction::FailBatch;
  }

  // The recording ended by itself: what the buffer held is gone with the failed write.
  void OnBatchFailed() override { w_.frame->SendRecordingEnded(); }

  void OnExtra() override {
    CaptureChannels& ch = *Channel().owner;
    WriteRemainder();
    ch.archiveFlushed.Set();
    ch.archiveFlush.Reset();
  }

  void OnStop() override { WriteRemainder(); }

  void OnWaitFailed() override { w_.notifier->Error("Archive Error at errorcode = WAIT_FAILED"); }

 private:
  void ReleaseRules() {
    if (rulesHeld_) rulesHeld_.unlock();
    heldFor_ = 0;
  }

  // The last part of a recording is lost as surely as a full buffer when its write fails.
  void WriteRemainder() {
    if (!writer_->WriteRemainder())
      w_.notifier->Show(ArchiveFailureMessage(ArchiveStatus::WriteFailed));
  }

  Wiring w_;
  std::unique_lock<std::mutex> rulesHeld_;
  std::uint32_t heldFor_ = 0;
  // Declared before the writer, which writes to its file.
  std::shared_ptr<Recording> recording_;
  std::unique_ptr<ArchiveWriter> writer_;
};

CArchiveThread::CArchiveThread(std::shared_ptr<Recording> recording,
                               std::unique_ptr<ArchiveWriter> writer)
    : recording_(std::move(recording)), writer_(std::move(writer)) {}

std::unique_ptr<CArchiveThread> CArchiveThread::Create(std::shared_ptr<Recording> recording,
                                                       Notifier& notifier,
                                                       FreeSpaceProbe freeSpace) {
  std::unique_ptr<ArchiveWriter> writer =
      recording ? ArchiveWriter::Create(recording->file, recording->folder, std::move(freeSpace))
                : nullptr;
  if (!writer) {
    notifier.Error(kArchiveBufferFailedText);
    return nullptr;
  }
  return std::unique_ptr<CArchiveThread>(
      new CArchiveThread(std::move(recording), std::move(writer)));
}

void CArchiveThread::Wire(Wiring wiring) {
  SetConsumer(std::make_shared<Core>(std::move(wiring), recording_, std::move(writer_)));
}

}  // namespace tw
