/*
 * Tests the tables and text builders behind a line's explanation. ServiceCatalogue gives named
 * services in port order with a closing port-0 row, and DescribeService turns a protocol name and
 * a port into a service text plus an optional warning. SuspectPortTable and IsSuspectPort decide
 * which conversations are marked suspect. ExplainSessionLine, ExplainPacketLine and ExplainLine
 * join the seven column texts of a row into CRLF-separated lines, using DescribeService for the
 * protocol line.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/CaptureRecord.h"
#include "display/Explanation.h"
#include "display/ServiceCatalogue.h"
#include "display/SuspectPortTable.h"

namespace tw {
namespace {

// Ports that strictly increase rule out duplicates as well as disorder. Every real row applies to
// both transports, and the closing row is the one with port 0.
TEST(ServiceCatalogue, FiftyOneRowsInAscendingPortOrderThenTheEnd) {
  const auto rows = ServiceCatalogue();
  ASSERT_EQ(rows.size(), 52u);
  EXPECT_EQ(rows.back().port, 0u);
  std::set<std::uint32_t> seen;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].port);
    EXPECT_GT(rows[i].port, previous);
    previous = rows[i].port;
    EXPECT_EQ(rows[i].transport, kTransportBoth);
    EXPECT_TRUE(seen.insert(rows[i].port).second);
  }
  EXPECT_EQ(rows.front().port, 1u);
  EXPECT_EQ(rows[rows.size() - 2].port, 10324u);
}

TEST(ServiceCatalogue, ServiceTextOfALine) {
  struct Case {
    const char* protocol;
    std::uint32_t port;
    std::string text;
    const char* warning;
  };
  // TCP and UDP are matched in any letter case ("tcp", "Udp"), and any other name, ICMP, ARP or
  // "TCPX", comes back unchanged with no warning. Ports are looked up by their low 16 bits, so
  // 65536 + 21 finds the entry for 21. Port 0 finds nothing despite the closing row. A port
  // without a description gives the protocol name as text and may still carry a warning, as 7000
  // and 10324 do.
  const Case cases[] = {
      {"TCP", 80, "HTTP(World Wide Web HTTP), a communications protocol that enables Web browsing",
       "Possible Backdoor.Nodelm, Backdoor.Hesive.B, Trojan.Esteems.C Attacks\r\n"
       "Note: Many prgrams update itself on port 80"},
      {"UDP", 53, "DNS(Domain Name Server Protocol), is used to find any website on the Internet",
       "Possible ADM worm, li0n, W32.Dasher.B, MuSka52 Attacks"},
      {"TCP", 7000, "TCP", "Possible W32.Gaobot.BQJ, SubSeven Attacks"},
      {"UDP", 10324, "UDP", "Possible W32.Linkbot.M Attack"},
      {"TCP", 445, "Microsoft-DS, a method used for file sharing", nullptr},
      {"TCP", 3389, "TCP", nullptr},
      {"ICMP", 80, "ICMP", nullptr},
      {"ARP", 25, "ARP", nullptr},
      {"tcp", 25,
       "SMTP(Simple Mail Transfer Protocol), a method used in sending and receiving e-mail",
       "Possible email spyware Attacks"},
      {"Udp", 68,
       "BOOTPS(Bootstrap Protocol Client), a protocol that can automatically configure a network "
       "device ",
       nullptr},
      {"TCP", 443, "HTTPS(https  MCom), a method enabling the secured Web browsing", nullptr},
      {"TCP", 23, "TELNET", nullptr},
      {"TCP", 6667, "IRC(Internet Relay Chat Protocol)",
       "Possible Mytob, Linkbot.M, Lateda.B Attacks\r\nNote: Most spy bots work on port 6667"},
      {"TCP", 65536 + 21,
       "FTP(File Transfer Control), a standard way of transferring files across the Internet ",
       nullptr},
      {"TCP", 0, "TCP", nullptr},
      {"TCPX", 80, "TCPX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.port));
    // The warning is a C string where null means none; both sides map null to "(none)", so a
    // mismatch prints instead of building a std::string from null.
    const ServiceText s = DescribeService(c.protocol, c.port);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.warning == nullptr ? std::string("(none)") : std::string(s.warning),
              c.warning == nullptr ? std::string("(none)") : std::string(c.warning));
  }
}

// The table holds 14 ports, all TCP over IPv4 and ascending, followed by one closing row.
TEST(SuspectPortTable, TcpPortsOnly) {
  const std::uint16_t expected[] = {20,  21,   23,   25,   69,   80,   115,
                                    445, 1863, 6667, 7000, 8080, 8585, 10324};
  const auto table = SuspectPortTable();
  ASSERT_EQ(table.size(), std::size(expected) + 1);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(table[i].port, expected[i]);
    EXPECT_EQ(table[i].etherType, kEtherIPv4);
    EXPECT_EQ(table[i].ipProtocol, kIpTcp);
  }

  struct Case {
    std::uint16_t etherType;
    std::uint8_t ipProtocol;
    std::uint16_t port;
    bool suspect;
  };
  // A port is suspect only under TCP with an IPv4 or IPv6 EtherType. The same port under UDP,
  // under ARP, under another EtherType or with everything zero is not. IPv6 uses the same port
  // list as IPv4, so 80 and 6667 count and 443 does not.
  const Case cases[] = {
      {kEtherIPv4, kIpTcp, 6667, true},  {kEtherIPv4, kIpUdp, 6667, false},
      {kEtherIPv4, kIpTcp, 10324, true}, {kEtherIPv4, kIpTcp, 443, false},
      {kEtherIPv4, kIpTcp, 53, false},   {kEtherArp, kIpTcp, 80, false},
      {kEtherIPv6, kIpTcp, 6667, true},  {kEtherIPv6, kIpTcp, 80, true},
      {kEtherIPv6, kIpUdp, 80, false},   {kEtherIPv6, kIpTcp, 443, false},
      {0x88CC, kIpTcp, 80, false},       {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(IsSuspectPort(c.etherType, c.ipProtocol, c.port), c.suspect);
  }
}

// The session text has "Occurrence time" from the first text, "Local" and "Remote" from the fourth
// and fifth, and "Protocol" from the sixth with the fifth's port. "Information" appears only when
// the seventh text is not empty, and any warning comes last; the two byte counts never appear. The
// port is read after the last colon with padding skipped, or after the closing bracket for IPv6.
TEST(Explanation, SessionLines) {
  struct Case {
    const char* what;
    ColumnTexts columns;
    std::string expected;
  };
  const Case cases[] = {
      {"mail with a recipient: six lines",
       {"14:03:22", "120", "880", "192.168.000.002:1025", "010.000.000.009:  25", "TCP",
        "Email to <bob@example.com>"},
       "Occurrence time: 14:03:22\r\nLocal: 192.168.000.002:1025\r\nRemote: 010.000.000.009:  25"
       "\r\nProtocol: SMTP(Simple Mail Transfer Protocol), a method used in sending and receiving "
       "e-mail\r\nInformation: Email to <bob@example.com>\r\nPossible email spyware Attacks"},
      {"no information text, a nameless suspect port",
       {"09:00:01", "60", "0", "192.168.000.002:1030", "010.000.000.009:7000", "TCP", ""},
       "Occurrence time: 09:00:01\r\nLocal: 192.168.000.002:1030\r\nRemote: 010.000.000.009:7000"
       "\r\nProtocol: TCP\r\nPossible W32.Gaobot.BQJ, SubSeven Attacks"},
      {"an ICMP session",
       {"09:00:02", "84", "84", "192.168.000.002:   0", "010.000.000.001:   0", "ICMP", ""},
       "Occurrence time: 09:00:02\r\nLocal: 192.168.000.002:   0\r\nRemote: 010.000.000.001:   0"
       "\r\nProtocol: ICMP"},
      {"the remote port is column 5, not column 4",
       {"09:00:03", "60", "60", "192.168.000.002:  80", "010.000.000.001: 443", "TCP",
        "Access www.example.com"},
       "Occurrence time: 09:00:03\r\nLocal: 192.168.000.002:  80\r\nRemote: 010.000.000.001: 443"
       "\r\nProtocol: HTTPS(https  MCom), a method enabling the secured Web browsing"
       "\r\nInformation: Access www.example.com"},
      {"an IPv6 session: the port after the bracket",
       {"09:00:04", "60", "0", "[2001:db8::2]:1025", "[2001:db8::1:0:0:25]:25", "TCP",
        "Email to <bob@example.com>"},
       "Occurrence time: 09:00:04\r\nLocal: [2001:db8::2]:1025\r\nRemote: [2001:db8::1:0:0:25]:25"
       "\r\nProtocol: SMTP(Simple Mail Transfer Protocol), a method used in sending and receiving "
       "e-mail\r\nInformation: Email to <bob@example.com>\r\nPossible email spyware Attacks"},
      {"an ICMPv6 session",
       {"09:00:05", "84", "84", "[fe80::2]:0", "[fe80::1]:0", "ICMP", ""},
       "Occurrence time: 09:00:05\r\nLocal: [fe80::2]:0\r\nRemote: [fe80::1]:0"
       "\r\nProtocol: ICMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExplainSessionLine(c.columns), c.expected);
  }
}

// The first line joins the time, the direction in lower case and the action, and "Source" and
// "Destination" are the fourth and fifth texts. The service port is the destination's unless the
// direction reads incoming in any case, when it is the source's. The byte count is left out. A
// skipped line's "..." texts give the outgoing wording, and as "..." has no port, only its
// protocol line follows.
TEST(Explanation, PacketLines) {
  struct Case {
    const char* what;
    ColumnTexts columns;
    std::string expected;
  };
  const Case cases[] = {
      {"outgoing DNS: the remote port is the destination's",
       {"14:03:22", "Outgoing", "Allowed", "192.168.000.002:1025", "010.000.000.001:  53", "UDP",
        "74 bytes"},
       "14:03:22 An outgoing packet was Allowed\r\nSource: 192.168.000.002:1025\r\nDestination: "
       "010.000.000.001:  53\r\nProtocol: DNS(Domain Name Server Protocol), is used to find any "
       "website on the Internet\r\nPossible ADM worm, li0n, W32.Dasher.B, MuSka52 Attacks"},
      {"incoming, any case: the remote port is the source's",
       {"14:03:23", "incoming", "Blocked", "010.000.000.009:  80", "192.168.000.002:  25", "TCP",
        "60 bytes"},
       "14:03:23 An incoming packet was Blocked\r\nSource: 010.000.000.009:  80\r\nDestination: "
       "192.168.000.002:  25\r\nProtocol: HTTP(World Wide Web HTTP), a communications protocol "
       "that enables Web browsing\r\nPossible Backdoor.Nodelm, Backdoor.Hesive.B, Trojan.Esteems.C "
       "Attacks\r\nNote: Many prgrams update itself on port 80"},
      {"ICMP without ports",
       {"14:03:24", "Incoming", "Allowed", "192.168.000.005", "192.168.000.001", "ICMP",
        "98 bytes"},
       "14:03:24 An incoming packet was Allowed\r\nSource: 192.168.000.005\r\nDestination: "
       "192.168.000.001\r\nProtocol: ICMP"},
      {"incoming over IPv6: the source's port",
       {"14:03:25", "Incoming", "Allowed", "[2001:db8::9]:80", "[2001:db8::2]:25", "TCP",
        "74 bytes"},
       "14:03:25 An incoming packet was Allowed\r\nSource: [2001:db8::9]:80\r\nDestination: "
       "[2001:db8::2]:25\r\nProtocol: HTTP(World Wide Web HTTP), a communications protocol "
       "that enables Web browsing\r\nPossible Backdoor.Nodelm, Backdoor.Hesive.B, Trojan.Esteems.C "
       "Attacks\r\nNote: Many prgrams update itself on port 80"},
      {"a skipped-packets line",
       {"...", "...", "...", "...", "...", "...", "Skipped 12 packets"},
       "... An outgoing packet was ...\r\nSource: ...\r\nDestination: ...\r\nProtocol: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExplainPacketLine(c.columns), c.expected);
  }
}

// The NE check proves the two builders differ on these texts, so the two EQ checks really show
// which one ExplainLine picks; error-message mode has no explanation at all.
TEST(Explanation, ByDisplayMode) {
  const ColumnTexts line = {
      "10:00:00", "Outgoing", "Allowed", "192.168.000.002:1025", "010.000.000.001: 443",
      "TCP",      "60 bytes"};
  EXPECT_EQ(ExplainLine(DisplayMode::Packet, line), ExplainPacketLine(line));
  EXPECT_EQ(ExplainLine(DisplayMode::Session, line), ExplainSessionLine(line));
  EXPECT_NE(ExplainPacketLine(line), ExplainSessionLine(line));
  EXPECT_EQ(ExplainLine(DisplayMode::ErrorMessage, line), std::nullopt);
}

}  // namespace
}  // namespace tw
