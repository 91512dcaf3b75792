/*
 * Tests the byte format between the monitor and the capture helper. Encoders build byte buffers
 * for open, blocking, release and bare requests, and DecodeHelperRequest must either give back the
 * same fields or refuse with a reason text. Small helpers copy structs to and from raw bytes, so a
 * test can corrupt one field, resize a buffer or alter a compiled rule table before encoding it. A
 * table of bad requests checks each refusal by looking for a substring of its reason. The last
 * test covers the other direction: batch notes must stay inside the ring, and replies must match
 * their stated length and codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/CaptureHelperProtocol.h"
#include "rules/RuleParser.h"

namespace tw {
namespace {

using Bytes = std::vector<std::byte>;

// Copies the object's bytes as they are, padding included, into a buffer of exactly sizeof value
// bytes.
template <typename T>
Bytes Of(const T& value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Reads sizeof(T) bytes from the front of the buffer with no length check, so the caller must pass
// at least that many bytes.
template <typename T>
T As(const Bytes& bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// A compile failure is only a non-fatal expectation that reports the rule text, so the
// zero-initialized image is still returned and later checks run on it.
RuleTableImage Compiled(const std::string& text) {
  RuleTableImage image{};
  EXPECT_TRUE(CompileRuleText(text, image).Ok()) << text;
  return image;
}

TEST(HelperRequestTest, EveryRequestTheMonitorWritesComesBackAsItWasMeant) {
  std::string why;
  // The open request has one fixed size, the whole struct, whatever number of names it carries.
  const Bytes open = EncodeOpenRequest(7, {"eth0", "wlp2s0", "br-1.10"});
  ASSERT_EQ(open.size(), sizeof(HelperOpenRequest));
  std::optional<HelperRequest> got = DecodeHelperRequest(open, why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->op, HelperOp::Open);
  EXPECT_EQ(got->sequence, 7u);
  EXPECT_EQ(got->interfaces, (std::vector<std::string>{"eth0", "wlp2s0", "br-1.10"}));

  // An empty name list still encodes, and it decodes to an empty list rather than being refused.
  got = DecodeHelperRequest(EncodeOpenRequest(1, {}), why);
  ASSERT_TRUE(got) << why;
  EXPECT_TRUE(got->interfaces.empty()) << "no interface named: every one that is up";

  const RuleTableImage table =
      Compiled("INCLUDED\nProtocol==UDP and LocalPort==53\nProtocol==TCP and Address==10.0.0.1\n");
  // The decoded table lives behind a pointer and is compared byte for byte with the compiled
  // image, so every byte must survive the round trip.
  got = DecodeHelperRequest(EncodeBlockingRequest(8, table), why);
  ASSERT_TRUE(got) << why;
  ASSERT_NE(got->table, nullptr);
  EXPECT_EQ(std::memcmp(got->table.get(), &table, sizeof table), 0);

  // The last slot, kHelperSlotCount - 1, is accepted here, while kHelperSlotCount itself is
  // refused in the bad-request table.
  got = DecodeHelperRequest(EncodeReleaseRequest(9, kHelperSlotCount - 1, 1234), why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->op, HelperOp::Release);
  EXPECT_EQ(got->slot, kHelperSlotCount - 1);
  EXPECT_EQ(got->batch, 1234u);

  // These operations carry no payload and use the bare encoding, which is the header alone.
  for (const HelperOp op : {HelperOp::StartCapture, HelperOp::StopCapture, HelperOp::StopBlocking,
                            HelperOp::LossReport, HelperOp::Headroom}) {
    got = DecodeHelperRequest(EncodeBareRequest(op, 3), why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->op, op);
  }
}

// The encoder signals refusal with an empty buffer: for a name holding separators or spaces, for a
// name longer than the fixed name field, and for one name more than kHelperMaxInterfaces.
TEST(HelperRequestTest, TheMonitorCannotWriteARequestForANameThatIsNotSafe) {
  EXPECT_TRUE(EncodeOpenRequest(1, {"eth0; reboot"}).empty());
  EXPECT_TRUE(EncodeOpenRequest(1, {"a-name-far-too-long"}).empty());
  EXPECT_TRUE(
      EncodeOpenRequest(1, std::vector<std::string>(kHelperMaxInterfaces + 1, "x")).empty());
}

// Every rule file the compiler accepts gives a table the helper takes.
TEST(HelperRequestTest, CompiledRuleTablesHaveTheShapeTheHelperTakes) {
  // The texts cover all four headers, negated tests, address ranges, several rules per file and
  // IPv6 addresses and ranges.
  for (const char* text :
       {"INCLUDED\n", "EXCLUDED\n", "ANY\n", "NONE\n",
        "INCLUDED\nProtocol==UDP and Direction==Both and LocalPort==137\n",
        "EXCLUDED\nProtocol!=TCP and Address(<10.0.0.1 or >10.0.0.9) and RemotePort!=80 and "
        "Direction==Outgoing\n",
        "INCLUDED\nProtocol==ARP and Direction==Both\nProtocol==OTHER and Direction==Incoming\n",
        "INCLUDED\nProtocol==TCP and Address==2001:db8::1 and RemotePort==25\n"
        "Address(>=fe80:: and <=febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff )\nAddress==10.0.0.1\n"}) {
    EXPECT_TRUE(HasCompiledShape(Compiled(text))) << text;
  }
}

// Holds one refusal case. make builds its bytes only when the loop runs, and reason must appear
// somewhere in the decoder's explanation.
struct BadRequest {
  const char* what;
  std::function<Bytes()> make;
  const char* reason;  // part of the refusal
};

// Overwrites four bytes at offset in host byte order. The buffer is taken by value, so the
// caller's original stays unchanged.
Bytes Mutated(Bytes bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

// Starts from a valid request naming eth0 and eth1, so names[2] and every later slot are unused,
// then applies the change and re-serializes the struct.
Bytes OpenWith(const std::function<void(HelperOpenRequest&)>& change) {
  auto r = As<HelperOpenRequest>(EncodeOpenRequest(1, {"eth0", "eth1"}));
  change(r);
  return Of(r);
}

// The changed table is encoded as is, so refusing it falls to the decoder, and its reason mentions
// the rule table.
Bytes TableWith(const std::function<void(RuleTableImage&)>& change) {
  RuleTableImage table = Compiled("INCLUDED\nProtocol==UDP and LocalPort==53\n");
  change(table);
  return EncodeBlockingRequest(1, table);
}

// Growing a buffer appends zero bytes, because resize value-initializes std::byte.
Bytes Resized(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The cases show a 16-byte header: 15 bytes gives "shorter", and a blocking request cut to 16
// bytes gives "wrong size" because the expected size depends on the operation. The header offsets
// are 0 for magic, 4 for operation and 12 for a reserved field.
TEST(HelperRequestTest, ARequestOutOfFormIsRefusedWithItsReason) {
  const Bytes start = EncodeBareRequest(HelperOp::StartCapture, 1);
  const Bytes open = EncodeOpenRequest(1, {"eth0"});
  const Bytes release = EncodeReleaseRequest(1, 0, 1);
  const Bytes table = TableWith([](RuleTableImage&) {});
  const std::vector<BadRequest> cases = {
      {"nothing", [] { return Bytes{}; }, "shorter"},
      {"a header cut short", [&] { return Resized(start, 15); }, "shorter"},
      {"junk", [] { return Bytes(64, std::byte{0xA5}); }, "magic"},
      {"another magic", [&] { return Mutated(start, 0, 0x31435755); }, "magic"},
      {"operation 0", [&] { return Mutated(start, 4, 0); }, "unknown operation"},
      {"operation 99", [&] { return Mutated(start, 4, 99); }, "unknown operation"},
      {"reserved header field", [&] { return Mutated(start, 12, 1); }, "reserved"},
      {"a bare request one byte long", [&] { return Resized(start, start.size() + 1); },
       "wrong size"},
      {"open one byte short", [&] { return Resized(open, open.size() - 1); }, "wrong size"},
      {"open one byte long", [&] { return Resized(open, open.size() + 1); }, "wrong size"},
      {"blocking one byte short", [&] { return Resized(table, table.size() - 1); }, "wrong size"},
      {"blocking as a bare request", [&] { return Resized(table, 16); }, "wrong size"},
      {"release one byte long", [&] { return Resized(release, release.size() + 1); }, "wrong size"},
      {"open: reserved field",
       [] { return OpenWith([](HelperOpenRequest& r) { r.reserved = 1; }); }, "reserved"},
      {"open: more interfaces than fit",
       [] { return OpenWith([](HelperOpenRequest& r) { r.interfaceCount = 33; }); }, "too many"},
      {"open: a name without its end",
       [] { return OpenWith([](HelperOpenRequest& r) { std::memset(r.names[0], 'a', 16); }); },
       "no safe name"},
      {"open: bytes after a name's end",
       [] { return OpenWith([](HelperOpenRequest& r) { r.names[1][10] = 'x'; }); }, "no safe name"},
      {"open: a name with a space",
       [] { return OpenWith([](HelperOpenRequest& r) { r.names[0][1] = ' '; }); }, "no safe name"},
      {"open: a path",
       [] { return OpenWith([](HelperOpenRequest& r) { std::memcpy(r.names[0], "../x", 4); }); },
       "no safe name"},
      {"open: an empty name within the count",
       [] { return OpenWith([](HelperOpenRequest& r) { std::memset(r.names[1], 0, 16); }); },
       "no safe name"},
      {"open: a name twice",
       [] { return OpenWith([](HelperOpenRequest& r) { std::memcpy(r.names[1], "eth0", 5); }); },
       "twice"},
      {"open: a name past the count",
       [] { return OpenWith([](HelperOpenRequest& r) { std::memcpy(r.names[2], "eth2", 4); }); },
       "unused"},
      {"blocking: unknown selector",
       [] { return TableWith([](RuleTableImage& t) { t.selector = 3; }); }, "rule table"},
      {"blocking: mode 2", [] { return TableWith([](RuleTableImage& t) { t.mode = 2; }); },
       "rule table"},
      {"blocking: reserved header",
       [] { return TableWith([](RuleTableImage& t) { t.reserved[2] = 1; }); }, "rule table"},
      {"blocking: 501 rules", [] { return TableWith([](RuleTableImage& t) { t.count = 501; }); },
       "rule table"},
      {"blocking: protocol 8",
       [] { return TableWith([](RuleTableImage& t) { t.rules[0].protocol = 8; }); }, "rule table"},
      {"blocking: direction 3",
       [] { return TableWith([](RuleTableImage& t) { t.rules[0].directionCode = 3; }); },
       "rule table"},
      {"blocking: a flag of 2",
       [] { return TableWith([](RuleTableImage& t) { t.rules[0].hasLocalPort = 2; }); },
       "rule table"},
      {"blocking: a rule past the count",
       [] { return TableWith([](RuleTableImage& t) { t.rules[kMaxRules - 1].address = 1; }); },
       "rule table"},
      {"blocking: an IPv6 flag of 2",
       [] { return TableWith([](RuleTableImage& t) { t.rules[0].addressIpv6 = 2; }); },
       "rule table"},
      {"blocking: IPv6 bounds on an IPv4 rule",
       [] { return TableWith([](RuleTableImage& t) { t.ipv6[0].low[15] = 1; }); }, "rule table"},
      {"blocking: IPv6 bounds past the count",
       [] { return TableWith([](RuleTableImage& t) { t.ipv6[kMaxRules - 1].high[0] = 1; }); },
       "rule table"},
      {"release: a slot past the ring", [] { return EncodeReleaseRequest(1, kHelperSlotCount, 1); },
       "no such slot"},
  };
  // SCOPED_TRACE labels any failure with the case name, and why is fresh for each case, so no
  // earlier reason can satisfy the substring check.
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    // The decoder must both refuse and explain; a refusal with a different reason still fails the
    // next check.
    EXPECT_FALSE(DecodeHelperRequest(c.make(), why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// The monitor takes nothing from the helper that points outside the ring either.
TEST(HelperMessageTest, ANoteOutsideTheRingOrAReplyOutOfFormIsNotTaken) {
  // A note for the last slot with exactly kHelperSlotBytes is taken, so the slot bound is
  // exclusive and the byte bound inclusive.
  ASSERT_TRUE(DecodeHelperMessage(EncodeBatchNote(5, kHelperSlotCount - 1, kHelperSlotBytes)));
  // A failed reply still carries its text, and its value reads as zero.
  const auto reply = DecodeHelperMessage(EncodeHelperReply(4, false, "no such device"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "no such device");
  EXPECT_EQ(reply->value, 0u);

  // Slot kHelperSlotCount, or one byte more than a slot holds, points outside the ring.
  EXPECT_FALSE(DecodeHelperMessage(EncodeBatchNote(5, kHelperSlotCount, 10)));
  EXPECT_FALSE(DecodeHelperMessage(EncodeBatchNote(5, 0, kHelperSlotBytes + 1)));
  // The reply states a text length of 3, so the appended byte makes the buffer longer than its
  // header says.
  Bytes longer = EncodeHelperReply(4, true, "abc");
  longer.push_back(std::byte{'d'});
  EXPECT_FALSE(DecodeHelperMessage(longer)) << "text longer than its stated length";
  // Offset 4 holds the message kind and offset 12 the ok flag; kind 3 and an ok value of 2 are
  // both out of range.
  EXPECT_FALSE(DecodeHelperMessage(Mutated(EncodeHelperReply(4, true, ""), 4, 3))) << "kind 3";
  EXPECT_FALSE(DecodeHelperMessage(Mutated(EncodeHelperReply(4, true, ""), 12, 2))) << "ok 2";
}

}  // namespace
}  // namespace tw
