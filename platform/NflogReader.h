#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/BlockingBackend.h"

struct nflog_handle;
struct nflog_g_handle;
struct nflog_data;
struct nfgenmsg;

namespace tw {

// Reads the frames an nftables "log group" statement copies to user space (NFLOG). Used for
// outgoing frames that the egress chain drops, which no capture socket ever sees.
class NflogReader {
 public:
  // Binds the group; nothing, with the reason in `error`, when that fails (for example when
  // another program already listens on the group).
  [[nodiscard]] static std::unique_ptr<NflogReader> Open(std::uint16_t group, std::string& error);
  ~NflogReader();
  NflogReader(const NflogReader&) = delete;
  NflogReader& operator=(const NflogReader&) = delete;

  [[nodiscard]] int Fd() const { return fd_; }
  // Hands every waiting frame to `sink` without blocking.
  void Drain(const std::function<void(const DroppedFrame&)>& sink);
  // Messages the kernel could not queue because this reader fell behind.
  [[nodiscard]] std::uint64_t Overruns() const { return overruns_; }

 private:
  NflogReader() = default;
  // Whether the interface is an Ethernet link (cached: interface kinds do not change).
  [[nodiscard]] bool IsEthernet(std::uint32_t ifindex);
  static int OnPacket(nflog_g_handle* group, nfgenmsg* message, nflog_data* data, void* self);

  nflog_handle* handle_ = nullptr;
  nflog_g_handle* group_ = nullptr;
  int fd_ = -1;
  std::uint64_t overruns_ = 0;
  std::unordered_map<std::uint32_t, bool> linkIsEthernet_;
  std::vector<std::byte> frame_;
  std::vector<char> buffer_;
  const std::function<void(const DroppedFrame&)>* sink_ = nullptr;
};

}  // namespace tw
