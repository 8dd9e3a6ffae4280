// One table of configured hosts for every engine that builds an http(s) URL from a host:
// what the URL makes of each (nothing for a host it refuses). The hosts hold none of the
// characters the engines refuse before parsing (white space, "/", "\", "?", "#", "@") and no
// colon (an engine may cut a port off first), so every engine must answer the same.
#pragma once

#include <optional>
#include <string_view>

namespace tavolk::testing {

struct HostCase {
  std::string_view host;
  std::optional<std::string_view> url_host;
};

inline constexpr HostCase kHostCases[] = {
    {"search.example", "search.example"},
    {"Search.EXAMPLE", "search.example"},
    {"under_score.local", "under_score.local"},
    {"example.com.", "example.com."},
    {"b\xc3\xbc"
     "cher.example",
     "xn--bcher-kva.example"},
    {"B\xc3\x9c"
     "CHER.example",
     "xn--bcher-kva.example"},
    {"exa%6Dple.com", "example.com"},  // percent-decoded
    {"127.0.0.1", "127.0.0.1"},
    {"0x7f.1", "127.0.0.1"},
    {"0177.0.0.1", "127.0.0.1"},
    {"2130706433", "127.0.0.1"},
    {"1.2.3.4.", "1.2.3.4"},
    {"[::1]", "[::1]"},
    {"[0:0:0:0:0:0:0:1]", "[::1]"},
    {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
    {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
    // Refused before any lookup.
    {"256.0.0.1", std::nullopt},
    {"1.2.3.256", std::nullopt},
    {"4294967296", std::nullopt},
    {"1.2.3.4.5", std::nullopt},
    {"0x100.0.0.1", std::nullopt},
    {"host.09", std::nullopt},  // a last label of digits is an IPv4 part: 9 is no octal digit
    {"host.0x", std::nullopt},
    {"xn--", std::nullopt},
    {"xn--zz.example", std::nullopt},
    {"a\xe2\x80\x8d"
     "b.example",
     std::nullopt},           // a joiner where none may stand
    {"a%2fb", std::nullopt},  // decodes to "/"
    {"a%00b", std::nullopt},
    {"a%", std::nullopt},
    {"%41%", std::nullopt},
    {"a<b", std::nullopt},
    {"a>b", std::nullopt},
    {"a^b", std::nullopt},
    {"a|b", std::nullopt},
    {"a[b", std::nullopt},
    {"a\x7f"
     "b",
     std::nullopt},
    {"[::1", std::nullopt},
    {"[not-an-address]", std::nullopt},
    {"[1.2.3.4]", std::nullopt},
    {"[]", std::nullopt},
};

}  // namespace tavolk::testing
