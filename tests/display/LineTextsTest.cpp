/*
 * Checks the text helpers behind the list columns. IPv4 addresses become zero-padded dotted octets
 * with a right-aligned port, and IPv6 addresses take their compressed form with a bracketed port.
 * Both forms parse back to address and port. Local time of day, counts, and each display mode's
 * column titles and widths are also checked. Most tests walk a table of cases, so one table row is
 * one input and its expected text.
 */
#include "display/LineTexts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "display/DisplayMode.h"
#include "support/RecordBuilder.h"

namespace tw::test {
namespace {

// The port is passed in network order through HostToNet16. Each octet is padded to three digits
// and the port is right-aligned in four characters. A five-digit port such as 65535 or 10000
// widens the text to 21 characters.
TEST(LineTexts, AddressesArePrintedOctetByOctetInMemoryOrder) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* withPort;
  };
  const Case cases[] = {
      {"10.0.0.1", 80, "010.000.000.001:  80"},
      {"192.168.0.5", 0, "192.168.000.005:   0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"1.2.3.4", 9999, "001.002.003.004:9999"},
      {"7.99.100.9", 10000, "007.099.100.009:10000"},
      {"0.0.0.0", 5, "000.000.000.000:   5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressPortText(Addr(c.address), HostToNet16(c.port)), c.withPort);
    // The address-only text must equal the first 15 characters of the port form: four three-digit
    // octets and three dots.
    EXPECT_EQ(AddressText(Addr(c.address)), std::string(c.withPort).substr(0, 15));
  }
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the first
// of equal runs) as "::", a lone zero group kept; IPv4-mapped addresses end in dotted form.
TEST(LineTexts, Ipv6AddressesInTheirCompressedForm) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", 80, "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", 443, "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", 53, "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", 1, "2001:0:0:1::1"},
      {"fe80::", 65535, "fe80::"},
      {"::", 0, "::"},
      {"::1", 22, "::1"},
      {"::ffff:10.0.0.1", 8080, "::ffff:10.0.0.1"},
      // Of the embedded forms only the mapped one (and the deprecated compatible one, as the C
      // library writes it) keeps a dotted end.
      {"64:ff9b::192.0.2.33", 25, "64:ff9b::c000:221"},
      {"::ffff:0:192.0.2.33", 25, "::ffff:0:c000:221"},
      {"::192.0.2.33", 25, "::192.0.2.33"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    // Addr6 fills a plain byte array, which is copied into the std::array type that Ipv6Text takes
    // and that the parser returns.
    std::uint8_t raw[16];
    Addr6(c.address, raw);
    std::array<std::uint8_t, 16> address;
    std::memcpy(address.data(), raw, 16);
    EXPECT_EQ(Ipv6Text(address), c.text) << c.address;
    // Unlike the IPv4 form, the port here is plain decimal with no padding, so 80 gives
    // "[2001:db8::1]:80".
    const std::string withPort = Ipv6PortText(address, HostToNet16(c.port));
    EXPECT_EQ(withPort, "[" + std::string(c.text) + "]:" + std::to_string(c.port));
    // Both forms read back to the address (and the port).
    for (const std::string& text : {std::string(c.text), withPort}) {
      // Each text must parse as IPv6 with netAddr left at 0. The port is 0 for the bare address
      // text and the case's port for the bracketed one.
      const auto parsed = ParseAddressText(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_TRUE(parsed->ipv6) << text;
      EXPECT_EQ(parsed->address6, address) << text;
      EXPECT_EQ(parsed->netAddr, 0u) << text;
      EXPECT_EQ(parsed->port, text == withPort ? c.port : 0) << text;
    }
  }
  // Rejected: empty port, a port over 65535, no colon after the bracket, no closing bracket, a
  // non-hex digit, a trailing colon, empty brackets, a blank before the port, an IPv4 address in
  // brackets, and nine groups.
  for (const char* bad : {"[2001:db8::1]:", "[2001:db8::1]:65536", "[2001:db8::1]80",
                          "[2001:db8::1", "[2001:db8::g]:80", "2001:db8::1:", "[]:80",
                          "[2001:db8::1]: 80", "[10.0.0.1]:80", "1:2:3:4:5:6:7:8:9"})
    EXPECT_FALSE(ParseAddressText(bad).has_value()) << bad;
}

// The padded form the list writes reads back, leading zeros and blanks before the port included,
// and the port is optional. An octet over 255, a port over 65535, three octets, empty octets or
// empty text give no value.
TEST(LineTexts, AddressTextsReadBack) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, int>> parsed;
  };
  const Case cases[] = {
      {"010.000.000.001:  80", std::pair{"10.0.0.1", 80}},
      {"192.168.000.005", std::pair{"192.168.0.5", 0}},
      {"255.255.255.255:65535", std::pair{"255.255.255.255", 65535}},
      {"256.0.0.1:80", std::nullopt},
      {"10.0.0.1:70000", std::nullopt},
      {"10.0.1", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ParseAddressText(c.text);
    ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.text;
    if (!got) continue;
    // netAddr is compared with Addr's result, so the parser returns the address in the same byte
    // order Addr uses.
    EXPECT_EQ(got->netAddr, Addr(c.parsed->first)) << c.text;
    EXPECT_EQ(got->port, c.parsed->second) << c.text;
  }
}

// LocalTimeText formats in local time, so TZ is set and tzset is called before each check. In
// POSIX syntax "UTC-2" is two hours ahead of UTC, so the same second reads two hours later. TZ
// goes back to UTC so later tests in the process still see UTC.
TEST(LineTexts, LocalTimeOfDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(0), "00:00:00");
  EXPECT_EQ(LocalTimeText(1797430805), "14:20:05");
  setenv("TZ", "UTC-2", 1);  // two hours east
  tzset();
  EXPECT_EQ(LocalTimeText(1797430805), "16:20:05");
  setenv("TZ", "UTC", 1);
  tzset();
  // CountText writes the largest 32-bit unsigned value in full, with no separators.
  EXPECT_EQ(CountText(4294967295u), "4294967295");
}

// At a client width of 1000 the last column gets what the fixed columns leave. Packet's fixed
// columns sum to 480, leaving 520. Session's sum to 520, leaving 480. ErrorMessage's single fixed
// column of 120 leaves 880.
TEST(ModeColumns, EachModeHasItsColumnsAndTheLastFillsTheWidth) {
  struct Case {
    DisplayMode mode;
    std::vector<std::string> titles;
    std::vector<int> widths;  // at a client width of 1000
  };
  const Case cases[] = {
      {DisplayMode::Packet,
       {"No.", "Time", "Direction", "Action Taken", "Source IP Address", "Destination IP Address",
        "Protocol", "Length"},
       {40, 60, 30, 50, 130, 130, 40, 520}},
      {DisplayMode::Session,
       {"Warning", "Occurrence time", "Outgoing quantity", "Incoming quantity", "Local IP Address",
        "Remote IP Address", "Protocol", "Information"},
       {40, 60, 60, 60, 130, 130, 40, 480}},
      {DisplayMode::ErrorMessage, {"Time", "Error Message"}, {120, 880}},
  };
  for (const Case& c : cases) {
    const auto columns = ModeColumns(c.mode, 1000);
    ASSERT_EQ(columns.size(), c.titles.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(columns[i].title, c.titles[i]);
      EXPECT_EQ(columns[i].width, c.widths[i]) << c.titles[i];
    }
    // Narrower than the fixed columns: the last one stays visible.
    EXPECT_EQ(ModeColumns(c.mode, 100).back().width, kMinLastColumnWidth);
  }
  // FixedColumnsWidth is the sum of every width but the last, the same figure subtracted from 1000
  // in the cases above.
  EXPECT_EQ(FixedColumnsWidth(DisplayMode::Packet), 480);
  EXPECT_EQ(FixedColumnsWidth(DisplayMode::Session), 520);
  EXPECT_EQ(FixedColumnsWidth(DisplayMode::ErrorMessage), 120);
}

}  // namespace
}  // namespace tw::test
