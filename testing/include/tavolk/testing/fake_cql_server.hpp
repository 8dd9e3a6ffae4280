// A fake Cassandra node speaking the CQL native protocol v4 on loopback, for the tests of
// the Cassandra engine: OPTIONS/SUPPORTED, STARTUP with or without PasswordAuthenticator
// (SASL PLAIN through AUTH_RESPONSE), REGISTER answered with READY, and QUERY answered by a
// script: rows (paged by the request's page size and paging state), void, set-keyspace,
// schema-change or an ERROR frame, each after an optional delay. Replies to requests of one
// connection are sent as they become ready, so a slow request never holds back another
// stream. TLS with the in-process test CA. Its frame code is its own, written from the
// protocol description, so it cannot share a misreading with the engine's client; the
// official Node.js driver checks it in CTest (testing/peers/cassandra).
//
// Thread safety: every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/testing/test_ca.hpp"

namespace tavolk::testing {

namespace cql {
using Bytes = std::vector<std::uint8_t>;
// Type options ([option] of the protocol).
Bytes type(std::uint16_t id);  // a simple type: 0x0009 int, 0x000D varchar, ...
Bytes custom(std::string_view class_name);
Bytes list_of(const Bytes& element);
Bytes set_of(const Bytes& element);
Bytes map_of(const Bytes& key, const Bytes& value);
Bytes tuple_of(const std::vector<Bytes>& elements);
Bytes udt(std::string_view keyspace, std::string_view name,
          const std::vector<std::pair<std::string, Bytes>>& fields);
// Values.
Bytes be(std::uint64_t value, int size);  // big-endian, `size` bytes
Bytes text(std::string_view text);
Bytes uuid(std::string_view canonical);  // "123e4567-e89b-12d3-a456-426614174000"
// A [bytes] element inside a collection, tuple or UDT value; nullopt is a null element.
Bytes element(const std::optional<Bytes>& value);
Bytes collection(const std::vector<std::optional<Bytes>>& elements);  // count + elements
}  // namespace cql

struct CqlColumn {
  std::string name;
  cql::Bytes type;  // an [option]
};
using CqlCell = std::optional<cql::Bytes>;

struct CqlAnswer {
  enum class Kind { Rows, Void, SetKeyspace, SchemaChange, Error };
  Kind kind = Kind::Rows;
  std::vector<CqlColumn> columns;
  std::vector<std::vector<CqlCell>> rows;
  std::string keyspace;              // SetKeyspace
  std::int32_t error_code = 0x2200;  // Error: Invalid by default
  std::string error_message;
  std::chrono::milliseconds delay{0};  // before the reply (each page)
  // A lying reply: its header announces a body of this many bytes, the body sent is the
  // real one (shorter), and the rest never comes.
  std::optional<std::uint32_t> announced_length;

  static CqlAnswer error(std::string message, std::int32_t code = 0x2200);
};

struct FakeCqlOptions {
  std::string address = "127.0.0.1";
  // PasswordAuthenticator with this one account; no authentication when absent.
  std::optional<std::pair<std::string, std::string>> account;
  // TLS with the test CA's server certificate (cert_file/key_file of these).
  std::optional<TestCertificates> tls;
};

class FakeCqlServer {
 public:
  using Script = std::function<CqlAnswer(const std::string& cql)>;

  explicit FakeCqlServer(FakeCqlOptions options = {});
  ~FakeCqlServer();
  FakeCqlServer(const FakeCqlServer&) = delete;
  FakeCqlServer& operator=(const FakeCqlServer&) = delete;

  std::uint16_t port() const;
  // The script answers every QUERY (each page asks again; the fake slices the rows). By
  // default every statement answers an Invalid error "unconfigured table".
  void script(Script script);
  // Every QUERY text received, in arrival order (USE included), one entry per page.
  std::vector<std::string> queries() const;
  // Consistency and page size of the last QUERY.
  std::uint16_t last_consistency() const;
  std::int32_t last_page_size() const;
  std::size_t connections() const;
  // Closes every open connection; the listener stays.
  void drop_connections();
  // While set, STARTUP requests get no reply: a reopening client stalls there.
  void stall_startup(bool stall);

  struct State;  // the server's own; public only for its connection objects

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavolk::testing
