#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rules/RuleTableImage.h"

namespace tw {

// The capture helper ("tarnwatch-capture") alone holds CAP_NET_RAW and CAP_NET_ADMIN. The
// monitor starts it with one end of a SOCK_SEQPACKET socket pair as descriptor 3 and asks it
// for capture and blocking in fixed-size requests; the helper answers with replies and, while
// capturing, notes of filled batches in a shared ring that only it can write.
inline constexpr const char* kCaptureHelperName = "tarnwatch-capture";
inline constexpr int kCaptureHelperFd = 3;
// Who may run the helper: `install a` gives it this group and mode 0750.
inline constexpr const char* kCaptureGroup = "tarnwatch";

inline constexpr std::uint32_t kHelperMagic = 0x31435754;  // "TWC1"
inline constexpr std::size_t kHelperMaxInterfaces = 32;
inline constexpr std::size_t kHelperNameField = 16;  // IFNAMSIZ, the terminating zero included
// The ring: a few batches, each as long as the acquisition thread's read buffer.
inline constexpr std::uint32_t kHelperSlotCount = 4;
inline constexpr std::uint32_t kHelperSlotBytes = 388000;
inline constexpr std::size_t kHelperRingBytes = std::size_t{kHelperSlotCount} * kHelperSlotBytes;
inline constexpr std::size_t kHelperMaxText = 4096;

enum class HelperOp : std::uint32_t {
  Open = 1,      // the capture socket on these interfaces, and the ring (its descriptor)
  StartCapture,  // frames flow into the ring
  StopCapture,   // answered once every filled batch has been noted
  SetBlocking,   // this compiled rule table, in the kernel, on the captured interfaces
  StopBlocking,  // the table removed
  Release,       // the monitor is done with a batch; never answered unless refused
  LossReport,    // what was lost, one line each
  Headroom,      // answered done while the capture ring is below its high-water mark
};

struct HelperRequestHeader {
  std::uint32_t magic;
  std::uint32_t op;
  std::uint32_t sequence;
  std::uint32_t reserved;  // 0
};
struct HelperOpenRequest {
  HelperRequestHeader header;
  std::uint32_t interfaceCount;  // 0: every interface that is up, loopback excluded
  std::uint32_t reserved;        // 0
  char names[kHelperMaxInterfaces][kHelperNameField];  // zero-filled after each name
};
struct HelperBlockingRequest {
  HelperRequestHeader header;
  RuleTableImage table;
};
struct HelperReleaseRequest {
  HelperRequestHeader header;
  std::uint32_t slot;
  std::uint32_t batch;  // the number the helper gave the batch in that slot
};
static_assert(sizeof(HelperRequestHeader) == 16);
static_assert(sizeof(HelperOpenRequest) == 24 + kHelperMaxInterfaces * kHelperNameField);
static_assert(sizeof(HelperBlockingRequest) == 16 + sizeof(RuleTableImage));
static_assert(sizeof(HelperReleaseRequest) == 24);
inline constexpr std::size_t kHelperMaxRequest = sizeof(HelperBlockingRequest);

// A request that passed every check.
struct HelperRequest {
  HelperOp op = HelperOp::Open;
  std::uint32_t sequence = 0;
  std::vector<std::string> interfaces;    // Open
  std::unique_ptr<RuleTableImage> table;  // SetBlocking
  std::uint32_t slot = 0;                 // Release
  std::uint32_t batch = 0;                // Release
};

// Checks a request field by field: its size is exactly its operation's, the magic and the
// reserved fields are right, interface names are safe (IsSafeInterfaceName's rule), zero-filled
// and not repeated, the rule table has the compiler's shape. Nothing, with `why`, otherwise.
[[nodiscard]] std::optional<HelperRequest> DecodeHelperRequest(std::span<const std::byte> message,
                                                               std::string& why);

// True for a table as the rule compiler writes it: a known selector, mode 0 or 1, reserved
// bytes zero, at most 500 rules, each with a known protocol and direction and flag bytes of 0
// or 1, and every slot after the count zero.
[[nodiscard]] bool HasCompiledShape(const RuleTableImage& table);

// The monitor's side. Empty when the interfaces cannot be put in a request (too many, a name
// that is not safe or too long).
[[nodiscard]] std::vector<std::byte> EncodeOpenRequest(std::uint32_t sequence,
                                                       const std::vector<std::string>& interfaces);
[[nodiscard]] std::vector<std::byte> EncodeBlockingRequest(std::uint32_t sequence,
                                                           const RuleTableImage& table);
[[nodiscard]] std::vector<std::byte> EncodeReleaseRequest(std::uint32_t sequence,
                                                          std::uint32_t slot, std::uint32_t batch);
// StartCapture, StopCapture, StopBlocking, LossReport and Headroom: a header alone.
[[nodiscard]] std::vector<std::byte> EncodeBareRequest(HelperOp op, std::uint32_t sequence);

// What the helper sends: a reply to a request (its sequence, ok, a text: the reason of a
// failure, what blocking does not cover, the loss lines) or the note of a filled batch.
enum class HelperMessageKind : std::uint32_t { Reply = 1, Batch = 2 };
struct HelperMessageHeader {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint32_t sequence;  // Reply: the request's; Batch: the batch's number
  std::uint32_t value;     // Reply: 1 done, 0 failed or refused; Batch: the slot
  std::uint32_t bytes;     // Batch: the records' bytes at the start of the slot
  std::uint32_t textLength;
};
static_assert(sizeof(HelperMessageHeader) == 24);
inline constexpr std::size_t kHelperMaxMessage = sizeof(HelperMessageHeader) + kHelperMaxText;

struct HelperMessage {
  HelperMessageKind kind = HelperMessageKind::Reply;
  std::uint32_t sequence = 0;
  std::uint32_t value = 0;
  std::uint32_t bytes = 0;
  std::string text;
};

[[nodiscard]] std::vector<std::byte> EncodeHelperReply(std::uint32_t sequence, bool ok,
                                                       const std::string& text);
[[nodiscard]] std::vector<std::byte> EncodeBatchNote(std::uint32_t batch, std::uint32_t slot,
                                                     std::uint32_t bytes);
// The monitor checks the helper's messages too: a slot and length inside the ring.
[[nodiscard]] std::optional<HelperMessage> DecodeHelperMessage(std::span<const std::byte> message);

}  // namespace tw
