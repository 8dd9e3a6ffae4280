#include "tavolk/testing/fake_cql_server.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavolk::testing {

namespace cql {

Bytes be(std::uint64_t value, int size) {
  Bytes out;
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

namespace {
void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
Bytes short_string(std::string_view s) {
  Bytes out = be(s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
}  // namespace

Bytes type(std::uint16_t id) {
  return be(id, 2);
}
Bytes custom(std::string_view class_name) {
  Bytes out = be(0, 2);
  append(out, short_string(class_name));
  return out;
}
Bytes list_of(const Bytes& element) {
  Bytes out = be(0x20, 2);
  append(out, element);
  return out;
}
Bytes set_of(const Bytes& element) {
  Bytes out = be(0x22, 2);
  append(out, element);
  return out;
}
Bytes map_of(const Bytes& key, const Bytes& value) {
  Bytes out = be(0x21, 2);
  append(out, key);
  append(out, value);
  return out;
}
Bytes tuple_of(const std::vector<Bytes>& elements) {
  Bytes out = be(0x31, 2);
  append(out, be(elements.size(), 2));
  for (const auto& e : elements) append(out, e);
  return out;
}
Bytes udt(std::string_view keyspace, std::string_view name,
          const std::vector<std::pair<std::string, Bytes>>& fields) {
  Bytes out = be(0x30, 2);
  append(out, short_string(keyspace));
  append(out, short_string(name));
  append(out, be(fields.size(), 2));
  for (const auto& [field, t] : fields) {
    append(out, short_string(field));
    append(out, t);
  }
  return out;
}
Bytes text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
Bytes uuid(std::string_view canonical) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (char c : canonical) {
    int v = nibble(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (out.size() != 16) throw std::invalid_argument("not a UUID");
  return out;
}
Bytes element(const std::optional<Bytes>& value) {
  if (!value) return be(0xFFFFFFFF, 4);
  Bytes out = be(value->size(), 4);
  append(out, *value);
  return out;
}
Bytes collection(const std::vector<std::optional<Bytes>>& elements) {
  Bytes out = be(elements.size(), 4);
  for (const auto& e : elements) append(out, element(e));
  return out;
}

}  // namespace cql

CqlAnswer CqlAnswer::error(std::string message, std::int32_t code) {
  CqlAnswer answer;
  answer.kind = Kind::Error;
  answer.error_code = code;
  answer.error_message = std::move(message);
  return answer;
}

namespace {

using asio::ip::tcp;
using cql::Bytes;

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  virtual void close() = 0;
};

}  // namespace

struct FakeCqlServer::State : std::enable_shared_from_this<FakeCqlServer::State> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  FakeCqlOptions options;

  mutable std::mutex mutex;
  Script script = [](const std::string&) { return CqlAnswer::error("unconfigured table"); };
  std::vector<std::string> queries;
  std::uint16_t last_consistency = 0;
  std::int32_t last_page_size = 0;
  std::size_t accepted = 0;
  bool stall_startup = false;
  std::list<std::weak_ptr<Connection>> open;

  void accept();
};

namespace {

// Reads a request body.
class BodyReader {
 public:
  explicit BodyReader(const Bytes& body) : body_(body) {}
  bool ok() const { return ok_; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>((body_[at_] << 8) | body_[at_ + 1]);
    at_ += 2;
    return v;
  }
  std::int32_t i32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | body_[at_ + i];
    at_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::uint8_t byte() { return need(1) ? body_[at_++] : 0; }
  std::string take(std::size_t n) {
    if (!need(n)) return {};
    std::string out(body_.begin() + static_cast<std::ptrdiff_t>(at_),
                    body_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }

 private:
  bool need(std::size_t n) {
    if (body_.size() - at_ < n) ok_ = false;
    return ok_;
  }
  const Bytes& body_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

template <class Stream>
class StreamConnection : public Connection,
                         public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  StreamConnection(std::shared_ptr<FakeCqlServer::State> state, Stream stream)
      : state_(std::move(state)), stream_(std::move(stream)) {}

  void start() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read_header();
    } else {
      auto self = this->shared_from_this();
      stream_.async_handshake(asio::ssl::stream_base::server, [self](const std::error_code& ec) {
        if (!ec) self->read_header();
      });
    }
  }

  void close() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      std::error_code ignored;
      self->lowest().shutdown(tcp::socket::shutdown_both, ignored);
      self->lowest().close(ignored);
    });
  }

 private:
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  void read_header() {
    auto self = this->shared_from_this();
    asio::async_read(
        stream_, asio::buffer(header_), [self](const std::error_code& ec, std::size_t) {
          if (ec) return;
          const std::uint32_t length = (std::uint32_t{self->header_[5]} << 24) |
                                       (std::uint32_t{self->header_[6]} << 16) |
                                       (std::uint32_t{self->header_[7]} << 8) | self->header_[8];
          if (length > 256u * 1024 * 1024) return;
          self->body_.assign(length, 0);
          asio::async_read(self->stream_, asio::buffer(self->body_),
                           [self](const std::error_code& ec2, std::size_t) {
                             if (ec2) return;
                             self->handle();
                             self->read_header();
                           });
        });
  }

  Bytes frame(std::uint8_t opcode, const Bytes& body) const {
    Bytes out{0x84, 0x00, header_[2], header_[3], opcode};
    auto length = cql::be(body.size(), 4);
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  static Bytes short_string(std::string_view s) {
    Bytes out = cql::be(s.size(), 2);
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }

  static Bytes error_body(std::int32_t code, std::string_view message) {
    Bytes out = cql::be(static_cast<std::uint32_t>(code), 4);
    auto m = short_string(message);
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }

  void send(Bytes bytes, std::chrono::milliseconds delay = {}) {
    auto self = this->shared_from_this();
    if (delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), delay);
      timer->async_wait([self, timer, bytes = std::move(bytes)](const std::error_code&) mutable {
        self->send(std::move(bytes));
      });
      return;
    }
    writes_.push_back(std::move(bytes));
    if (writes_.size() == 1) write_next();
  }

  void write_next() {
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(writes_.front()),
                      [self](const std::error_code& ec, std::size_t) {
                        if (ec) return;
                        self->writes_.pop_front();
                        if (!self->writes_.empty()) self->write_next();
                      });
  }

  void handle() {
    const std::uint8_t version = header_[0];
    const std::uint8_t opcode = header_[4];
    if (version != 0x04) {
      Bytes out{static_cast<std::uint8_t>(0x80 | 0x04), 0x00, header_[2], header_[3], 0x00};
      auto body = error_body(0x000A, "Invalid or unsupported protocol version (" +
                                         std::to_string(version) + "); supported versions are (4)");
      auto length = cql::be(body.size(), 4);
      out.insert(out.end(), length.begin(), length.end());
      out.insert(out.end(), body.begin(), body.end());
      return send(std::move(out));
    }
    switch (opcode) {
      case 0x05: {  // OPTIONS
        Bytes body = cql::be(2, 2);
        for (auto [key, value] :
             {std::pair{"CQL_VERSION", "3.4.5"}, std::pair{"COMPRESSION", ""}}) {
          auto k = short_string(key);
          body.insert(body.end(), k.begin(), k.end());
          if (*value) {
            auto count = cql::be(1, 2);
            body.insert(body.end(), count.begin(), count.end());
            auto v = short_string(value);
            body.insert(body.end(), v.begin(), v.end());
          } else {
            auto count = cql::be(0, 2);
            body.insert(body.end(), count.begin(), count.end());
          }
        }
        return send(frame(0x06, body));
      }
      case 0x01:  // STARTUP
        if (std::lock_guard lock(state_->mutex); state_->stall_startup) return;
        if (state_->options.account) {
          return send(frame(0x03, short_string("org.apache.cassandra.auth.PasswordAuthenticator")));
        }
        authenticated_ = true;
        return send(frame(0x02, {}));
      case 0x0F: {  // AUTH_RESPONSE
        BodyReader reader(body_);
        auto length = reader.i32();
        auto token = length > 0 ? reader.take(static_cast<std::size_t>(length)) : std::string();
        const auto& [user, password] = *state_->options.account;
        if (token == std::string(1, '\0') + user + '\0' + password) {
          authenticated_ = true;
          return send(frame(0x10, cql::be(0xFFFFFFFF, 4)));
        }
        auto first = token.find('\0', 1);
        auto given = token.substr(1, first == std::string::npos ? std::string::npos : first - 1);
        return send(frame(0x00, error_body(0x0100, "Provided username " + given +
                                                       " and/or password are incorrect")));
      }
      case 0x0B:  // REGISTER
        return send(frame(0x02, {}));
      case 0x07:  // QUERY
        return query();
      default:
        return send(
            frame(0x00, error_body(0x000A, "Unsupported opcode " + std::to_string(opcode))));
    }
  }

  void query() {
    if (!authenticated_) {
      return send(frame(0x00, error_body(0x0100, "You have not logged in")));
    }
    BodyReader reader(body_);
    auto length = reader.i32();
    std::string cql = length > 0 ? reader.take(static_cast<std::size_t>(length)) : std::string();
    auto consistency = reader.u16();
    auto flags = reader.byte();
    std::int32_t page_size = 5000;
    std::size_t offset = 0;
    if (flags & 0x01) {  // values: the fake takes none
      return send(frame(0x00, error_body(0x000A, "The fake server takes no bound values")));
    }
    if (flags & 0x04) page_size = reader.i32();
    if (flags & 0x08) {
      auto n = reader.i32();
      auto state = reader.take(static_cast<std::size_t>(std::max(n, 0)));
      for (char c : state) offset = offset * 256 + static_cast<std::uint8_t>(c);
    }
    if (!reader.ok() || page_size <= 0) {
      return send(frame(0x00, error_body(0x000A, "Malformed QUERY")));
    }
    FakeCqlServer::Script script;
    {
      std::lock_guard lock(state_->mutex);
      state_->queries.push_back(cql);
      state_->last_consistency = consistency;
      state_->last_page_size = page_size;
      script = state_->script;
    }
    CqlAnswer answer = script(cql);
    Bytes body;
    auto put = [&body](const Bytes& b) { body.insert(body.end(), b.begin(), b.end()); };
    switch (answer.kind) {
      case CqlAnswer::Kind::Error:
        return send(frame(0x00, error_body(answer.error_code, answer.error_message)), answer.delay);
      case CqlAnswer::Kind::Void: put(cql::be(1, 4)); break;
      case CqlAnswer::Kind::SetKeyspace:
        put(cql::be(3, 4));
        put(short_string(answer.keyspace));
        break;
      case CqlAnswer::Kind::SchemaChange:
        put(cql::be(5, 4));
        put(short_string("CREATED"));
        put(short_string("KEYSPACE"));
        put(short_string("ks"));
        break;
      case CqlAnswer::Kind::Rows: {
        put(cql::be(2, 4));
        const std::size_t end =
            std::min(answer.rows.size(), offset + static_cast<std::size_t>(page_size));
        const bool more = end < answer.rows.size();
        put(cql::be(0x0001 | (more ? 0x0002 : 0), 4));
        put(cql::be(answer.columns.size(), 4));
        if (more) {
          put(cql::be(4, 4));
          put(cql::be(end, 4));
        }
        put(short_string("ks"));
        put(short_string("t"));
        for (const auto& column : answer.columns) {
          put(short_string(column.name));
          put(column.type);
        }
        put(cql::be(end > offset ? end - offset : 0, 4));
        for (std::size_t r = offset; r < end; ++r) {
          for (const auto& c : answer.rows[r]) put(cql::element(c));
        }
        break;
      }
    }
    Bytes reply = frame(0x08, body);
    if (answer.announced_length) {
      auto length = cql::be(*answer.announced_length, 4);
      std::copy(length.begin(), length.end(), reply.begin() + 5);
    }
    send(std::move(reply), answer.delay);
  }

  std::shared_ptr<FakeCqlServer::State> state_;
  Stream stream_;
  std::array<std::uint8_t, 9> header_{};
  Bytes body_;
  std::deque<Bytes> writes_;
  bool authenticated_ = false;
};

}  // namespace

void FakeCqlServer::State::accept() {
  auto self = shared_from_this();
  acceptor.async_accept([self](const std::error_code& ec, tcp::socket socket) {
    if (ec) return;
    std::shared_ptr<Connection> connection;
    if (self->tls) {
      connection = std::make_shared<StreamConnection<asio::ssl::stream<tcp::socket>>>(
          self, asio::ssl::stream<tcp::socket>(std::move(socket), *self->tls));
    } else {
      connection = std::make_shared<StreamConnection<tcp::socket>>(self, std::move(socket));
    }
    {
      std::lock_guard lock(self->mutex);
      ++self->accepted;
      self->open.remove_if([](const auto& weak) { return weak.expired(); });
      self->open.push_back(connection);
    }
    connection->start();
    self->accept();
  });
}

FakeCqlServer::FakeCqlServer(FakeCqlOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(state_->options.tls->cert_file.string());
    state_->tls->use_private_key_file(state_->options.tls->key_file.string(),
                                      asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(state_->options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->accept();
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

FakeCqlServer::~FakeCqlServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FakeCqlServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

void FakeCqlServer::script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

std::vector<std::string> FakeCqlServer::queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

std::uint16_t FakeCqlServer::last_consistency() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_consistency;
}

std::int32_t FakeCqlServer::last_page_size() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_page_size;
}

std::size_t FakeCqlServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

void FakeCqlServer::stall_startup(bool stall) {
  std::lock_guard lock(state_->mutex);
  state_->stall_startup = stall;
}

void FakeCqlServer::drop_connections() {
  std::list<std::weak_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    open = state_->open;
  }
  for (auto& weak : open) {
    if (auto connection = weak.lock()) connection->close();
  }
}

}  // namespace tavolk::testing
