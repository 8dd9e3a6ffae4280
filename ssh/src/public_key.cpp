/*
 * Converts SSH public keys between their binary blob, base64 and the one-line text form, and
 * computes their fingerprints. The parsers build on one another: text is split into fields, its
 * base64 is decoded to a blob, and the blob's leading type name becomes the key's algorithm, so
 * that name comes from the key data. The key material after it is carried along without being
 * examined. Failures come back as short texts for the caller to put into its own message.
 */
#include "tavolk/ssh/public_key.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace tavolk::ssh {

namespace {

// A character's position is its 6-bit value; base64_value is the inverse and has to agree with it.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_field_separator(char c) {
  return c == ' ' || c == '\t';
}

// The type name that opens a key blob: a uint32 length and that many bytes.
Expected<std::string, std::string> blob_type_name(std::string_view blob) {
  if (blob.size() < 4) return fail(std::string("the key data is too short"));
  // The length is big-endian. Each char passes through uint8_t first, as a negative one would
  // otherwise be sign-extended and set the higher bits. The bytes 0, 0, 0, 11 announce the 11
  // characters of "ssh-ed25519".
  std::uint32_t length = (std::uint32_t(std::uint8_t(blob[0])) << 24) |
                         (std::uint32_t(std::uint8_t(blob[1])) << 16) |
                         (std::uint32_t(std::uint8_t(blob[2])) << 8) | std::uint8_t(blob[3]);
  // Comparing with size - 4 cannot underflow after the size test above, whereas length + 4 could
  // wrap around for a huge length.
  if (length == 0 || length > blob.size() - 4) {
    return fail(std::string("the key data does not start with a key type"));
  }
  std::string name(blob.substr(4, length));
  for (char c : name) {
    // Algorithm names are printable US-ASCII without spaces or commas (RFC 4251 §6).
    if (c <= ' ' || c > '~' || c == ',') {
      return fail(std::string("the key type name is not printable"));
    }
  }
  return name;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A lone byte still fills two characters, the second padded with zero bits: "M" (0x4D) gives the
  // values 19 and 16, hence "TQ==".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts padded and unpadded text, as hashed host entries and keys both pass through here. Empty
// text decodes to an empty string.
Expected<std::string, std::string> base64_decode(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  // A single leftover character holds 6 bits, too few for a byte. Padding may be left out, but if
  // present it must complete the group: "TQ" and "TQ==" pass, "TQ=" does not.
  if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0)) {
    return fail(std::string("invalid base64 length"));
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = base64_value(c);
    if (value < 0) return fail(std::string("invalid base64 character"));
    bits = (bits << 6) | std::uint32_t(value);
    if (++count == 4) {
      out += char((bits >> 16) & 0xff);
      out += char((bits >> 8) & 0xff);
      out += char(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  // Two leftover characters carry 12 bits: one byte and four spare bits that must be zero. "TQ"
  // leaves 1232, which yields 77, "M"; "TR" leaves 1233 and is refused, so that two spellings
  // cannot stand for the same byte.
  if (count == 2) {
    if (bits & 0xf) return fail(std::string("invalid base64 padding"));
    out += char((bits >> 4) & 0xff);
  } else if (count == 3) {
    // Three characters carry 18 bits: two bytes and two spare bits, under the same rule.
    if (bits & 0x3) return fail(std::string("invalid base64 padding"));
    out += char((bits >> 10) & 0xff);
    out += char((bits >> 2) & 0xff);
  }
  return out;
}

Expected<PublicKey, std::string> public_key_from_base64(std::string_view base64) {
  auto blob = base64_decode(base64);
  if (!blob) return fail(std::move(blob).error());
  return public_key_from_blob(std::move(*blob));
}

Expected<PublicKey, std::string> public_key_from_blob(std::string blob) {
  auto name = blob_type_name(blob);
  if (!name) return fail(std::move(name).error());
  return PublicKey{std::move(*name), std::move(blob)};
}

// Only spaces and tabs separate fields, so a line break right after the key stays in the base64
// field and makes decoding fail.
Expected<PublicKeyText, std::string> parse_public_key_text(std::string_view text) {
  std::size_t i = 0;
  auto next_field = [&]() {
    while (i < text.size() && is_field_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_field_separator(text[i])) ++i;
    return text.substr(start, i - start);
  };
  std::string_view algorithm = next_field();
  std::string_view base64 = next_field();
  if (algorithm.empty() || base64.empty()) {
    return fail(std::string("expected the key type, a space and the base64 key"));
  }
  auto key = public_key_from_base64(base64);
  if (!key) return fail(std::move(key).error());
  // The written type must agree with the one inside the blob, or the text would claim one kind of
  // key and hold another.
  if (key->algorithm != algorithm) {
    return fail("the key type " + std::string(algorithm) + " does not match the key data (" +
                key->algorithm + ")");
  }
  PublicKeyText out{std::move(*key), std::nullopt};
  while (i < text.size() && is_field_separator(text[i])) ++i;
  // The comment is everything left, inner spaces and control characters included; a caller that
  // writes it to a file has to check it, as learn_host_key does.
  if (i < text.size()) out.comment = std::string(text.substr(i));
  return out;
}

std::string public_key_text(const PublicKey& key) {
  return key.algorithm + " " + base64_encode(key.blob);
}

// Hashes the raw blob, not its text, so the key's comment has no influence. The 32-byte digest
// encodes to 44 characters, the last a "=" that is dropped, leaving 43 after the prefix.
std::string sha256_fingerprint(const PublicKey& key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest.data());
  std::string encoded =
      base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

bool is_certificate(const PublicKey& key) {
  return key.algorithm.ends_with("-cert-v01@openssh.com");
}

}  // namespace tavolk::ssh
