/*
 * Pins the JSON form of connection records, host keys and engine names, down to the exact error
 * text. Records are read in two ways: from an already parsed value, where errors have no position,
 * and from file text, where they carry a line and a column. Table rows feed malformed input
 * through small helpers that return "ok" or the error. Golden texts then fix key order, null
 * handling and layout, and reading the output back must give equal records.
 */
#include <gtest/gtest.h>

#include "tavolk/core/connection.hpp"

namespace tavolk {
namespace {

// Left without its closing brace so that a case can append members. Whoever uses it must add "}".
// It holds exactly the members that have no default.
constexpr const char* kValid =
    R"({"id":"c1","name":"Main","engine":"postgres","environment":"local","host":"h",)"
    R"("port":5432,"read_only":false)";

// Reads one record from a command argument; "ok" or the error text.
std::string read_argument(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().to_string();
  auto config = json::read_value<ConnectionConfig>(*value, read_connection_config);
  return config ? "ok" : config.error().to_string();
}

// Reads the whole list straight from text, so its errors end in a line and column, unlike those of
// read_argument.
std::string read_file(const std::string& text) {
  auto list = read_connection_list(text);
  return list ? "ok" : list.error().to_string();
}

// Fills every field except auth_database and path. The name holds a quote, a tab, a slash and a
// non-ASCII letter, so the golden text shows which of them get escaped.
ConnectionConfig full_config() {
  ConnectionConfig c;
  c.id = "6f1c0d4e-0000-4000-8000-000000000001";
  c.name = "Prod \"main\"\t/é";
  c.engine = EngineKind::Sqlserver;
  c.environment = Environment::Production;
  c.host = "db.example";
  c.port = 1433;
  c.username = "sa";
  c.database = "master";
  c.tls = TlsMode::Require;
  c.tls_ca_file = "~/ca.pem";
  c.read_only = true;
  c.ssh = SshConfig{"bastion", 2222, "me", SshAuth{SshAuth::Method::Key, "~/.ssh/id"}};
  c.group = "Team";
  c.order = -3;
  return c;
}

// Appending can give a key twice, while "!" swaps a member and keeps keys unique. A second port of
// the right type is reported as a duplicate, but one with a wrong type is reported for its type.
// Repeated unknown keys are accepted. Null is fine for username but not for order, which may be
// left out yet not be null.
TEST(ConnectionArgument, ReadingRules) {
  struct Case {
    std::string extra;  // appended members (or a replacement when it starts with "!")
    const char* error;
  } cases[] = {
      {"", "ok"},
      {R"(,"port":"5432")", "invalid type: string \"5432\", expected u16"},
      {"!{\"port\":\"5432\"}", "invalid type: string \"5432\", expected u16"},
      {"!{\"port\":70000}", "invalid value: integer `70000`, expected u16"},
      {"!{\"port\":-1}", "invalid value: integer `-1`, expected u16"},
      {"!{\"port\":5432.0}", "invalid type: floating point `5432.0`, expected u16"},
      {"!{\"port\":1e3}", "invalid type: floating point `1000.0`, expected u16"},
      {"!{\"name\":null}", "invalid type: null, expected a string"},
      {"!{\"read_only\":null}", "invalid type: null, expected a boolean"},
      {"!{\"order\":null}", "invalid type: null, expected i64"},
      {"!{\"order\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"!{\"engine\":\"Postgres\"}",
       "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `sqlserver`, `mongodb`, "
       "`clickhouse`, `cassandra`, `qdrant`, `opensearch`, `redis`, `vector`, `sqlite`"},
      {"!{\"engine\":{\"sqlite\":null}}", "ok"},
      {"!{\"engine\":{\"sqlite\":1}}", "invalid type: integer `1`, expected unit"},
      {"!{\"engine\":{}}", "invalid value: map, expected map with a single key"},
      {"!{\"engine\":5}", "invalid type: integer `5`, expected string or map"},
      {"!{\"environment\":\"prod\"}",
       "unknown variant `prod`, expected one of `local`, `development`, `staging`, `production`"},
      {"!{\"tls\":\"on\"}", "unknown variant `on`, expected `disable` or `require`"},
      {R"(,"password":"x","extra":[1,{}])", "ok"},
      {R"(,"username":null)", "ok"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"method":"agent","path":"x"}})", "ok"},
      {R"(,"ssh":{"host":"b","username":"u"})", "missing field `auth`"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"method":"key"}})", "missing field `path`"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"path":"k"}})", "missing field `method`"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"method":"Key"}})",
       "unknown variant `Key`, expected one of `password`, `key`, `agent`"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"method":1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"(,"ssh":{"host":"b","username":"u","auth":"password"})",
       "invalid type: string \"password\", expected internally tagged enum SshAuth"},
      {R"(,"ssh":{"host":"b","username":"u","auth":["key","/k"]})", "ok"},
      {R"(,"ssh":{"host":"b","username":"u","auth":["key"]})",
       "invalid length 0, expected struct variant SshAuth::Key with 1 element"},
      {R"(,"ssh":5)", "invalid type: integer `5`, expected struct SshConfig"},
      // A key given twice is refused in an argument as in a file, although the argument
      // was parsed into a value first.
      {R"(,"port":5)", "duplicate field `port`"},
      {R"(,"extra":1,"extra":2)", "ok"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"method":"key","path":"a","path":"b"}})",
       "duplicate field `path`"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"method":"key","method":"key","path":"a"}})",
       "duplicate field `method`"},
      {R"(,"ssh":{"host":"b","username":"u","auth":{"path":5,"method":"key"}})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    std::string text;
    if (!c.extra.empty() && c.extra[0] == '!') {
      // Replace one member of the valid record with the given one.
      auto patch = json::parse(c.extra.substr(1));
      auto base = json::parse(std::string(kValid) + "}");
      ASSERT_TRUE(patch && base);
      // Overwrites the member of the same name, so the wrong value is tested without a duplicate
      // key getting in the way.
      for (const auto& [k, v] : patch->as_object()) base->as_object().set(k, v);
      // The record goes back through text, so the writer must keep number forms apart. If 5432.0
      // were written as 5432, the case expecting a floating point error would read as valid.
      text = json::write(*base);
    } else {
      text = std::string(kValid) + c.extra + "}";
    }
    EXPECT_EQ(read_argument(text), c.error) << text;
  }
  // Environment, host, port and read_only are missing too, but the error names the first required
  // field in record order.
  EXPECT_EQ(read_argument(R"({"id":"c","name":"n"})"), "missing field `engine`");
  // Here read_only is the one required member left out. Absent tls, ssh, group and order raise no
  // error because they have defaults.
  EXPECT_EQ(read_argument(R"({"id":"c","name":"n","engine":"redis","environment":"local",)"
                          R"("host":"h","port":1})"),
            "missing field `read_only`");
  EXPECT_EQ(read_argument("5"), "invalid type: integer `5`, expected struct ConnectionConfig");
}

// Elements follow the field order of the record. The first array stops after read_only, the
// twelfth element, and the last four fields take defaults. With 8 elements the error says 11, not
// 8: positions 8 to 10 may be absent, and position 11, counted from zero, is read_only, which may
// not. With 5 elements the missing port is at position 5.
TEST(ConnectionArgument, ArrayForm) {
  EXPECT_EQ(
      read_argument(R"(["i","n","postgres","local","h",5432,null,null,null,"disable",null,true])"),
      "ok");
  EXPECT_EQ(read_argument(R"(["i","n","postgres","local","h",5432,null,null])"),
            "invalid length 11, expected struct ConnectionConfig with 16 elements");
  EXPECT_EQ(read_argument(R"(["i","n","postgres","local","h"])"),
            "invalid length 5, expected struct ConnectionConfig with 16 elements");
  EXPECT_EQ(read_argument(R"(["i","n","postgres","local","h",1,null,null,null,"disable",null,)"
                          R"(true,null,null,null,0,"x"])"),
            "invalid length 17, expected fewer elements in array");
}

// Columns count from 1 and point at the place where the reader noticed the fault. In the duplicate
// port row that is column 26, the closing quote of the second key. A record with 17 elements gives
// "trailing characters" here, whereas the same fault in an argument is described as an array with
// too many elements.
TEST(ConnectionFile, ReadingRulesWithPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "ok"},
      {" \n [ ] \n", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {R"([{"id":"c","name":"n","engine":"postgres","environment":"local","host":"h","port":1}])",
       "missing field `read_only` at line 1 column 84"},
      {R"([{"id":"c","port":1,"port":2}])", "duplicate field `port` at line 1 column 26"},
      {R"([{"id":"c","engine":null}])", "expected value at line 1 column 21"},
      {R"([{"id":"c","port":"5432"}])",
       "invalid type: string \"5432\", expected u16 at line 1 column 24"},
      {R"([{"id":"c","port":70000}])",
       "invalid value: integer `70000`, expected u16 at line 1 column 23"},
      {R"([{"id":"c","tls":"on"}])",
       "unknown variant `on`, expected `disable` or `require` at line 1 column 21"},
      {R"([["i","n","postgres","local","h",5432,null,null]])",
       "invalid length 11, expected struct ConnectionConfig with 16 elements at line 1 column 48"},
      {R"([["i","n","postgres","local","h",1,null,null,null,"disable",null,true,null,null,null,0,"x"]])",
       "trailing characters at line 1 column 88"},
      // Inside a key login each fault stands at its own value, wherever the method is.
      {R"([{"ssh":{"auth":{"path":5,"method":"key"}}}])",
       "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"([{"ssh":{"auth":{"method":"key","path":"a",)"
       "\n"
       R"("path":"b"}}}])",
       "duplicate field `path` at line 2 column 6"},
      {R"([{"ssh":{"auth":{"method":"key","method":"agent"}}}])",
       "duplicate field `method` at line 1 column 40"},
      {R"([{"ssh":{"auth":{"path":"a","method":"agent","x":[}}}])",
       "expected value at line 1 column 51"},
  };
  // The input is printed on failure because several rows differ by just a few characters.
  for (const Case& c : cases) EXPECT_EQ(read_file(c.text), c.error) << c.text;
}

TEST(ConnectionFile, FileFormGoldenText) {
  ConnectionConfig c = full_config();
  // Sets just four fields, so the golden text also pins the defaults: postgres, local, TLS
  // disabled, not read-only and order 0.
  ConnectionConfig plain;
  plain.id = "p";
  plain.name = "Local";
  plain.host = "localhost";
  plain.port = 5432;
  std::string text = serialize_connection_list({c, plain}, json::Style::Pretty);
  // Key order and two-space indentation are part of the expected form. An unset tls_ca_file is
  // left out altogether, as in the second record, while other unset optional fields are written as
  // null. The slash and "é" stay as they are; the quotes and the tab are escaped.
  EXPECT_EQ(text, R"([
  {
    "id": "6f1c0d4e-0000-4000-8000-000000000001",
    "name": "Prod \"main\"\t/é",
    "engine": "sqlserver",
    "environment": "production",
    "host": "db.example",
    "port": 1433,
    "username": "sa",
    "database": "master",
    "auth_database": null,
    "tls": "require",
    "tls_ca_file": "~/ca.pem",
    "read_only": true,
    "ssh": {
      "host": "bastion",
      "port": 2222,
      "username": "me",
      "auth": {
        "method": "key",
        "path": "~/.ssh/id"
      }
    },
    "path": null,
    "group": "Team",
    "order": -3
  },
  {
    "id": "p",
    "name": "Local",
    "engine": "postgres",
    "environment": "local",
    "host": "localhost",
    "port": 5432,
    "username": null,
    "database": null,
    "auth_database": null,
    "tls": "disable",
    "read_only": false,
    "ssh": null,
    "path": null,
    "group": null,
    "order": 0
  }
])");
  // An empty list has no line break inside, even in the pretty style.
  EXPECT_EQ(serialize_connection_list({}, json::Style::Pretty), "[]");
  auto back = read_connection_list(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Reading back must restore the omitted tls_ca_file and the null fields as unset, or the records
  // would not compare equal.
  EXPECT_EQ(*back, (std::vector<ConnectionConfig>{c, plain}));
}

// The password member is no field of the record, so reading ignores it and writing cannot bring it
// back. Members missing from the input, such as username, come out as explicit nulls or defaults.
TEST(ConnectionInterface, CompactFormAndUnknownKeysDropped) {
  auto value = json::parse(std::string(kValid) + R"(,"password":"secret"})");
  ASSERT_TRUE(value);
  auto config = json::read_value<ConnectionConfig>(*value, read_connection_config);
  ASSERT_TRUE(config);
  EXPECT_EQ(serialize_connection_list({*config}, json::Style::Compact),
            R"([{"id":"c1","name":"Main","engine":"postgres","environment":"local","host":"h",)"
            R"("port":5432,"username":null,"database":null,"auth_database":null,"tls":"disable",)"
            R"("read_only":false,"ssh":null,"path":null,"group":null,"order":0}])");
}

// The value form keeps the order host, port, algorithm, fingerprint, key. Unlike many connection
// fields none has a default here, so an object with just host and port fails on algorithm, the
// first one missing.
TEST(HostKey, ReadsAllFiveFieldsAndWritesInOrder) {
  HostKey key{"h", 22, "ssh-ed25519", "SHA256:abc", "AAAA"};
  json::Value v = host_key_to_value(key);
  EXPECT_EQ(
      json::write(v),
      R"({"host":"h","port":22,"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc","key":"AAAA"})");
  auto back = json::read_value<HostKey>(v, read_host_key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);
  auto missing = json::parse(R"({"host":"h","port":22})");
  EXPECT_EQ(json::read_value<HostKey>(*missing, read_host_key).error().to_string(),
            "missing field `algorithm`");
  EXPECT_EQ(
      host_key_debug(key),
      R"(HostKey { host: "h", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", key: "AAAA" })");
}

// The display name is capitalised and the stored name is not, so the two cannot stand in for each
// other. Lookup is case-sensitive and refuses "Postgres".
TEST(EngineKind, NamesAndDisplay) {
  EXPECT_EQ(engine_kind_display(EngineKind::Sqlserver), "Sqlserver");
  // Goes through the list of all kinds, so a listed kind whose name does not map back to itself
  // fails here.
  for (EngineKind kind : kAllEngineKinds)
    EXPECT_EQ(engine_kind_from_name(engine_kind_name(kind)), kind);
  EXPECT_FALSE(engine_kind_from_name("Postgres"));
}

}  // namespace
}  // namespace tavolk
