#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tw {

// An interface being followed: its kernel index and its name.
struct FollowedLink {
  int index = 0;
  std::string name;
  friend bool operator==(const FollowedLink&, const FollowedLink&) = default;
};

// The network interfaces of one namespace as rtnetlink link messages describe them, and which of
// them are followed: the chosen names whenever they exist (up or not), or with no names chosen
// every interface that is up, loopback aside. Knows nothing of sockets, so it can be fed bytes.
class LinkTable {
 public:
  explicit LinkTable(std::vector<std::string> chosen = {});

  // Applies a buffer of netlink messages (link news and removals; anything else is skipped).
  // True when the followed interfaces changed.
  bool Apply(std::span<const std::byte> messages);
  // Forgets every interface and follows none, before a full listing is applied again.
  void Clear();

  // In index order.
  [[nodiscard]] const std::vector<FollowedLink>& Followed() const { return followed_; }
  [[nodiscard]] std::vector<std::string> FollowedNames() const;

 private:
  struct Link {
    std::string name;
    unsigned flags = 0;
  };
  bool Reselect();

  std::vector<std::string> chosen_;
  std::map<int, Link> links_;
  std::vector<FollowedLink> followed_;
};

// Follows the interfaces of the network namespace it was opened in, through an rtnetlink socket
// on the link group: interfaces that come up or appear are added, the ones that go are dropped.
// No thread of its own: the owner polls Fd() and calls Update() when it is readable.
class LinkFollower {
 public:
  // Opens the socket and reads every interface; nothing, with the reason in `error`, on failure.
  [[nodiscard]] static std::unique_ptr<LinkFollower> Open(std::vector<std::string> chosen,
                                                          std::string& error);
  ~LinkFollower();
  LinkFollower(const LinkFollower&) = delete;
  LinkFollower& operator=(const LinkFollower&) = delete;

  [[nodiscard]] int Fd() const { return fd_; }
  // Reads every waiting message without blocking; after the socket overflowed, lists every
  // interface again. True when the followed interfaces changed.
  bool Update();
  [[nodiscard]] const LinkTable& Table() const { return table_; }

 private:
  explicit LinkFollower(std::vector<std::string> chosen) : table_(std::move(chosen)) {}
  // Lists every interface and replaces the table with what the kernel answers.
  bool Resync(std::string& error);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  LinkTable table_;
  std::vector<std::byte> buffer_;
};

}  // namespace tw
