/*
 * Plays the server's part of a login in two calls. start reads the client's opening message and
 * returns an Exchange, and finish needs that Exchange unchanged, with the same salt, because proof
 * and signature cover the exact text of the messages. From the password, finish works out the key
 * the client must hold, compares it with the one recovered from the proof, and answers with its
 * own signature. A malformed message and a wrong password both end in nullopt.
 */
#include "scram.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace tavolk::testing::scram {

namespace {

using Digest = std::array<unsigned char, 32>;

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 18 bytes need 24 + 1. The resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' takes one off: a 32-byte
  // proof is 44 characters, decodes to 33 and ends at 32.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

Digest hmac(const Digest& key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return out;
}

// The iteration count must be the one start announces as "i=", or client and server derive
// different keys.
Digest salted_password(std::string_view password, std::string_view salt) {
  Digest out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

// The value of attribute `name` ("r", "n", "p", ...) in a comma-separated SCRAM message.
std::optional<std::string> attribute(std::string_view message, char name) {
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t comma = message.find(',', start);
    std::string_view part =
        message.substr(start, comma == std::string_view::npos ? message.npos : comma - start);
    // Only the first '=' separates name and value, so base64 padding stays in the value.
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return std::string(part.substr(2));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Exchange> start(std::string_view client_first, std::string_view salt) {
  if (client_first.substr(0, 3) != "n,,") return std::nullopt;
  Exchange exchange;
  exchange.client_first_bare = std::string(client_first.substr(3));
  auto user = attribute(exchange.client_first_bare, 'n');
  auto nonce = attribute(exchange.client_first_bare, 'r');
  if (!user || !nonce) return std::nullopt;
  exchange.user = *user;
  unsigned char random[18];
  RAND_bytes(random, sizeof random);
  // Eighteen bytes divide evenly by three, so the server's part is 24 characters without padding,
  // and base64 has no comma that would split the message.
  exchange.nonce = *nonce + base64(random, sizeof random);
  exchange.server_first = "r=" + exchange.nonce + ",s=" +
                          base64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) +
                          ",i=" + std::to_string(kIterations);
  return exchange;
}

std::optional<std::string> finish(const Exchange& exchange, std::string_view client_final,
                                  std::string_view password, std::string_view salt) {
  std::size_t proof_at = client_final.find(",p=");
  if (proof_at == std::string_view::npos) return std::nullopt;
  std::string_view without_proof = client_final.substr(0, proof_at);
  auto nonce = attribute(without_proof, 'r');
  auto proof = unbase64(client_final.substr(proof_at + 3));
  // The size check must come before the XOR below, which reads 32 bytes of the proof.
  if (!nonce || *nonce != exchange.nonce || !proof || proof->size() != 32) return std::nullopt;

  const std::string auth_message =
      exchange.client_first_bare + "," + exchange.server_first + "," + std::string(without_proof);
  const Digest salted = salted_password(password, salt);
  const Digest client_key = hmac(salted, "Client Key");
  Digest stored_key{};
  SHA256(client_key.data(), client_key.size(), stored_key.data());
  const Digest client_signature = hmac(stored_key, auth_message);
  // The proof is the client key XOR the signature, so a second XOR gives the key back: 0x5A ^ 0x0F
  // is 0x55, and 0x55 ^ 0x0F is 0x5A again.
  Digest recovered{};
  for (std::size_t i = 0; i < recovered.size(); ++i)
    recovered[i] = static_cast<unsigned char>((*proof)[i]) ^ client_signature[i];
  Digest recovered_stored{};
  SHA256(recovered.data(), recovered.size(), recovered_stored.data());
  if (recovered_stored != stored_key) return std::nullopt;

  const Digest server_key = hmac(salted, "Server Key");
  const Digest server_signature = hmac(server_key, auth_message);
  return "v=" + base64(server_signature.data(), server_signature.size());
}

}  // namespace tavolk::testing::scram
