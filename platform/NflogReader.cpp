/*
 * Turns the frames the kernel copies to an NFLOG group into DroppedFrame records for a caller's
 * sink. Open binds the group, asks for packet copies and makes the socket non-blocking. Drain
 * reads every waiting datagram and hands it to libnetfilter_log, which calls OnPacket for each
 * logged packet. Drain points sink_ at the caller's function only for the length of its loop.
 * Interface kinds are looked up once per index and cached.
 */
#include "platform/NflogReader.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

#include "core/CaptureRecord.h"

namespace tw {

std::unique_ptr<NflogReader> NflogReader::Open(std::uint16_t group, std::string& error) {
  // On any failure the reader is dropped, and its destructor undoes whatever was already bound or
  // opened.
  std::unique_ptr<NflogReader> reader(new NflogReader());
  reader->handle_ = nflog_open();
  if (reader->handle_ == nullptr) {
    error = std::string("NFLOG unavailable: ") + strerror(errno);
    return nullptr;
  }
  reader->group_ = nflog_bind_group(reader->handle_, group);
  if (reader->group_ == nullptr) {
    error = "NFLOG group " + std::to_string(group) + " unavailable: " + strerror(errno);
    return nullptr;
  }
  // The kernel batches log messages; flush after 100 ms so a dropped frame is reported about as
  // soon as a captured one would be.
  if (nflog_set_mode(reader->group_, NFULNL_COPY_PACKET, 0xFFFF) < 0 ||
      nflog_set_timeout(reader->group_, 10) < 0 ||
      nflog_callback_register(reader->group_, &NflogReader::OnPacket, reader.get()) < 0) {
    error = std::string("NFLOG setup failed: ") + strerror(errno);
    return nullptr;
  }
  reader->fd_ = nflog_fd(reader->handle_);
  // Non-blocking, so a read on this descriptor returns instead of waiting once the queue is empty.
  const int flags = fcntl(reader->fd_, F_GETFL);
  if (flags < 0 || fcntl(reader->fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = std::string("NFLOG setup failed: ") + strerror(errno);
    return nullptr;
  }
  reader->buffer_.resize(1u << 16);
  // Reserved once, so OnPacket's clear and insert need no new allocation for frames up to
  // kMaxEthernetFrame.
  reader->frame_.reserve(kMaxEthernetFrame);
  return reader;
}

bool NflogReader::IsEthernet(std::uint32_t ifindex) {
  if (const auto it = linkIsEthernet_.find(ifindex); it != linkIsEthernet_.end()) return it->second;
  // Any failed step (socket, name lookup, ioctl) caches false, so an index that has gone reads as
  // non-Ethernet from then on.
  bool ethernet = false;
  ifreq request{};
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && if_indextoname(ifindex, request.ifr_name) != nullptr &&
      ioctl(s, SIOCGIFHWADDR, &request) == 0)
    ethernet = request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  if (s >= 0) close(s);
  linkIsEthernet_.emplace(ifindex, ethernet);
  return ethernet;
}

NflogReader::~NflogReader() {
  if (group_ != nullptr) nflog_unbind_group(group_);
  if (handle_ != nullptr) nflog_close(handle_);
}

void NflogReader::Drain(const std::function<void(const DroppedFrame&)>& sink) {
  // OnPacket reports nothing while sink_ is null, so it is set only for the loop.
  sink_ = &sink;
  for (;;) {
    const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the socket overflowed; what was lost is gone, carry on
        ++overruns_;
        continue;
      }
      // EAGAIN, meaning the queue is empty, or any other error ends the drain.
      break;
    }
    if (n == 0) break;
    // Calls OnPacket once for each logged packet in the datagram.
    nflog_handle_packet(handle_, buffer_.data(), static_cast<int>(n));
  }
  sink_ = nullptr;
}

int NflogReader::OnPacket(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* self) {
  auto* reader = static_cast<NflogReader*>(self);
  if (reader->sink_ == nullptr) return 0;
  char* payload = nullptr;
  const int payloadLen = nflog_get_payload(data, &payload);
  if (payloadLen <= 0 || payload == nullptr) return 0;

  DroppedFrame dropped;
  timeval tv{};
  // A missing or zero timestamp becomes the current wall-clock time; for example, 1,234,567 ns
  // becomes 1,234 µs.
  if (nflog_get_timestamp(data, &tv) != 0 || tv.tv_sec == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tv.tv_sec = now.tv_sec;
    tv.tv_usec = now.tv_nsec / 1000;
  }
  dropped.timeSec = static_cast<std::uint32_t>(tv.tv_sec);
  dropped.timeUsec = static_cast<std::uint32_t>(tv.tv_usec);

  // At the netdev egress hook the payload is the frame as the interface sends it: with its
  // Ethernet header on an Ethernet link, from the network header on others (tun, raw IP).
  const nfulnl_msg_packet_hdr* ph = nflog_get_msg_packet_hdr(data);
  reader->frame_.clear();
  dropped.startsWithEthernet = reader->IsEthernet(nflog_get_outdev(data));
  if (!dropped.startsWithEthernet)
    dropped.etherType = ph != nullptr ? NetToHost16(ph->hw_protocol) : 0;
  // frame_ was just cleared, so room is kMaxEthernetFrame and a longer payload is cut to it.
  const std::size_t room = kMaxEthernetFrame - reader->frame_.size();
  const auto* p = reinterpret_cast<const std::byte*>(payload);
  reader->frame_.insert(reader->frame_.end(), p,
                        p + std::min<std::size_t>(room, static_cast<std::size_t>(payloadLen)));
  // Copied out, so frame_ can be reused for the next packet.
  dropped.bytes = reader->frame_;
  (*reader->sink_)(dropped);
  return 0;
}

}  // namespace tw
