// An SSH public key as the known_hosts files and host-key trust handle it: the key's
// algorithm name and its wire-format blob (RFC 4253 §6.6), plus the OpenSSH text form
// ("ssh-ed25519 AAAA... comment") and the SHA-256 fingerprint that users compare.
//
// Nothing here touches libssh: the blob is decoded only as far as its leading type name,
// which is what the known-hosts rules compare.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/result.hpp"

namespace tavolk::ssh {

struct PublicKey {
  std::string algorithm;  // the type name at the start of the blob, e.g. "ssh-ed25519"
  std::string blob;       // the raw wire-format bytes

  bool operator==(const PublicKey&) const = default;
};

// A key in OpenSSH public-key text with its optional comment.
struct PublicKeyText {
  PublicKey key;
  std::optional<std::string> comment;  // everything after the second field, when present
};

// Standard base64 (RFC 4648 §4) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard base64; the padding may be left out. Nothing but the alphabet and the
// final padding is accepted. Fails with a short English reason.
Expected<std::string, std::string> base64_decode(std::string_view text);

// A key from the base64 of its blob. Fails when the text is not base64 or the blob does not
// start with a well-formed type name.
Expected<PublicKey, std::string> public_key_from_base64(std::string_view base64);

// A key from its raw blob, under the same rule.
Expected<PublicKey, std::string> public_key_from_blob(std::string blob);

// Parses "algorithm base64 [comment]" (fields separated by spaces or tabs). The algorithm
// field must name the blob's own type. Fails with a short English reason.
Expected<PublicKeyText, std::string> parse_public_key_text(std::string_view text);

// "algorithm base64", without a comment.
std::string public_key_text(const PublicKey& key);

// "SHA256:" and the base64 of the blob's SHA-256 digest without "=" padding (43 characters).
std::string sha256_fingerprint(const PublicKey& key);

// True for the OpenSSH certificate types ("...-cert-v01@openssh.com").
bool is_certificate(const PublicKey& key);

}  // namespace tavolk::ssh
