#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The address in `text` as the whois client takes it ("10.1.2.3"). The text is four decimal
// octets of one to three digits, each at most 255, joined by dots ("010.001.002.003" as the
// list shows them, or "10.1.2.3"), optionally followed by ':', blanks and a port of up to
// five digits, as the list writes an address with its port. Anything else gives nothing.
[[nodiscard]] std::optional<std::string> DottedAddress(std::string_view text);

}  // namespace tw
