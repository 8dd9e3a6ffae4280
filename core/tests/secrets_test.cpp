/*
 * Checks how connection secrets are limited, written, put back after a failure and kept out of
 * output. The transaction tests give the save and delete functions an in-memory store with
 * scripted failures and callbacks that play the file steps, then compare the exact log of store
 * calls, because the order of reads, writes and restoring calls is what they pin down. Each table
 * row gets a fresh store, so a scripted failure cannot reach the next row. The leak test gathers
 * error texts, stderr and written files from failing runs and searches them for one marker string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavolk/core/secrets.hpp"
#include "tavolk/core/sessions.hpp"
#include "tavolk/testing/fake_engine.hpp"
#include "tavolk/testing/memory_secret_store.hpp"

namespace tavolk {
namespace {

using testing::MemorySecretStore;
using testing::SecretCall;
using Op = testing::SecretOperation;

// Counts pieces, not bytes: 640 times a four-byte character gives 2560 bytes. Zero times gives an
// empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SecretLimits, Table) {
  const std::string user_limit = "Attribute 'user' is longer than platform limit of 513 chars";
  const std::string secret_limit =
      "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    std::string key;
    // nullopt becomes a null pointer below, which means that only the key is checked.
    std::optional<std::string> secret;
    std::string error;  // empty: accepted
  };
  // The key limit counts bytes, and 513 is the last length accepted. The secret limit is 2560
  // bytes of UTF-16, which is 1280 code units of two bytes. A character outside the BMP takes two
  // units, so 640 of them make 1280 and just fit, while 641 make 1282. A character such as é takes
  // two bytes in UTF-8 but a single unit, so 1280 of them pass.
  const Case cases[] = {
      {"a connection id", id, "pw", ""},
      {"its SSH key", ssh_secret_key(id), "pw", ""},
      {"a key of 513 bytes", std::string(513, 'k'), std::nullopt, ""},
      {"a key of 514 bytes", std::string(514, 'k'), std::nullopt, user_limit},
      {"a key of 514 bytes with a secret", std::string(514, 'k'), "pw", user_limit},
      {"1280 UTF-16 code units", id, std::string(1280, 'x'), ""},
      {"1281 UTF-16 code units", id, std::string(1281, 'x'), secret_limit},
      {"640 characters outside the BMP are 1280 units", id, repeat("\U0001F511", 640), ""},
      {"641 of them are too many", id, repeat("\U0001F511", 641), secret_limit},
      {"two-byte characters count once", id, repeat("é", 1280), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked =
        check_secret_limits("tavolk.test", c.key, c.secret ? &*c.secret : nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), CoreError::Kind::Secrets);
      // core_error_display puts the "secret storage: " prefix in front of the bare limit message.
      EXPECT_EQ(core_error_display(checked.error()), "secret storage: " + c.error);
    }
  }
  // The SSH secret lives under the connection id with a suffix, and the credential target is that
  // key, a dot and the service name.
  EXPECT_EQ(ssh_secret_key("abc"), "abc/ssh");
  EXPECT_EQ(credential_target("app.id", "abc/ssh"), "abc/ssh.app.id");
}

// ---- Transactions -------------------------------------------------------------------------

const std::string kId = "c1";
// Has the form that ssh_secret_key gives for kId.
const std::string kSsh = "c1/ssh";

// Builds the two updates in a fixed order, password first and SSH secret second, and the store
// calls expected below follow it. An update holding nullopt is skipped without even a read.
std::vector<SecretUpdate> updates(std::optional<std::string> password,
                                  std::optional<std::string> ssh) {
  return {SecretUpdate{kId, std::move(password)}, SecretUpdate{kSsh, std::move(ssh)}};
}

ConnectionConfig stored_config() {
  ConnectionConfig config;
  config.id = kId;
  config.name = "db";
  return config;
}

// What the atomic write of connections.json answers on a full disk.
CoreError storage_error() {
  // 28 is ENOSPC on Linux; its text, "No space left on device (os error 28)", is part of the
  // errors expected below.
  return CoreError::storage(IoError::from_errno(28)).in_file("connections.json");
}

TEST(SaveConnectionSecrets, NoValuesMeansNoStoreCallsButTheFileIsWritten) {
  MemorySecretStore store;
  int upserts = 0;
  Result<ConnectionConfig> saved =
      save_connection_secrets(store, updates(std::nullopt, std::nullopt), [&] {
        // Counted so that a skipped file step and a repeated one would both show.
        ++upserts;
        return Result<ConnectionConfig>(stored_config());
      });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, kId);
  EXPECT_EQ(upserts, 1);
  EXPECT_TRUE(store.calls().empty());
}

TEST(SaveConnectionSecrets, SetsAndDeletesInOrder) {
  MemorySecretStore store;
  store.put(kSsh, "old ssh");
  Result<ConnectionConfig> saved = save_connection_secrets(
      store, updates("new pw", ""), [] { return Result<ConnectionConfig>(stored_config()); });
  ASSERT_TRUE(saved);
  // Both reads come before the first write, so the earlier values are known before anything
  // changes.
  EXPECT_EQ(store.calls(),
            (std::vector<SecretCall>{
                {Op::Get, kId}, {Op::Get, kSsh}, {Op::Set, kId}, {Op::Delete, kSsh}}));
  EXPECT_EQ(store.contents(), (std::map<std::string, std::string>{{kId, "new pw"}}));

  // Deleting a secret that is not there succeeds too.
  store.clear_calls();
  // The first save already removed kSsh, so this delete meets a key that is absent.
  EXPECT_TRUE(save_connection_secrets(store, updates(std::nullopt, ""),
                                      [] { return Result<ConnectionConfig>(stored_config()); }));
}

TEST(SaveConnectionSecrets, RestorationTable) {
  struct Case {
    const char* name;
    // What the store holds before the save. It is loaded with put, which leaves no entry in the
    // call log.
    std::map<std::string, std::string> before;
    std::optional<std::string> password, ssh;
    // Sets up failures in the store after it is loaded; null means that the store works
    // throughout.
    std::function<void(MemorySecretStore&)> script;
    bool file_fails;
    std::vector<SecretCall> calls;
    std::string error;
  };
  // Takes the place of the original error when putting the old values back fails as well.
  const std::string restore = "secret storage: " + std::string(kSecretsRestoreFailedMessage);
  // Restoring walks back through the updates and begins with the one whose write failed, not the
  // one before it. In the SSH row the Set of kSsh fails; kSsh had no earlier value, so it is
  // deleted, and then kId is set to "old" again. In the row after that the Set of kSsh fails
  // twice, once as the write and once as the restoring call, and kId is still put back.
  const Case cases[] = {
      {"the file fails: the previous password is back",
       {{kId, "old"}},
       "new",
       std::nullopt,
       nullptr,
       true,
       {{Op::Get, kId}, {Op::Set, kId}, {Op::Set, kId}},
       "could not read or write the connection list: No space left on device (os error 28)"},
      {"the file fails: a password that was not there is deleted again",
       {},
       "new",
       std::nullopt,
       nullptr,
       true,
       {{Op::Get, kId}, {Op::Set, kId}, {Op::Delete, kId}},
       "could not read or write the connection list: No space left on device (os error 28)"},
      {"the SSH secret fails: it is put back first, then the password",
       {{kId, "old"}},
       "new",
       "new ssh",
       [](MemorySecretStore& s) {
         // Only Set on kSsh fails. Putting kSsh back is a Delete here, so the restoring walk
         // itself succeeds and the store's own error is reported.
         s.fail_on(Op::Set, kSsh, CoreError::secrets("Platform secure storage failure: busy"));
       },
       false,
       {{Op::Get, kId},
        {Op::Get, kSsh},
        {Op::Set, kId},
        {Op::Set, kSsh},
        {Op::Delete, kSsh},
        {Op::Set, kId}},
       "secret storage: Platform secure storage failure: busy"},
      {"a restoring call fails: the restoration message, and the walk goes on",
       {{kId, "old"}, {kSsh, "old ssh"}},
       "new",
       "new ssh",
       [](MemorySecretStore& s) { s.fail_on(Op::Set, kSsh, CoreError::secrets("locked"), 2); },
       false,
       {{Op::Get, kId},
        {Op::Get, kSsh},
        {Op::Set, kId},
        {Op::Set, kSsh},
        {Op::Set, kSsh},
        {Op::Set, kId}},
       restore},
      {"a read failure changes nothing",
       {{kId, "old"}},
       "new",
       "new ssh",
       [](MemorySecretStore& s) {
         // The second read fails before any write was made, so there is nothing to put back and no
         // further call in the log.
         s.fail_on(Op::Get, kSsh, CoreError::secrets("Couldn't access platform secure storage: x"));
       },
       false,
       {{Op::Get, kId}, {Op::Get, kSsh}},
       "secret storage: Couldn't access platform secure storage: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySecretStore store;
    for (const auto& [key, value] : c.before) store.put(key, value);
    if (c.script) c.script(store);
    int upserts = 0;
    Result<ConnectionConfig> saved = save_connection_secrets(store, updates(c.password, c.ssh),
                                                             [&]() -> Result<ConnectionConfig> {
                                                               ++upserts;
                                                               // The file step comes after all the secret writes,
                                                               // so a failure here has to undo every one of them.
                                                               // Rows in which the store itself fails do not get
                                                               // this far.
                                                               if (c.file_fails)
                                                                 return fail(storage_error());
                                                               return stored_config();
                                                             });
    ASSERT_FALSE(saved);
    EXPECT_EQ(core_error_display(saved.error()), c.error);
    EXPECT_EQ(store.calls(), c.calls);
    // The contents are compared with the start only where no restoring call failed; the other row
    // is judged by its message and its calls.
    if (c.error != restore) {
      EXPECT_EQ(store.contents(), c.before);
    }
  }
}

TEST(DeleteConnectionSecrets, StepsAndRestoration) {
  struct Case {
    const char* name;
    bool forget_fails;
    bool remove_fails;
    // How often the connection is expected to be removed: 0 when forgetting the queries failed,
    // because that step comes first.
    int removes;
    std::vector<SecretCall> calls;
  };
  const std::vector<SecretCall> deletions = {
      {Op::Get, kId}, {Op::Get, kSsh}, {Op::Delete, kId}, {Op::Delete, kSsh}};
  // A failed delete shows the same first four calls, followed by the restoring ones in reverse
  // order. The store is empty in these rows, so restoring an absent secret means deleting it, not
  // setting it.
  std::vector<SecretCall> restored = deletions;
  restored.push_back({Op::Delete, kSsh});  // nothing was stored: deleted again, SSH first
  restored.push_back({Op::Delete, kId});
  const Case cases[] = {
      {"no credentials: both read, both deleted", false, false, 1, deletions},
      {"forgetting the queries fails: the connection is not removed", true, false, 0, restored},
      {"removing the connection fails", false, true, 1, restored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySecretStore store;
    int forgets = 0, removes = 0;
    Result<void> deleted = delete_connection_secrets(
        store, updates("", ""),
        [&]() -> Result<void> {
          ++forgets;
          // This runs after both secrets are deleted, so its failure must stop the removal and
          // still bring the secrets back.
          if (c.forget_fails) return fail(storage_error());
          return {};
        },
        [&]() -> Result<void> {
          ++removes;
          // A different kind of error from the one above, with the same restoring calls expected.
          if (c.remove_fails) return fail(CoreError::corrupt(json::Error{}));
          return {};
        });
    EXPECT_EQ(bool(deleted), !c.forget_fails && !c.remove_fails);
    EXPECT_EQ(forgets, 1);
    EXPECT_EQ(removes, c.removes);
    EXPECT_EQ(store.calls(), c.calls);
  }

  // Stored secrets come back after a failed delete.
  MemorySecretStore store;
  store.put(kId, "pw");
  store.put(kSsh, "passphrase");
  // Both secrets are already deleted when the removal fails, so the values read at the start are
  // the only copy to restore from.
  Result<void> deleted = delete_connection_secrets(
      store, updates("", ""), [] { return Result<void>(); },
      [] { return Result<void>(fail(storage_error())); });
  ASSERT_FALSE(deleted);
  EXPECT_EQ(store.contents(),
            (std::map<std::string, std::string>{{kId, "pw"}, {kSsh, "passphrase"}}));
}

// ---- A secret never leaks -----------------------------------------------------------------

TEST(SecretSentinel, NeverInErrorsStderrOrFiles) {
  // One distinctive text serves as password, SSH secret and over-long value, so a single search
  // covers every path below.
  const std::string sentinel = "Sentinel-Pa55word-7f3a9c";
  // The process id keeps runs at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavolk-sentinel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> errors;
  // Keeps three renderings of each error, display, debug and the command error as JSON, since a
  // secret could show in one and not in the others.
  auto note = [&](const CoreError& error) {
    errors.push_back(core_error_display(error));
    errors.push_back(core_error_debug(error));
    errors.push_back(json::write(command_error_to_value(command_error_from(error))));
  };

  ::testing::internal::CaptureStderr();
  {
    // A save whose file step writes the configuration and then fails: the secret is put
    // back and the answer is the file's error.
    MemorySecretStore store;
    Result<ConnectionConfig> saved = save_connection_secrets(
        store, updates(sentinel, sentinel), [&]() -> Result<ConnectionConfig> {
          // The file is really written, so the directory scan at the end has content to search.
          // The temporary stream closes at the end of this statement, before the failure is
          // returned.
          std::ofstream(dir / "connections.json")
              << serialize_connection_list({stored_config()}, json::Style::Pretty);
          return fail(storage_error());
        });
    ASSERT_FALSE(saved);
    note(saved.error());
    // A store that refuses every write, and a secret over the limit.
    store.fail_on(Op::Set, std::nullopt, CoreError::secrets("Platform secure storage failure: x"),
                  MemorySecretStore::kAlways);
    Result<ConnectionConfig> refused =
        save_connection_secrets(store, updates(sentinel, std::nullopt),
                                [] { return Result<ConnectionConfig>(stored_config()); });
    ASSERT_FALSE(refused);
    note(refused.error());
    // The sentinel has 24 characters, so 100 copies make 2400 UTF-16 units, well over the 1280
    // allowed.
    const std::string long_secret = repeat(sentinel, 100);
    Result<void> too_long = check_secret_limits("s", kId, &long_secret);
    ASSERT_FALSE(too_long);
    note(too_long.error());

    // Sessions: the engine and the tunnel fail after being handed the secrets.
    Runtime runtime(Runtime::Options{1, 2});
    SessionRegistry registry(runtime);
    auto connector = std::make_shared<testing::FakeConnector>(EngineKind::Postgres);
    registry.register_connector(connector);
    ConnectionConfig config = stored_config();
    config.host = "h";
    config.port = 1;
    ConnectionConfig through_ssh = config;
    through_ssh.ssh = SshConfig{"b", 22, "u", {}};
    // No tunnel opener is set on this registry, so the connect fails although it was handed both
    // secrets.
    Result<SessionInfo> no_tunnels = registry.connect(through_ssh, sentinel, sentinel);
    ASSERT_FALSE(no_tunnels);
    note(no_tunnels.error());
    connector->fail_next_connect(CoreError::connection("password authentication failed"));
    Result<SessionInfo> engine = registry.connect(config, sentinel, sentinel);
    ASSERT_FALSE(engine);
    note(engine.error());
    // Neither connect left a session behind, so this gives one more error to search.
    note(registry.load_series(config.id).error());
  }
  // Read after the scope above has destroyed the registry and the runtime, so anything they print
  // while shutting down is searched too.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(stderr_text.find(sentinel), std::string::npos);
  for (const std::string& text : errors) EXPECT_EQ(text.find(sentinel), std::string::npos) << text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find(sentinel), std::string::npos) << entry.path();
  }
  std::filesystem::remove_all(dir);
}

// The desktop store, when no Secret Service can be reached: a clear error, never a fallback.
// (The store itself is tested against a real keyring by the keyring integration test.)
TEST(CredentialStore, AnUnreachableServiceIsAClearError) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavolk-test-bus", 1);
  CredentialStore store("tavolk.test");
  Result<std::optional<std::string>> got = store.get("c1");
  ASSERT_FALSE(got);
  std::vector<Result<void>> results;
  // get returns another result type than set and delete_secret, so its error is wrapped again to
  // go through the same checks.
  results.push_back(fail(got.error()));
  results.push_back(store.set("c1", "pw"));
  results.push_back(store.delete_secret("c1"));
  for (const Result<void>& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Secrets);
    // rfind with position 0 can only match at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(core_error_display(result.error())
                  .rfind("secret storage: Couldn't access platform secure storage: ", 0),
              0u)
        << core_error_display(result.error());
  }
  // The limits are checked before the service is asked.
  Result<void> long_key = store.delete_secret(std::string(514, 'k'));
  // The service is still unreachable here, so an answer about the key's length shows that the
  // limit was checked first.
  ASSERT_FALSE(long_key);
  // text() is the bare message, without the prefix that core_error_display adds.
  EXPECT_EQ(long_key.error().text(), "Attribute 'user' is longer than platform limit of 513 chars");
}

}  // namespace
}  // namespace tavolk
