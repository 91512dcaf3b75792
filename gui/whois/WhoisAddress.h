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

// The address in `text` as the whois client takes it, of either family: what DottedAddress
// takes, or an IPv6 address that inet_pton reads whole, bare ("2001:db8::1") or in brackets
// followed by ':' and a port of up to five digits ("[2001:db8::1]:443"), as the list writes
// one. An IPv6 address is given in its compressed form, which holds only hexadecimal digits,
// colons and dots. Anything else gives nothing.
[[nodiscard]] std::optional<std::string> WhoisAddress(std::string_view text);

}  // namespace tw
