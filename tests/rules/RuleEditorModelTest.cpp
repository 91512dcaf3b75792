/*
 * Tests the rule editor model behind a dialog. Show parses a rule line into RuleEditorValues and
 * into the enabled state of each EditorControl. Setters change single values and recompute which
 * controls are enabled. Ok writes the values back as a rule line, or returns nothing after
 * reporting a message through the notifier. RecordingNotifier keeps each message with its text,
 * caption and buttons, and AnswerWith sets the reply it gives to a question. Lines that Ok writes
 * are also fed to ParseRuleLine, so the editor and the rule compiler have to agree on the syntax.
 */
#include "rules/RuleEditorModel.h"

#include <gtest/gtest.h>

#include <string>

#include "rules/RuleParser.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

using C = EditorControl;

// Packs four octets with the first one most significant, the same order the compiled rules use;
// for example, Addr(10, 0, 0, 9) is 0x0A000009.
std::uint32_t Addr(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

// Reading a rule into the controls and pressing OK without changes.
struct RoundTrip {
  // The rule line given to Show.
  const char* input;
  // The line Ok must return when no control was touched. It differs from input wherever the editor
  // fills in defaults or drops terms the chosen protocol cannot carry.
  const char* output;
};

class EditorRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Show followed at once by Ok must give the expected line and no message, and the result must
// compile again with ParseRuleLine.
TEST_P(EditorRoundTrip, OkWithoutChangesWritesTheControlsBack) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show(GetParam().input);
  const auto result = editor.Ok();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, GetParam().output);
  EXPECT_TRUE(notifier.Messages().empty());
  // What the editor writes is always a rule the compiler takes.
  CompiledRule slot{};
  EXPECT_TRUE(ParseRuleLine(*result, slot)) << *result;
}

// The cases show the defaults Ok fills in (IP, Both) and the terms it drops: all port and Address
// terms under "!=", ports only for IP, ICMP and IGMP, and both kinds for ARP, RARP and OTHER.
// Range forms keep their order, and an empty input gives the bare default rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, EditorRoundTrip,
    ::testing::Values(
        RoundTrip{"Protocol==UDP and Direction==Both and RemotePort==53",
                  "Protocol==UDP and Direction==Both and RemotePort==53"},
        RoundTrip{"Protocol==TCP and Direction==Outgoing and Address!=10.0.0.1 and LocalPort!=25 "
                  "and RemotePort==8080",
                  "Protocol==TCP and Direction==Outgoing and Address!=10.0.0.1 and LocalPort!=25 "
                  "and RemotePort==8080"},
        // No Protocol term: shown as IS "IP".
        RoundTrip{"Address==192.168.1.7",
                  "Protocol==IP and Direction==Both and Address==192.168.1.7"},
        // No Direction term: Both.
        RoundTrip{"Protocol==ICMP", "Protocol==ICMP and Direction==Both"},
        // "!=" in the Protocol term drops the port and Address terms.
        RoundTrip{"Protocol!=TCP and Address==10.0.0.1 and LocalPort==80",
                  "Protocol!=TCP and Direction==Both"},
        // IP, ICMP and IGMP lose their port terms but keep the Address term.
        RoundTrip{"Protocol==IGMP and Address==224.0.0.1 and LocalPort==80",
                  "Protocol==IGMP and Direction==Both and Address==224.0.0.1"},
        // ARP, RARP and OTHER lose both.
        RoundTrip{"Protocol==ARP and Direction==Incoming and Address==10.0.0.1",
                  "Protocol==ARP and Direction==Incoming"},
        RoundTrip{"Protocol==OTHER and Direction==Incoming",
                  "Protocol==OTHER and Direction==Incoming"},
        RoundTrip{"Protocol==TCP and Address(>=10.0.0.1 and <=10.0.0.9)",
                  "Protocol==TCP and Direction==Both and Address(>=10.0.0.1 and <=10.0.0.9)"},
        RoundTrip{"Protocol==UDP and Address(<10.0.0.1 or >10.0.0.9) and RemotePort==53",
                  "Protocol==UDP and Direction==Both and Address(<10.0.0.1 or >10.0.0.9) and "
                  "RemotePort==53"},
        // An address that the conversion rejects is 255.255.255.255 and shown so.
        RoundTrip{"Address==10.0.0.1.5",
                  "Protocol==IP and Direction==Both and Address==255.255.255.255"},
        RoundTrip{"", "Protocol==IP and Direction==Both"}));

// Shows the numbering of the controls: op index 0 is "==", protocol index 2 is UDP and direction
// index 0 is Both. An edit box is enabled only while its check box is ticked.
TEST(RuleEditorModel, ReadsTheCompiledFieldsIntoTheControls) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show("Protocol==UDP and Direction==Both and RemotePort==53");
  const RuleEditorValues& v = editor.Values();
  EXPECT_EQ(v.protocolOp, 0);
  EXPECT_EQ(v.protocol, 2);
  EXPECT_EQ(v.direction, 0);
  EXPECT_TRUE(v.remotePortCheck);
  EXPECT_EQ(v.remotePortOp, 0);
  EXPECT_EQ(v.remotePortText, "53");
  EXPECT_FALSE(v.localPortCheck);
  EXPECT_TRUE(editor.Enabled(C::RemotePortEdit));
  EXPECT_FALSE(editor.Enabled(C::LocalPortEdit));

  // addressForm 1 is the range form, and rangeOp 1 is the "<low or >high" form. In range form the
  // single-address box is disabled and the range boxes are enabled.
  editor.Show("Protocol==TCP and Address(<10.0.0.9 or >10.0.0.20)");
  EXPECT_TRUE(editor.Values().addressCheck);
  EXPECT_EQ(editor.Values().addressForm, 1);
  EXPECT_EQ(editor.Values().rangeOp, 1);
  EXPECT_EQ(editor.Values().rangeFrom, Addr(10, 0, 0, 9));
  EXPECT_EQ(editor.Values().rangeTo, Addr(10, 0, 0, 20));
  EXPECT_TRUE(editor.Enabled(C::RangeFrom));
  EXPECT_FALSE(editor.Enabled(C::SingleAddress));
}

TEST(RuleEditorModel, BuildsTheDocumentedExamplesFromControls) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show("");
  editor.SetProtocol(1);
  editor.SetLocalPortCheck(true);
  editor.SetLocalPortText("80");
  EXPECT_EQ(editor.Ok(), "Protocol==TCP and Direction==Both and LocalPort==80");

  editor.Show("");
  editor.SetDirection(2);
  editor.SetAddressCheck(true);
  editor.SetAddressForm(1);
  editor.SetRangeOp(1);
  editor.SetRangeFrom(Addr(10, 0, 0, 9));
  editor.SetRangeTo(Addr(10, 0, 0, 1));
  EXPECT_EQ(editor.Ok(),
            "Protocol==IP and Direction==Outgoing and Address(<10.0.0.1 or >10.0.0.9)");

  // The range is ordered as unsigned numbers: 200.x is above 10.x.
  editor.SetRangeOp(0);
  editor.SetRangeFrom(Addr(200, 1, 1, 1));
  editor.SetRangeTo(Addr(10, 0, 0, 1));
  EXPECT_EQ(editor.Ok(),
            "Protocol==IP and Direction==Outgoing and Address(>=10.0.0.1 and <=200.1.1.1)");
  EXPECT_TRUE(notifier.Messages().empty());
}

// IPv6 address lines read into the address boxes and come back in compressed form; a range
// of one IPv4 and one IPv6 end is refused.
TEST(RuleEditorModel, ReadsAndWritesIpv6Addresses) {
  // The mixed-case, partly expanded address is stored as a value and written back in lower case
  // with its zero groups compressed. singleOp 1 stands for "!=".
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show("Protocol==TCP and Address!=2001:DB8:0:0::1 and RemotePort==25");
  ASSERT_TRUE(editor.Values().singleAddress6.has_value());
  EXPECT_EQ(Ipv6AddressText(*editor.Values().singleAddress6), "2001:db8::1");
  EXPECT_EQ(editor.Values().singleOp, 1);
  EXPECT_EQ(editor.Ok(),
            "Protocol==TCP and Direction==Both and Address!=2001:db8::1 and RemotePort==25");

  // The IPv6 range ends are reordered like IPv4 ones, so fe80::1 is written as the low end.
  editor.Show("Protocol==IP and Address(<fe80::ff or >fe80::1)");
  ASSERT_TRUE(editor.Values().rangeFrom6 && editor.Values().rangeTo6);
  EXPECT_EQ(Ipv6AddressText(*editor.Values().rangeFrom6), "fe80::ff");
  EXPECT_EQ(editor.Ok(), "Protocol==IP and Direction==Both and Address(<fe80::1 or >fe80::ff)");

  // The written line compiles back to the same addresses.
  editor.SetRangeOp(0);
  // 2001:db8:: is below fe80::ff, so it becomes the low end, and the line compiles into the IPv6
  // entry at index 0.
  editor.SetRangeTo6(*Ipv6AddressValue("2001:db8::"));
  const auto line = editor.Ok();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Protocol==IP and Direction==Both and Address(>=2001:db8:: and <=fe80::ff)");
  // The first bytes of the compiled bounds are 0x20 (from 2001) and 0xfe (from fe80), so each
  // bound landed on the right side.
  SingleRuleImage image{};
  ASSERT_TRUE(ParseRuleLine(*line, image, 0));
  EXPECT_EQ(image.rules[0].addressIpv6, 1);
  EXPECT_EQ(image.ipv6[0].low[0], 0x20);
  EXPECT_EQ(image.ipv6[0].high[0], 0xfe);
  EXPECT_TRUE(notifier.Messages().empty());

  // An IPv4 address typed over an IPv6 one replaces it.
  editor.SetRangeTo(Addr(10, 0, 0, 1));
  // The To end is now IPv4 while the From end is still IPv6. Ok refuses this pair with one
  // kRangeFamilyMessage and keeps the dialog open.
  EXPECT_EQ(editor.Ok(), std::nullopt);
  ASSERT_EQ(notifier.Messages().size(), 1u);
  EXPECT_EQ(notifier.Messages()[0].text, kRangeFamilyMessage);
  // With both ends IPv4 the range is written again, smaller end first.
  editor.SetRangeFrom(Addr(10, 0, 0, 9));
  EXPECT_EQ(editor.Ok(), "Protocol==IP and Direction==Both and Address(>=10.0.0.1 and <=10.0.0.9)");

  // Ipv6AddressValue accepts an IPv4-mapped IPv6 address but gives nothing for a plain dotted
  // address, an address with a zone suffix, or empty text.
  EXPECT_EQ(Ipv6AddressValue("::ffff:10.0.0.1").has_value(), true);
  EXPECT_EQ(Ipv6AddressValue("10.0.0.1"), std::nullopt);
  EXPECT_EQ(Ipv6AddressValue("fe80::1%eth0"), std::nullopt);
  EXPECT_EQ(Ipv6AddressValue(""), std::nullopt);
}

// The enabling rules: port check boxes need protocol index 1 or 2. A port op or edit box also
// needs its tick. The Address check box needs an IP-family protocol, and only the op of the chosen
// address form is enabled.
TEST(RuleEditorModel, ProtocolRuleEnablesPortsAndAddressByProtocol) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show("");
  // IS IP: no ports, an address.
  EXPECT_FALSE(editor.Enabled(C::LocalPortCheck));
  EXPECT_FALSE(editor.Enabled(C::RemotePortCheck));
  EXPECT_TRUE(editor.Enabled(C::AddressCheck));
  EXPECT_FALSE(editor.Enabled(C::SingleForm));
  EXPECT_FALSE(editor.Enabled(C::SingleAddress));

  editor.SetProtocol(2);
  EXPECT_TRUE(editor.Enabled(C::LocalPortCheck));
  EXPECT_FALSE(editor.Enabled(C::LocalPortEdit));
  editor.SetLocalPortCheck(true);
  EXPECT_TRUE(editor.Enabled(C::LocalPortOp));
  EXPECT_TRUE(editor.Enabled(C::LocalPortEdit));
  editor.SetAddressCheck(true);
  EXPECT_TRUE(editor.Enabled(C::SingleForm));
  EXPECT_TRUE(editor.Enabled(C::RangeForm));
  EXPECT_TRUE(editor.Enabled(C::SingleOp));
  EXPECT_FALSE(editor.Enabled(C::RangeOp));
  editor.SetAddressForm(1);
  EXPECT_FALSE(editor.Enabled(C::SingleAddress));
  EXPECT_TRUE(editor.Enabled(C::RangeTo));

  // IS NOT clears and disables the port and address boxes.
  editor.SetProtocolOp(1);
  // Switching to IS NOT also clears the port and address ticks, so switching back does not bring
  // those terms back.
  EXPECT_FALSE(editor.Values().localPortCheck);
  EXPECT_FALSE(editor.Values().addressCheck);
  EXPECT_FALSE(editor.Enabled(C::LocalPortCheck));
  EXPECT_FALSE(editor.Enabled(C::LocalPortEdit));
  EXPECT_FALSE(editor.Enabled(C::AddressCheck));
  EXPECT_FALSE(editor.Enabled(C::RangeTo));

  // Back to IS with ARP: still no ports and no address.
  editor.SetProtocolOp(0);
  // Index 5 (ARP) disables both the ports and the address, while index 3 enables the address
  // again.
  editor.SetProtocol(5);
  EXPECT_FALSE(editor.Enabled(C::LocalPortCheck));
  EXPECT_FALSE(editor.Enabled(C::AddressCheck));
  editor.SetProtocol(3);
  EXPECT_TRUE(editor.Enabled(C::AddressCheck));
}

// Ticking Any clears None. While Any is ticked, every rule control is disabled and only Any and
// None stay enabled.
TEST(RuleEditorModel, AnyAndNoneDisableTheRuleControlsAndExcludeEachOther) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show("Protocol==TCP and LocalPort==80");
  editor.SetNoneCheck(true);
  editor.SetAnyCheck(true);
  EXPECT_FALSE(editor.Values().noneCheck);
  for (C c : {C::ProtocolOp, C::Protocol, C::DirectionBoth, C::DirectionIncoming,
              C::DirectionOutgoing, C::LocalPortCheck, C::LocalPortOp, C::LocalPortEdit,
              C::RemotePortCheck, C::AddressCheck, C::SingleForm, C::RangeTo}) {
    EXPECT_FALSE(editor.Enabled(c)) << static_cast<int>(c);
  }
  EXPECT_TRUE(editor.Enabled(C::AnyCheck));
  EXPECT_TRUE(editor.Enabled(C::NoneCheck));

  editor.SetAnyCheck(false);
  // Unticking Any re-enables the controls from the kept values: the local port edit had its tick,
  // while the remote port and the single address did not.
  EXPECT_TRUE(editor.Enabled(C::Protocol));
  EXPECT_TRUE(editor.Enabled(C::LocalPortEdit));  // the box kept its tick
  EXPECT_FALSE(editor.Enabled(C::RemotePortEdit));
  EXPECT_FALSE(editor.Enabled(C::SingleAddress));

  // "none" in any letter case sets the box on showing.
  editor.Show("none");
  // "none" in lower case is matched as the keyword and ticks None, which disables the rule
  // controls again.
  EXPECT_TRUE(editor.Values().noneCheck);
  EXPECT_FALSE(editor.Enabled(C::Protocol));
}

// With Any ticked, Ok asks a Yes/No warning. A No answer returns nothing so the dialog stays open.
// A Yes answer returns the bare keyword, and each call records one message.
TEST(RuleEditorModel, AnyQuestionDeclinedKeepsTheDialogOpen) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  editor.Show("Protocol==TCP");
  editor.SetAnyCheck(true);
  notifier.AnswerWith(MessageAnswer::No);
  EXPECT_FALSE(editor.Ok().has_value());
  notifier.AnswerWith(MessageAnswer::Yes);
  EXPECT_EQ(editor.Ok(), "ANY");
  ASSERT_EQ(notifier.Messages().size(), 2u);
  EXPECT_EQ(notifier.Messages()[0].text,
            "Selecting the \"ANY\" option will cause all the others rules will be removed, do you "
            "want to continue?");
  EXPECT_EQ(notifier.Messages()[0].caption, "Warning");
  EXPECT_EQ(notifier.Messages()[0].buttons, MessageButtons::YesNo);

  editor.SetNoneCheck(true);
  // The notifier still answers Yes, so None is confirmed the same way and written as "NONE".
  EXPECT_EQ(editor.Ok(), "NONE");
  EXPECT_EQ(notifier.Messages().back().text,
            "Selecting the \"NONE\" option will cause all the others rules will be removed, do "
            "you want to continue?");
}

// A port text is accepted only if it is a whole number from 0 to 65535. Surrounding spaces are
// allowed, but signs, letters, trailing junk and empty text are not. A refused text gives exactly
// one message and no result.
TEST(RuleEditorModel, PortEditsOutsideTheRangeKeepTheDialogOpen) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {{"0", true},      {"65535", true}, {" 443 ", true},
                        {"65536", false}, {"-1", false},   {"abc", false},
                        {"", false},      {"80x", false},  {"100000", false}};
  for (const Case& c : cases) {
    test::RecordingNotifier notifier;
    RuleEditorModel editor(notifier);
    editor.Show("Protocol==TCP and RemotePort==1");
    editor.SetRemotePortText(c.text);
    const auto result = editor.Ok();
    EXPECT_EQ(result.has_value(), c.accepted) << c.text;
    EXPECT_EQ(notifier.Messages().size(), c.accepted ? 0u : 1u) << c.text;
  }
}

TEST(RuleEditorModel, TextThatDoesNotCompileShowsANewRule) {
  test::RecordingNotifier notifier;
  RuleEditorModel editor(notifier);
  // An unknown field name fails compilation. Show reports "Rule string error!" and falls back to
  // the default values, so Ok writes the default rule.
  editor.Show("Protocol==TCP and Bogus==1");
  ASSERT_EQ(notifier.Messages().size(), 1u);
  EXPECT_EQ(notifier.Messages()[0].text, "Rule string error!");
  EXPECT_EQ(notifier.Messages()[0].caption, "Error");
  EXPECT_EQ(editor.Values(), RuleEditorValues{});
  EXPECT_EQ(editor.Ok(), "Protocol==IP and Direction==Both");
}

}  // namespace
}  // namespace tw
