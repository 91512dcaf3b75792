/*
 * Keeps a table of network interfaces in step with the kernel through an rtnetlink socket
 * subscribed to the link group. LinkTable parses raw netlink buffers into a map from index to name
 * and flags, then recomputes the followed list once per buffer. LinkFollower owns the socket: Open
 * binds it to the group and loads the table with a full RTM_GETLINK listing, and Update drains
 * waiting news without blocking. When news were lost to ENOBUFS or a truncated read, Update calls
 * Resync. Resync discards the queued news, lists every interface again into a fresh table and
 * swaps it in only when the listing was complete.
 */
#include "platform/LinkFollower.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw {
namespace {

// Each recv reads up to 64 KiB; a datagram longer than that sets MSG_TRUNC and is handled as lost
// news.
constexpr std::size_t kBufferSize = 1u << 16;
// Busy hosts (containers starting) send bursts of link news; a larger queue overflows less often.
constexpr int kReceiveBuffer = 1 << 20;

// Calls `each` with every whole message in `bytes`; stops at the first malformed one.
template <typename Each>
void ForEachMessage(std::span<const std::byte> bytes, Each&& each) {
  std::size_t offset = 0;
  // The step is clamped to the bytes left, so offset never passes the end and the unsigned
  // subtraction cannot wrap. For example, an 18-byte message in an 18-byte buffer aligns to 20,
  // but the offset advances only by 18.
  while (bytes.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    // A length shorter than the header, or longer than what remains, stops the walk; later
    // messages in the buffer are ignored.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - offset) return;
    each(header, bytes.subspan(offset, header.nlmsg_len));
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size() - offset);
  }
}

}  // namespace

// With chosen names, a link is followed by name only; with none, every link that is up and not
// loopback is followed.
LinkTable::LinkTable(std::vector<std::string> chosen) : chosen_(std::move(chosen)) {}

void LinkTable::Clear() {
  links_.clear();
  followed_.clear();
}

bool LinkTable::Apply(std::span<const std::byte> messages) {
  ForEachMessage(messages, [&](const nlmsghdr& header, std::span<const std::byte> message) {
    // A removal erases by index, while a new-link message replaces the whole entry, name and flags
    // alike.
    if (header.nlmsg_type != RTM_NEWLINK && header.nlmsg_type != RTM_DELLINK) return;
    // A message too short to hold an ifinfomsg is skipped.
    if (message.size() < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    ifinfomsg info;
    std::memcpy(&info, message.data() + NLMSG_HDRLEN, sizeof info);
    // Bridges report their ports' state as AF_BRIDGE messages on the same group; a port
    // leaving its bridge is such a removal while the interface stays.
    if (info.ifi_family != AF_UNSPEC) return;
    if (header.nlmsg_type == RTM_DELLINK) {
      links_.erase(info.ifi_index);
      return;
    }
    std::string name;
    std::size_t offset = NLMSG_LENGTH(sizeof(ifinfomsg));
    // Attributes are walked with the same clamped bounds; the name is cut at its first NUL inside
    // the payload, and a later IFLA_IFNAME overrides an earlier one.
    while (message.size() - offset >= sizeof(rtattr)) {
      rtattr attribute;
      std::memcpy(&attribute, message.data() + offset, sizeof attribute);
      if (attribute.rta_len < sizeof attribute || attribute.rta_len > message.size() - offset)
        break;
      if (attribute.rta_type == IFLA_IFNAME) {
        const auto* text = reinterpret_cast<const char*>(message.data() + offset + RTA_LENGTH(0));
        name.assign(text, strnlen(text, attribute.rta_len - RTA_LENGTH(0)));
      }
      offset += std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), message.size() - offset);
    }
    // A new-link message without a usable name leaves any existing entry for that index as it was.
    if (name.empty() || name.size() >= IFNAMSIZ) return;
    links_[info.ifi_index] = Link{std::move(name), info.ifi_flags};
  });
  // Reselect runs once per buffer, not once per message.
  return Reselect();
}

bool LinkTable::Reselect() {
  std::vector<FollowedLink> now;
  for (const auto& [index, link] : links_) {
    // Iterating the std::map yields ascending indexes, so the followed list comes out in index
    // order.
    const bool follow = chosen_.empty()
                            ? (link.flags & IFF_UP) != 0 && (link.flags & IFF_LOOPBACK) == 0
                            : std::find(chosen_.begin(), chosen_.end(), link.name) != chosen_.end();
    if (follow) now.push_back({index, link.name});
  }
  // The comparison covers index, name and order: renaming index 3 from eth0 to eth1 counts as a
  // change even though the count stays the same.
  if (now == followed_) return false;
  followed_ = std::move(now);
  return true;
}

std::vector<std::string> LinkTable::FollowedNames() const {
  std::vector<std::string> names;
  for (const FollowedLink& link : followed_) names.push_back(link.name);
  return names;
}

std::unique_ptr<LinkFollower> LinkFollower::Open(std::vector<std::string> chosen,
                                                 std::string& error) {
  std::unique_ptr<LinkFollower> follower(new LinkFollower(std::move(chosen)));
  // The socket is close-on-exec. On every failure path, the unique_ptr destroys the follower, and
  // the destructor closes fd_.
  follower->fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (follower->fd_ < 0) {
    error = std::string("opening a route netlink socket: ") + std::strerror(errno);
    return nullptr;
  }
  (void)setsockopt(follower->fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // A listing that stops answering must not hang the caller.
  const timeval wait{2, 0};
  (void)setsockopt(follower->fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Binding to the link group before the first listing means news arriving during it are queued,
  // not missed.
  address.nl_groups = RTMGRP_LINK;
  if (bind(follower->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("listening to interface changes: ") + std::strerror(errno);
    return nullptr;
  }
  follower->buffer_.resize(kBufferSize);
  if (!follower->Resync(error)) return nullptr;
  return follower;
}

LinkFollower::~LinkFollower() {
  if (fd_ >= 0) close(fd_);
}

bool LinkFollower::Update() {
  // The loop ends on EAGAIN, on any other error or on 0. ENOBUFS only marks the loss and keeps
  // reading, so the whole backlog is drained first.
  bool changed = false;
  bool lost = false;
  for (;;) {
    iovec part{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // news were lost: what the kernel has now is all that counts
        lost = true;
        continue;
      }
      break;
    }
    if (n == 0) break;
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      lost = true;
      continue;
    }
    changed |= table_.Apply(std::span(buffer_).first(static_cast<std::size_t>(n)));
  }
  if (lost) {
    const std::vector<FollowedLink> before = table_.Followed();
    std::string error;
    // If Resync fails, the table stays as the applied news left it, and changed keeps its earlier
    // value.
    if (Resync(error)) changed = table_.Followed() != before;
  }
  return changed;
}

bool LinkFollower::Resync(std::string& error) {
  // News already waiting are older than the listing asked for below.
  for (;;) {
    // The drain is non-blocking: it ends on EAGAIN, on another error or on 0, while EINTR and
    // ENOBUFS are retried.
    const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != ENOBUFS)) break;
  }
  // Up to three listings, each with a new sequence. fresh starts as a copy of table_ so it keeps
  // the chosen names, then Clear empties it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct {
      nlmsghdr header;
      ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.info.ifi_family = AF_UNSPEC;
    if (send(fd_, &request, sizeof request, 0) < 0) {
      error = std::string("listing the network interfaces: ") + std::strerror(errno);
      return false;
    }
    LinkTable fresh = table_;
    fresh.Clear();
    bool started = false, done = false, interrupted = false, failed = false;
    while (!done && !failed) {
      // This recv blocks, but the 2 s SO_RCVTIMEO set in Open bounds it; a timeout ends Resync
      // with an error and leaves table_ unchanged.
      const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      if (n <= 0) {
        error =
            std::string("listing the network interfaces: ") + std::strerror(n < 0 ? errno : EPROTO);
        return false;
      }
      ForEachMessage(std::span(buffer_).first(static_cast<std::size_t>(n)),
                     [&](const nlmsghdr& header, std::span<const std::byte> one) {
                       // Messages with another sequence are multicast news; those read before the
                       // listing's first part predate it and are dropped.
                       if (header.nlmsg_seq != sequence_) {
                         // News that came after the listing began are newer than it.
                         if (started) (void)fresh.Apply(one);
                         return;
                       }
                       started = true;
                       if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
                       // The terminating DONE or ERROR message is never applied to the table.
                       if (header.nlmsg_type == NLMSG_DONE) done = true;
                       if (header.nlmsg_type == NLMSG_ERROR) failed = true;
                       if (!done && !failed) (void)fresh.Apply(one);
                     });
    }
    if (failed) {
      error = "listing the network interfaces: refused";
      return false;
    }
    // When all three listings are interrupted, Resync fails with "kept changing" and table_ is
    // left untouched.
    if (interrupted) continue;  // interfaces changed while listed: ask again
    table_ = std::move(fresh);
    return true;
  }
  error = "listing the network interfaces: it kept changing";
  return false;
}

}  // namespace tw
