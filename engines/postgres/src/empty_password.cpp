/*
 * Runs just the login part of the PostgreSQL protocol over its own connection, to learn whether a
 * server accepts a password, and ends the connection once it does. login_target turns connection
 * settings into an address, and password_login connects there, sets up TLS when the target asks
 * for it and hands over to exchange. That loop lets the server lead: each authentication request
 * it sends picks the reply, until success or an error. Wire frames the messages for both
 * transports, while Scram carries the client's nonce and first message from one SCRAM step to the
 * next, so one Scram object must serve the whole exchange.
 */
#include "empty_password.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace tavolk::postgres {

namespace {

// The major version sits in the upper 16 bits and the minor in the lower, so 3.0 is 196608.
constexpr std::uint32_t kProtocolVersion3 = 3u << 16;
// The server's messages before and during authentication are short; anything longer is not
// the protocol this exchange speaks.
constexpr std::uint32_t kMessageLimit = 64 * 1024;

// Request codes that open the body of an 'R' message; exchange chooses its reply by them.
constexpr std::int32_t kAuthOk = 0;
constexpr std::int32_t kAuthCleartext = 3;
constexpr std::int32_t kAuthMd5 = 5;
constexpr std::int32_t kAuthSasl = 10;
constexpr std::int32_t kAuthSaslContinue = 11;
constexpr std::int32_t kAuthSaslFinal = 12;

CoreError connection_error(std::string text) {
  return CoreError::connection(std::move(text));
}

// Reads a big-endian number, the protocol's byte order. Each byte is widened before the shift,
// because a byte of 0x80 or more moved 24 places would not fit a signed int.
std::uint32_t get_u32(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// EVP_EncodeBlock writes a NUL after the text, hence the extra byte, which the resize drops again.
// For 18 input bytes the buffer is 4 * 6 + 1 = 25 and the result 24 characters.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// EVP_DecodeBlock counts three bytes for every four characters, padding included, so the trailing
// '=' are counted and taken off: "QQ==" reports 3, has 2 of padding and leaves 1 byte. A length
// that is no multiple of four, or a character outside the alphabet, gives nullopt.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

// The digest as 32 lowercase hex digits, the form the MD5 login hashes again and sends.
std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return hex(digest, size);
}

std::array<unsigned char, 32> hmac_sha256(const unsigned char* key, std::size_t key_size,
                                          std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_size),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return out;
}

// The server's messages over the plain socket or the TLS channel.
class Wire {
 public:
  // Both are borrowed and must outlive the Wire. A null tls means that bytes go over the plain
  // socket.
  Wire(Socket& socket, TlsChannel* tls) : socket_(socket), tls_(tls) {}

  // The length counts its own four bytes but not the type byte, so an empty body is sent with
  // length 4. Type '\0' means no type byte at all, which is how the startup message has to begin.
  Result<void> send(char type, std::string_view body) {
    std::string message;
    if (type != '\0') message += type;
    unsigned char length[4];
    put_u32(length, static_cast<std::uint32_t>(body.size() + 4));
    message.append(reinterpret_cast<const char*>(length), 4);
    message.append(body);
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (tls_ != nullptr) return tls_->write(bytes, static_cast<int>(message.size()));
    return socket_.send_all(bytes, message.size());
  }

  struct Message {
    char type = 0;
    std::string body;
  };

  Result<Message> receive() {
    unsigned char head[5];
    TAVOLK_CHECK(read_exactly(head, sizeof head));
    std::uint32_t length = get_u32(head + 1);
    // A length below 4 would wrap around in the subtraction below, and the upper limit bounds what
    // a server can make the client allocate. The check must therefore come before the body is
    // created.
    if (length < 4 || length > kMessageLimit)
      return fail(
          connection_error("the server answered the login in a way the client cannot "
                           "read"));
    Message message{static_cast<char>(head[0]), std::string(length - 4, '\0')};
    TAVOLK_CHECK(
        read_exactly(reinterpret_cast<unsigned char*>(message.body.data()), message.body.size()));
    return message;
  }

 private:
  // A stream may deliver a message in pieces, so reading goes on until size bytes are there. An
  // empty body returns at once without touching the connection; zero bytes while some are still
  // due means the server has closed it.
  Result<void> read_exactly(unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t got = 0;
      if (tls_ != nullptr) {
        got = TAVOLK_TRY(tls_->read(data, static_cast<int>(size), "reading the login answer"));
      } else {
        got = TAVOLK_TRY(socket_.receive(data, size, "reading the login answer"));
      }
      if (got == 0)
        return fail(connection_error("the server closed the connection during the login"));
      data += got;
      size -= got;
    }
    return {};
  }

  Socket& socket_;
  TlsChannel* tls_;
};

// The primary message of an ErrorResponse body ("M" field).
std::string error_message(std::string_view body) {
  // The body is a run of fields, each a type byte and a text ended by NUL, with one more NUL after
  // the last. A body cut off in the middle of a field, or one without an 'M', falls through to the
  // general text.
  std::size_t i = 0;
  while (i < body.size() && body[i] != '\0') {
    char field = body[i++];
    std::size_t end = body.find('\0', i);
    if (end == std::string_view::npos) break;
    if (field == 'M') return std::string(body.substr(i, end - i));
    i = end + 1;
  }
  return "the server refused the login";
}

// SCRAM-SHA-256 (RFC 5802, RFC 7677), without channel binding. The password is used as it
// is: the engine sends only the empty one, which SASLprep leaves unchanged.
class Scram {
 public:
  explicit Scram(std::string_view password) : password_(password) {}

  Result<std::string> first_message() {
    // 18 is a multiple of three, so the nonce is 24 base64 characters without padding. None of
    // them is a comma, which would end the attribute.
    unsigned char random[18];
    if (RAND_bytes(random, sizeof random) != 1)
      return fail(connection_error("could not make a login nonce: " + openssl_text()));
    client_nonce_ = base64(random, sizeof random);
    // The server ignores the name here and takes the startup message's user.
    first_bare_ = "n=,r=" + client_nonce_;
    // "n,," says that the client uses no channel binding and names no other identity. It is left
    // out of first_bare_ because the signed text in final_message starts after it.
    return "n,," + first_bare_;
  }

  // Needs first_message to have run, since it checks the server's nonce against client_nonce_ and
  // signs first_bare_. The challenge has the form "r=<nonce>,s=<salt>,i=<count>".
  Result<std::string> final_message(std::string_view server_first) {
    std::string nonce;
    std::optional<std::vector<unsigned char>> salt;
    int iterations = 0;
    std::size_t i = 0;
    while (i < server_first.size()) {
      std::size_t end = server_first.find(',', i);
      if (end == std::string_view::npos) end = server_first.size();
      std::string_view part = server_first.substr(i, end - i);
      if (part.starts_with("r=")) nonce = std::string(part.substr(2));
      if (part.starts_with("s=")) salt = unbase64(part.substr(2));
      if (part.starts_with("i="))
        std::from_chars(part.data() + 2, part.data() + part.size(), iterations);
      i = end + 1;
    }
    // The server must extend the client's nonce with characters of its own; one that is different
    // or merely echoed is refused. An iteration count that is missing or not a number has stayed 0
    // and is refused too.
    if (!nonce.starts_with(client_nonce_) || nonce.size() == client_nonce_.size() || !salt ||
        iterations <= 0)
      return fail(connection_error("the server's SCRAM challenge cannot be read"));
    unsigned char salted[32];
    if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), salt->data(),
                          static_cast<int>(salt->size()), iterations, EVP_sha256(), sizeof salted,
                          salted) != 1)
      return fail(connection_error("could not answer the SCRAM challenge: " + openssl_text()));
    std::array<unsigned char, 32> client_key = hmac_sha256(salted, sizeof salted, "Client Key");
    unsigned char stored_key[32];
    unsigned int stored_size = 0;
    EVP_Digest(client_key.data(), client_key.size(), stored_key, &stored_size, EVP_sha256(),
               nullptr);
    std::string without_proof = "c=biws,r=" + nonce;  // biws: "n,," in base64
    // Both sides compute this text separately, so the server's message goes in exactly as
    // received; rebuilding it from the parsed parts could change a byte and spoil the proof.
    std::string auth_message = first_bare_ + "," + std::string(server_first) + "," + without_proof;
    std::array<unsigned char, 32> signature =
        hmac_sha256(stored_key, sizeof stored_key, auth_message);
    // The proof is the client key XORed with the signature. A server that keeps only the hash of
    // the client key can undo the XOR, hash the result and compare.
    for (std::size_t k = 0; k < client_key.size(); ++k) client_key[k] ^= signature[k];
    return without_proof + ",p=" + base64(client_key.data(), client_key.size());
  }

 private:
  std::string_view password_;
  std::string client_nonce_;
  std::string first_bare_;
};

Result<void> exchange(Wire& wire, const LoginTarget& target, std::string_view password) {
  std::string startup;
  unsigned char version[4];
  put_u32(version, kProtocolVersion3);
  startup.append(reinterpret_cast<const char*>(version), 4);
  // Names and values alternate, each ended by NUL, and an empty name closes the list:
  // "user\0ann\0database\0shop\0\0".
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"user", target.user},
        {"database", target.database}}) {
    startup.append(key);
    startup += '\0';
    startup.append(value);
    startup += '\0';
  }
  startup += '\0';
  TAVOLK_CHECK(wire.send('\0', startup));

  Scram scram(password);
  for (;;) {
    Wire::Message message = TAVOLK_TRY(wire.receive());
    if (message.type == 'E') return fail(connection_error(error_message(message.body)));
    if (message.type != 'R') continue;  // NegotiateProtocolVersion, notices
    if (message.body.size() < 4)
      return fail(connection_error("the server's login request cannot be read"));
    auto code = static_cast<std::int32_t>(
        get_u32(reinterpret_cast<const unsigned char*>(message.body.data())));
    std::string_view data = std::string_view(message.body).substr(4);
    switch (code) {
      case kAuthOk:
        (void)wire.send('X', "");  // Terminate: the login was all this connection was for
        return {};
      case kAuthCleartext: {
        std::string answer(password);
        answer += '\0';
        TAVOLK_CHECK(wire.send('p', answer));
        break;
      }
      case kAuthMd5: {
        if (data.size() < 4) return fail(connection_error("the server's MD5 salt is missing"));
        // The inner hash covers password and user name, the outer one its hex text followed by the
        // four raw salt bytes. The salt may contain NUL, so it is copied by length.
        std::string inner = md5_hex(std::string(password) + target.user);
        std::string answer = "md5" + md5_hex(inner + std::string(data.substr(0, 4)));
        answer += '\0';
        TAVOLK_CHECK(wire.send('p', answer));
        break;
      }
      case kAuthSasl: {
        bool offered = false;
        // The offered methods are NUL-terminated names, and an empty name ends the list.
        for (std::size_t i = 0; i < data.size();) {
          std::size_t end = data.find('\0', i);
          if (end == std::string_view::npos || end == i) break;
          if (data.substr(i, end - i) == "SCRAM-SHA-256") offered = true;
          i = end + 1;
        }
        if (!offered)
          return fail(connection_error("the server offers no login method for a password"));
        std::string first = TAVOLK_TRY(scram.first_message());
        // The first SASL reply names the method and gives the length of the data after it; the
        // later reply to the challenge is the bare SCRAM text.
        std::string body = "SCRAM-SHA-256";
        body += '\0';
        unsigned char length[4];
        put_u32(length, static_cast<std::uint32_t>(first.size()));
        body.append(reinterpret_cast<const char*>(length), 4);
        body += first;
        TAVOLK_CHECK(wire.send('p', body));
        break;
      }
      case kAuthSaslContinue:
        TAVOLK_CHECK(wire.send('p', TAVOLK_TRY(scram.final_message(data))));
        break;
      case kAuthSaslFinal: break;  // AuthenticationOk or an error follows
      default:
        return fail(connection_error("the server asks for a login method other than a password"));
    }
  }
}

}  // namespace

Result<LoginTarget> login_target(const PostgresConnectParams& params) {
  LoginTarget target;
  std::string hostaddr;
  std::string port;
  for (const auto& [key, value] : params.settings) {
    if (key == "host") target.host = value;
    if (key == "hostaddr") hostaddr = value;
    if (key == "port") port = value;
    if (key == "user") target.user = value;
    if (key == "dbname") target.database = value;
  }
  // A missing or non-numeric port leaves target.port at its initial value.
  std::from_chars(port.data(), port.data() + port.size(), target.port);
  target.ca_file = params.ca_file;
  // A given hostaddr is used without a lookup. A host that starts with '/' is a Unix socket
  // directory and leaves ip_address empty, which also turns TLS off below.
  if (!hostaddr.empty()) {
    target.ip_address = hostaddr;
  } else if (!target.host.starts_with('/')) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list each address once per type. Only the first
    // result is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0)
      return fail(connection_error("could not translate host name \"" + target.host +
                                   "\" to address: " + ::gai_strerror(status)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    char text[NI_MAXHOST];
    if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0)
      return fail(connection_error("could not read the address of \"" + target.host + "\""));
    target.ip_address = text;
  }
  // libpq sends no TLS over a Unix socket; neither does this.
  target.tls = params.tls == TlsMode::Require && !target.ip_address.empty();
  return target;
}

Result<void> password_login(const LoginTarget& target, std::string_view password) {
  // The deadline is fixed once, before connecting, rather than renewed for each step.
  Socket socket(std::chrono::steady_clock::now() + target.time_limit, "the login");
  TAVOLK_CHECK(socket.connect(target.ip_address, target.host, target.port));
  if (!target.tls) {
    Wire wire(socket, nullptr);
    return exchange(wire, target, password);
  }
  // The order matters: TLS is requested over the plain socket, then the handshake runs, and only
  // then does a Wire exist, so the startup message and the password travel through the channel.
  TAVOLK_CHECK(request_tls(socket));
  TlsChannel channel(socket);
  TAVOLK_CHECK(channel.handshake(target.ca_file, target.host));
  Wire wire(socket, &channel);
  return exchange(wire, target, password);
}

}  // namespace tavolk::postgres
