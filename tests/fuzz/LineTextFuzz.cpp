// libFuzzer target for the texts read back from the main list: the address columns parsed
// as "%d.%d.%d.%d:%d" or an IPv6 address, bare or "[...]:port", and the detail pane's explanation
// built from a line's column texts. The list holds what the program wrote, but export files and
// tests feed it any text. The input is seven tab-separated column texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/CaptureRecord.h"
#include "display/Explanation.h"
#include "display/LineTexts.h"
#include "fuzz/FuzzSupport.h"

using tw::fuzz::Check;

namespace {

void CheckIpv6Text(const tw::AddressAndPort& parsed) {
  Check(parsed.netAddr == 0, "an IPv6 text has no IPv4 address");
  const std::string printed = tw::Ipv6PortText(parsed.address6, tw::HostToNet16(parsed.port));
  const auto again = tw::ParseAddressText(printed);
  Check(again && again->ipv6 && again->address6 == parsed.address6 && again->port == parsed.port,
        "an IPv6 text read back prints and reads back the same");
  Check(tw::PortOfAddressText(printed) == parsed.port, "the explanation reads the same port");
  const auto bare = tw::ParseAddressText(tw::Ipv6Text(parsed.address6));
  Check(bare && bare->ipv6 && bare->address6 == parsed.address6 && bare->port == 0,
        "an IPv6 address alone");
}

void CheckAddressText(const std::string& text) {
  const auto parsed = tw::ParseAddressText(text);
  (void)tw::PortOfAddressText(text);
  if (!parsed) return;
  if (parsed->ipv6) return CheckIpv6Text(*parsed);
  // What was read back prints as a text that reads back the same.
  const std::string printed = tw::AddressPortText(parsed->netAddr, tw::HostToNet16(parsed->port));
  const auto again = tw::ParseAddressText(printed);
  Check(again && again->netAddr == parsed->netAddr && again->port == parsed->port,
        "an address text read back prints and reads back the same");
  Check(tw::PortOfAddressText(printed) == parsed->port, "the explanation reads the same port");
  const auto bare = tw::ParseAddressText(tw::AddressText(parsed->netAddr));
  Check(bare && bare->netAddr == parsed->netAddr && bare->port == 0, "an address alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw::fuzz::AsText(data, size);
  tw::ColumnTexts columns;
  std::size_t start = 0;
  for (std::size_t i = 0; i < columns.size() && start <= text.size(); ++i) {
    const std::size_t tab = i + 1 < columns.size() ? text.find('\t', start) : text.npos;
    const std::size_t end = tab == text.npos ? text.size() : tab;
    columns[i] = std::string(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& column : columns) CheckAddressText(column);

  const auto packet = tw::ExplainLine(tw::DisplayMode::Packet, columns);
  const auto session = tw::ExplainLine(tw::DisplayMode::Session, columns);
  Check(packet && session, "packet and session lines are explained");
  Check(!tw::ExplainLine(tw::DisplayMode::ErrorMessage, columns), "error-log lines are not");
  Check(packet->find(columns[3]) != std::string::npos, "the source column is in the text");
  Check(session->starts_with("Occurrence time: " + columns[0]), "a session starts with its time");
  return 0;
}
