#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/CaptureRecord.h"
#include "display/NameCache.h"

namespace tw {

enum class InfoKind : std::uint32_t {
  DnsQuery = 0,       // UDP to remote port 53: "Query <name>"
  WhoisQuery = 1,     // TCP to remote port 43: "Look up <query line>"
  MailRecipient = 2,  // TCP to remote port 25: "Email to <first recipient>"
  HostName = 3,       // any other TCP: "Access <server name from the name cache>"
  None = 4,
};

inline constexpr std::size_t kInfoTextSize = 100;
inline constexpr std::size_t kMailBufferSize = 9600;

// Says in a few words what a conversation started by this machine is about. One lives inside
// each session (about 9.6 KB, no allocation) and sees the session's outgoing records until it
// reports that it is finished.
class InfoExtractor {
 public:
  // From the session's first record, which is an outgoing one.
  void ChooseKind(const CaptureRecord& record);

  // Runs the extraction on one outgoing record and writes the text (zero-terminated, cut to
  // text.size() - 1 characters). Returns true when finished for good, false when a later
  // record may still succeed. names may be null: no host name is then known.
  [[nodiscard]] bool Extract(const CaptureRecord& record, std::span<char> text,
                             const NameLookup* names);

  [[nodiscard]] InfoKind Kind() const { return kind_; }
  [[nodiscard]] std::uint32_t MailUsed() const { return mailUsed_; }

 private:
  [[nodiscard]] bool ExtractMailRecipient(std::span<const std::uint8_t> data, std::span<char> text,
                                          std::size_t prefixLen);

  InfoKind kind_ = InfoKind::None;
  std::uint32_t mailUsed_ = 0;
  char mailBuffer_[kMailBufferSize];  // only the first mailUsed_ bytes are ever read
};

}  // namespace tw
