// The server side of SCRAM-SHA-256 (RFC 5802 / 7677) as MongoDB runs it over saslStart and
// saslContinue. Passwords are used as given (the tests' passwords are ASCII, where SASLprep
// changes nothing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavolk::testing::scram {

struct Exchange {
  std::string user;               // from the client's first message
  std::string client_first_bare;  // "n=user,r=nonce"
  std::string server_first;       // "r=...,s=...,i=..."
  std::string nonce;              // the combined nonce
  bool skip_empty_exchange = false;
};

// Reads the client's first message ("n,,n=user,r=nonce") and builds the server's answer.
std::optional<Exchange> start(std::string_view client_first, std::string_view salt);

// Checks the client's final message against `password`; the server's final message
// ("v=signature") when the proof holds.
std::optional<std::string> finish(const Exchange& exchange, std::string_view client_final,
                                  std::string_view password, std::string_view salt);

constexpr int kIterations = 4096;

}  // namespace tavolk::testing::scram
