// The host of an http or https URL, parsed as the URL standard's host parser does, so that
// every HTTP engine reads a configured host by the same rules and refuses the same hosts
// before any name lookup:
// - "[...]": an IPv6 address, written back compressed in lower case inside the brackets
//   (never with a dotted IPv4 tail);
// - otherwise percent-decoded, then UTS #46 ToASCII (non-transitional, bidi and joiner
//   checks; no hyphen, DNS-length or STD3 checks), which also lower-cases; a forbidden domain
//   code point (controls, space, "#%/:<>?@[\]^|") refuses it;
// - a name whose last label is a number goes through the IPv4 parser (decimal, "0x"
//   hexadecimal and leading-zero octal parts, the last part filling the remaining bytes) and
//   is written dotted; a number out of range refuses it.
// A port is no part of a host: a colon is refused (an engine that drops ":port" cuts it
// off first). Each engine words a refusal its own way.
//
// Lives in the library tavolk::url_host, apart from core, because ICU comes with it; only the
// engines that take a host name link it.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavolk::http {

// The host as the URL writes it, or nothing for a host the URL refuses.
std::optional<std::string> parse_url_host(std::string_view text);

}  // namespace tavolk::http
