#include <gtest/gtest.h>

#include <cerrno>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/write.hpp"

namespace tavolk {
namespace {

const HostKey kKey{"db.example", 2222, "ssh-ed25519", "SHA256:abc", "AAAAC3Nz"};

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    std::string text;
  } cases[] = {
      {CoreError::connection("  raw message\n"), "  raw message\n"},
      {CoreError::connection(""), ""},
      {CoreError::query("syntax error"), "syntax error"},
      {CoreError::unknown_connection("c1"), "connection not found: c1"},
      {CoreError::not_connected("c1"), "not connected: c1"},
      {CoreError::unsupported_engine(std::string(engine_kind_display(EngineKind::Sqlserver))),
       "no adapter for Sqlserver"},
      {CoreError::unknown_view("locks"), "unknown view: locks"},
      {CoreError::unknown_host_key(kKey),
       "db.example:2222 is not a known SSH host yet. Its ssh-ed25519 key fingerprint is "
       "SHA256:abc."},
      {CoreError::host_key_changed(kKey, "/home/u/.ssh/known_hosts", 7),
       "The SSH host key of db.example:2222 has changed (now SHA256:abc). Tavolk will not "
       "connect until the old key is removed from /home/u/.ssh/known_hosts, line 7."},
      {CoreError::invalid_input(
           "The local profile is unavailable until settings recovery finishes"),
       "invalid input: The local profile is unavailable until settings recovery finishes"},
      {CoreError::secrets("locked"), "secret storage: locked"},
      // A fault names its file; the connection list keeps its own words.
      {CoreError(IoError::from_errno(ENOENT)).in_file("connections.json"),
       "could not read or write the connection list: No such file or directory (os error 2)"},
      {CoreError(IoError::from_errno(ENOSPC)).in_file("queries.json"),
       "could not read or write queries.json: No space left on device (os error 28)"},
      {CoreError(IoError::other("file is too large")),
       "could not read or write a file: file is too large"},
      {CoreError(json::Error{"trailing characters", 3, 4}).in_file("connections.json"),
       "corrupt connection list: trailing characters at line 3 column 4"},
      {CoreError(json::Error{"trailing characters", 3, 4}).in_file("settings-backups/1/queries.json"),
       "corrupt settings-backups/1/queries.json: trailing characters at line 3 column 4"},
      {CoreError(json::Error{"missing field `id`", 0, 0}), "corrupt JSON: missing field `id`"},
      {CoreError::invalid_input("x").in_file("queries.json"), "invalid input: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(core_error_display(c.error), c.text);
}

TEST(CoreError, DebugForm) {
  EXPECT_EQ(core_error_debug(CoreError::invalid_input("a \"b\"")), R"(InvalidInput("a \"b\""))");
  EXPECT_EQ(
      core_error_debug(CoreError::host_key_changed(kKey, "/k", 3)),
      R"(HostKeyChanged { key: HostKey { host: "db.example", port: 2222, algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", key: "AAAAC3Nz" }, file: "/k", line: 3 })");
}

TEST(CommandError, CarriesHostKeyOnlyForUnknownHost) {
  CommandError unknown = command_error_from(CoreError::unknown_host_key(kKey));
  EXPECT_EQ(
      json::write(command_error_to_value(unknown)),
      R"({"message":"db.example:2222 is not a known SSH host yet. Its ssh-ed25519 key fingerprint is SHA256:abc.","host_key":{"host":"db.example","port":2222,"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc","key":"AAAAC3Nz"}})");
  CommandError changed = command_error_from(CoreError::host_key_changed(kKey, "/k", 1));
  EXPECT_FALSE(changed.host_key);
  EXPECT_EQ(json::write(command_error_to_value(CommandError{"boom", std::nullopt})),
            R"({"message":"boom","host_key":null})");
}

}  // namespace
}  // namespace tavolk
