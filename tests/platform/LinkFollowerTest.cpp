/*
 * Checks LinkTable against rtnetlink link messages built byte for byte the way the kernel lays
 * them out: nlmsghdr, ifinfomsg, then attributes, each padded to NLMSG_ALIGN. Each case makes a
 * fresh table from its chosen names, feeds its buffers one Apply call at a time, and then compares
 * the followed (index, name) list, the names list and what the last Apply returned. An empty
 * chosen list exercises following every interface that is up; a non-empty one exercises following
 * those names alone, whatever their state.
 */
#include "platform/LinkFollower.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tw {

// Lets gtest print a FollowedLink as "index name" when a comparison of followed lists fails; it
// sits in namespace tw so argument-dependent lookup finds it.
void PrintTo(const FollowedLink& link, std::ostream* out) {
  *out << link.index << ' ' << link.name;
}

namespace {

using Bytes = std::vector<std::byte>;

template <typename T>
void Append(Bytes& out, const T& value) {
  // Copies the object representation in host byte order, which is the byte order netlink uses;
  // meant only for the trivially copyable kernel structs and integers passed here.
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void Pad(Bytes& out) {
  // Zero-fills up to the next 4-byte boundary. For "eth0": ifinfomsg is 16 bytes, the attribute
  // header 4 and the name with its NUL 5, giving 25, padded to 28.
  out.resize(NLMSG_ALIGN(out.size()));
}

// One link message as the kernel writes it: header, ifinfomsg, then the name attribute and an
// MTU attribute after it, so that the name is not simply the last thing in the message.
Bytes Link(std::uint16_t type, int index, const std::string& name, unsigned flags,
           unsigned char family = AF_UNSPEC) {
  Bytes body;
  ifinfomsg info{};
  info.ifi_family = family;
  info.ifi_index = index;
  info.ifi_flags = flags;
  Append(body, info);
  // An empty name leaves out IFLA_IFNAME altogether, which is how Gone and the nameless case get a
  // message with no name.
  if (!name.empty()) {
    // rta_len counts the header, the name and its NUL but not the padding after them:
    // RTA_LENGTH(5) is 9 for "eth0".
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(name.size() + 1)), IFLA_IFNAME};
    Append(body, attribute);
    for (char c : name) body.push_back(static_cast<std::byte>(c));
    body.push_back(std::byte{0});
    Pad(body);
  }
  rtattr mtu{static_cast<unsigned short>(RTA_LENGTH(4)), IFLA_MTU};
  Append(body, mtu);
  Append(body, std::uint32_t{1500});
  nlmsghdr header{};
  // For "eth0" the body is 28 plus the 8-byte MTU attribute, 36, so nlmsg_len is 16 + 36 = 52.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  Bytes message;
  Append(message, header);
  message.insert(message.end(), body.begin(), body.end());
  // Padding the whole message keeps a following message in a Both buffer aligned where NLMSG_NEXT
  // expects it.
  Pad(message);
  return message;
}

Bytes New(int index, const std::string& name, unsigned flags, unsigned char family = AF_UNSPEC) {
  return Link(RTM_NEWLINK, index, name, flags, family);
}
// A deletion carries the index alone: no name and no flags.
Bytes Gone(int index, unsigned char family = AF_UNSPEC) {
  return Link(RTM_DELLINK, index, "", 0, family);
}
// Several messages in one buffer, as one netlink read can return them.
Bytes Both(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kLoopback = IFF_UP | IFF_LOOPBACK;

// what labels the case in failure output; chosen is passed to LinkTable; followed is the expected
// final list in its exact order; lastStepChanged is the expected result of the final Apply only.
struct Case {
  const char* what;
  std::vector<std::string> chosen;
  std::vector<Bytes> steps;  // each applied as one buffer
  std::vector<FollowedLink> followed;
  bool lastStepChanged;
};

TEST(LinkTableTest, FollowsTheChosenOrEveryUpInterfaceAsLinkMessagesArrive) {
  const Bytes malformedName = [] {
    Bytes m = New(7, "eth7", kUp);
    // The name attribute claims more bytes than the message holds.
    const std::size_t at = NLMSG_HDRLEN + sizeof(ifinfomsg);
    // Overwrites the first byte of rta_len; on either byte order the claimed length becomes at
    // least 240, beyond the 52-byte message.
    m[at] = std::byte{0xF0};
    return m;
  }();
  const Bytes truncated = [] {
    Bytes m = New(8, "eth8", kUp);
    // Cutting 8 bytes removes the MTU attribute, so nlmsg_len exceeds the buffer; eth8 must then
    // stay out of the followed set.
    m.resize(m.size() - 8);  // the header still announces the whole message
    return m;
  }();
  // In the last case "a-name-far-too-long" has 19 characters, more than fit in IFNAMSIZ, and is
  // expected to be skipped along with the nameless index 13.
  const std::vector<Case> cases = {
      {"every interface that is up, loopback and down ones aside",
       {},
       {Both(Both(New(1, "lo", kLoopback), New(2, "eth0", kUp)), New(3, "wlan0", 0))},
       {{2, "eth0"}},
       true},
      {"an interface that comes up later is followed",
       {},
       {New(2, "eth0", kUp), New(3, "wlan0", 0), New(3, "wlan0", kUp)},
       {{2, "eth0"}, {3, "wlan0"}},
       true},
      {"a tunnel that appears up is followed",
       {},
       {New(2, "eth0", kUp), New(9, "tun0", IFF_UP | IFF_POINTOPOINT | IFF_NOARP)},
       {{2, "eth0"}, {9, "tun0"}},
       true},
      {"one that goes away is dropped",
       {},
       {Both(New(2, "eth0", kUp), New(3, "tun0", kUp)), Gone(3)},
       {{2, "eth0"}},
       true},
      {"one that goes down is dropped",
       {},
       {Both(New(2, "eth0", kUp), New(3, "wlan0", kUp)), New(2, "eth0", 0)},
       {{3, "wlan0"}},
       true},
      {"chosen names are followed whenever they exist, down or loopback",
       {"lo", "wg0"},
       {Both(Both(New(1, "lo", kLoopback), New(2, "eth0", kUp)), New(5, "wg0", 0))},
       {{1, "lo"}, {5, "wg0"}},
       true},
      {"a chosen name not there yet is followed once it appears",
       {"wg0"},
       {New(2, "eth0", kUp), New(11, "wg0", 0)},
       {{11, "wg0"}},
       true},
      {"a chosen interface made again is followed under its new index",
       {"wg0"},
       {New(5, "wg0", kUp), Gone(5), New(12, "wg0", kUp)},
       {{12, "wg0"}},
       true},
      {"a renamed interface is followed under its new name",
       {},
       {New(4, "eth1", kUp), New(4, "dock0", kUp)},
       {{4, "dock0"}},
       true},
      {"a chosen interface renamed away is no longer followed",
       {"eth1"},
       {New(4, "eth1", kUp), New(4, "dock0", kUp)},
       {},
       true},
      {"a port leaving its bridge stays followed",
       {},
       {New(2, "eth0", kUp), Gone(2, AF_BRIDGE), New(6, "br-port", kUp, AF_BRIDGE)},
       {{2, "eth0"}},
       false},
      {"news that leave the followed set as it was are no change",
       {},
       {New(2, "eth0", IFF_UP), New(2, "eth0", kUp), New(3, "wlan0", 0)},
       {{2, "eth0"}},
       false},
      {"malformed and nameless messages are skipped, and only they",
       {},
       {New(2, "eth0", kUp), Both(New(13, "", kUp), New(14, "a-name-far-too-long", kUp)),
        Both(malformedName, New(15, "eth15", kUp)), truncated},
       {{2, "eth0"}, {15, "eth15"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkTable table(c.chosen);
    bool changed = false;
    // Only the final step's return value is kept, which is what lastStepChanged describes.
    for (const Bytes& step : c.steps) changed = table.Apply(step);
    EXPECT_EQ(table.Followed(), c.followed);
    EXPECT_EQ(changed, c.lastStepChanged);
    std::vector<std::string> names;
    for (const FollowedLink& link : c.followed) names.push_back(link.name);
    // FollowedNames is expected to hold the names of Followed in the same order.
    EXPECT_EQ(table.FollowedNames(), names);
  }
}

}  // namespace
}  // namespace tw
