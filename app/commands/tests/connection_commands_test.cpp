// The connection list commands with their secrets: the three rows of a secret change, the
// SSH secret of a connection without SSH, restoration after a failed write, and a delete
// whose last step fails keeping the connection's secrets and its query history.
#include <future>

#include "fixture.hpp"
#include "tavolk/testing/gate.hpp"

namespace tavolk::app::testing {
namespace {

using tavolk::testing::SecretCall;
using tavolk::testing::SecretOperation;

// An atomic writer that fails every write, as a full or read-only disk would: the fault
// names the file, as the real writer's does.
Result<void> failing_writer(const std::filesystem::path& target, std::string_view) {
  // Only the file name is put in the error, without its folder, so the expected messages do not
  // depend on the random temporary path.
  return fail(CoreError(IoError::from_errno(EROFS)).in_file(target.filename().string()));
}

// The leading comma lets this be appended straight after the last member of the object that
// config() builds.
constexpr std::string_view kSsh =
    R"(,"ssh":{"host":"bastion","port":22,"username":"u","auth":{"method":"password"}})";

// Each test starts with initialized settings, since the connection commands are refused before
// that.
class ConnectionCommandsTest : public CommandsTest {
 protected:
  void SetUp() override { initialize(); }

  // The id and extra are pasted in without escaping. An extra must be empty or begin with a comma,
  // as kSsh does, or the arguments will not parse.
  std::string config(const std::string& id, std::string_view extra = "") {
    return R"({"id":")" + id +
           R"(","name":"Test","engine":"mongodb","environment":"local","host":"db.example",)"
           R"("port":27017,"read_only":false)" +
           std::string(extra) + "}";
  }
  // The secrets are passed as bare members without braces, so a test can leave a key out entirely
  // as well as send it as null or as empty text.
  Reply save_with(const std::string& id, std::string_view extra, std::string_view secrets) {
    return call("save_connection",
                R"({"config":)" + config(id, extra) + "," + std::string(secrets) + "}");
  }
};

// A record's answer reaches the bridge as the text its writer wrote, not as a value parsed
// back from that text.
TEST_F(ConnectionCommandsTest, AnswersAreWrittenOnce) {
  const std::string id = save("postgres");
  std::promise<CommandOutcome> promise;
  auto answered = promise.get_future();
  // invoke_handler is called directly because call() parses a text answer into Reply::value, which
  // would hide whether the outcome carried text or a value.
  ASSERT_TRUE(invoke_handler(state_, "list_connections", json::Value(json::Object{}),
                             [&](CommandOutcome outcome) { promise.set_value(outcome); }));
  // The wait is bounded and checked before get(), so a missing reply fails the test instead of
  // blocking it.
  ASSERT_EQ(answered.wait_for(tavolk::testing::kTestPatience), std::future_status::ready);
  const CommandOutcome outcome = answered.get();
  ASSERT_TRUE(outcome.ok);
  ASSERT_TRUE(outcome.text.has_value());
  // An outcome carries its answer in one place: with text set, value stays null, and json_text()
  // has to return that same text unchanged.
  EXPECT_TRUE(outcome.value.is_null());
  EXPECT_EQ(outcome.json_text(), *outcome.text);
  EXPECT_TRUE(outcome.text->starts_with(R"([{"id":")" + id + "\""));
}

TEST_F(ConnectionCommandsTest, SecretChangesFollowTheThreeRows) {
  const std::string id = save("mongodb", kSsh, R"("password":"old","sshSecret":"old-ssh")");
  ASSERT_EQ(secrets_->peek(id), "old");
  ASSERT_EQ(secrets_->peek(id + "/ssh"), "old-ssh");

  struct Row {
    const char* secrets;  // the password and sshSecret arguments
    std::optional<std::string> password;
    std::optional<std::string> ssh;
  };
  // The rows build on each other, since each save starts from the secrets the row before it left.
  // Row one sends no sshSecret at all and keeps "old-ssh", so an absent key acts like null. Row
  // two removes the SSH secret, and row three stores both again, which the checks after the loop
  // rely on.
  const Row rows[] = {
      {R"("password":null)", "old", "old-ssh"},                         // null keeps
      {R"("sshSecret":"")", "old", std::nullopt},                       // empty deletes
      {R"("password":"new","sshSecret":"new-ssh")", "new", "new-ssh"},  // text stores
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secrets);
    Reply saved = save_with(id, kSsh, row.secrets);
    ASSERT_TRUE(saved.ok) << saved.text();
    EXPECT_EQ(secrets_->peek(id), row.password);
    EXPECT_EQ(secrets_->peek(id + "/ssh"), row.ssh);
  }

  // A key whose value is absent is neither read nor written.
  secrets_->clear_calls();
  // The call log is emptied just before this save, so anything found in it was done by a save with
  // nothing to change.
  ASSERT_TRUE(save_with(id, kSsh, R"("password":null,"sshSecret":null)").ok);
  EXPECT_TRUE(secrets_->calls().empty());

  // Without SSH settings the stored SSH secret goes, whatever sshSecret says.
  ASSERT_TRUE(save_with(id, "", R"("sshSecret":"ignored")").ok);
  // The password was not sent in this save, so it stays "new" while the SSH secret is removed. The
  // searches below look for that value.
  EXPECT_EQ(secrets_->peek(id + "/ssh"), std::nullopt);
  EXPECT_EQ(secrets_->peek(id), "new");

  // Secrets never reach the list or the file.
  Reply list = call("list_connections");
  // The search for "new" means something only because no other part of this configuration contains
  // those letters. Keep that in mind when changing the names in config().
  EXPECT_EQ(list.text().find("new"), std::string::npos) << list.text();
  EXPECT_EQ(read_file(profile_ / "connections.json").find("new"), std::string::npos);
}

TEST_F(ConnectionCommandsTest, SaveAnswersTheStoredConfigurationAndRefreshesTheTray) {
  // The counter is compared with its value before the save, so refreshes made during set-up do not
  // matter.
  const int before = tray_refreshes_.load();
  Reply saved = save_with("", "", R"("password":"pw")");
  ASSERT_TRUE(saved.ok) << saved.text();
  // An empty id asks for a new connection, and the id is made by the command, so the test has to
  // read it from the answer.
  const std::string id(saved.value.find("id")->as_string());
  EXPECT_TRUE(is_lower_uuid(id)) << id;
  EXPECT_EQ(secrets_->peek(id), "pw");
  // The answer is the full stored form, not an echo of the request: optional fields that were not
  // sent appear as null, tls as "disable" and order as 0. A new configuration field changes this
  // text.
  EXPECT_EQ(saved.text(),
            R"({"id":")" + id +
                R"(","name":"Test","engine":"mongodb","environment":"local","host":"db.example",)"
                R"("port":27017,"username":null,"database":null,"auth_database":null,)"
                R"("tls":"disable","read_only":false,"ssh":null,"path":null,"group":null,)"
                R"("order":0})");
  EXPECT_EQ(tray_refreshes_.load(), before + 1);

  // An unknown non-empty id is added under that id, at the end.
  ASSERT_TRUE(save_with("chosen-id", "", R"("password":null)").ok);
  Reply list = call("list_connections");
  ASSERT_EQ(list.value.as_array().size(), 2u);
  EXPECT_EQ(compact(*list.value.as_array()[1].find("id")), R"("chosen-id")");

  // A validation failure touches nothing.
  secrets_->clear_calls();
  // A name of two spaces counts as missing. The request also carries a password, so the empty call
  // log shows that validation runs before the secret store is used.
  Reply invalid =
      call("save_connection", R"({"config":{"id":"","name":"  ","engine":"mongodb","environment":)"
                              R"("local","host":"h","port":1,"read_only":false},"password":"x"})");
  EXPECT_FALSE(invalid.ok);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(invalid.message().rfind("invalid input: ", 0), 0u) << invalid.message();
  EXPECT_TRUE(secrets_->calls().empty());
  // An id holding "/" could name another connection's SSH secret.
  Reply slashed = save_with(id + "/ssh", "", R"("password":"x")");
  EXPECT_EQ(slashed.message(), "invalid input: connection id must not contain \"/\"");
  EXPECT_TRUE(secrets_->calls().empty());
}

TEST_F(ConnectionCommandsTest, AFailedSaveRestoresTheSecretsInReverseOrder) {
  // Only a password is stored at first. The two secrets therefore need different repairs: the
  // password must be set back, and the SSH secret, which did not exist, must be deleted.
  const std::string id = save("mongodb", kSsh, R"("password":"old")");
  {
    // The store is replaced by one with the same path and list but the failing writer. The inner
    // block releases the lock before the next command, which needs the same store.
    auto connections = state_->connections.lock();
    *connections = ConnectionStore(connections->path(), connections->connections(), failing_writer);
  }
  const std::string file = read_file(profile_ / "connections.json");
  secrets_->clear_calls();
  Reply saved = save_with(id, kSsh, R"("password":"new","sshSecret":"new-ssh")");
  EXPECT_EQ(saved.message(),
            "could not read or write the connection list: Read-only file system (os error 30)");
  EXPECT_EQ(secrets_->peek(id), "old");
  EXPECT_EQ(secrets_->peek(id + "/ssh"), std::nullopt);
  // The old values are read first, because they cannot be recovered once overwritten. Then both
  // new values are set, the list write fails, and the undo runs backwards: the SSH secret is
  // deleted, then the password is set to "old" again. The calls record no values, so the peeks
  // above check those.
  const std::vector<SecretCall> expected{
      {SecretOperation::Get, id},
      {SecretOperation::Get, id + "/ssh"},
      {SecretOperation::Set, id},
      {SecretOperation::Set, id + "/ssh"},
      {SecretOperation::Delete, id + "/ssh"},
      {SecretOperation::Set, id},
  };
  EXPECT_EQ(secrets_->calls(), expected);
  EXPECT_EQ(read_file(profile_ / "connections.json"), file);
}

TEST_F(ConnectionCommandsTest, AFailedDeleteKeepsSecretsAndQueryHistory) {
  // The script gives the fake engine a console that answers, so that the connected run below
  // succeeds and leaves a history entry.
  tavolk::testing::FakeSessionScript script =
      tavolk::testing::default_session_script(EngineKind::Mongodb);
  script.console = [](const std::string&) -> Result<json::Value> {
    return parse(R"({"documents":[],"truncated":false,"duration_ms":0,"read_only":true})");
  };
  mongodb_->set_script(script);
  const std::string id = save("mongodb", kSsh, R"("password":"pw","sshSecret":"ssh-pw")");
  // This second connection is never opened. Its refused run still adds an entry, so the library
  // holds history of both connections when the delete is tried.
  const std::string other = save("mongodb");
  ASSERT_TRUE(call("connect", R"({"id":")" + id + R"("})").ok);
  ASSERT_TRUE(call("run_console", R"({"id":")" + id + R"(","input":"mine"})").ok);
  // Not connected: refused, and recorded all the same.
  EXPECT_FALSE(call("run_console", R"({"id":")" + other + R"(","input":"theirs"})").ok);
  ASSERT_TRUE(call("save_query", R"({"query":{"id":"","name":"Q","input":"x","engine":"mongodb",)"
                                 R"("connection_id":")" +
                                     id + R"("}})")
                  .ok);
  // The library is kept both as the command answers it and as the file holds it, since a failed
  // delete could change one without the other.
  const std::string library = call("query_library").text();
  const std::string queries_file = read_file(profile_ / "queries.json");
  {
    auto connections = state_->connections.lock();
    *connections = ConnectionStore(connections->path(), connections->connections(), failing_writer);
  }
  // Taken after all the set-up, so the check below shows that the failed delete itself refreshed
  // nothing.
  const int refreshes = tray_refreshes_.load();

  Reply deleted = call("delete_connection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.message(),
            "could not read or write the connection list: Read-only file system (os error 30)");
  EXPECT_EQ(secrets_->peek(id), "pw");
  EXPECT_EQ(secrets_->peek(id + "/ssh"), "ssh-pw");
  // Comparing the whole text covers the history entries, the saved query with its connection_id,
  // and their order.
  EXPECT_EQ(call("query_library").text(), library);
  EXPECT_EQ(read_file(profile_ / "queries.json"), queries_file);
  EXPECT_EQ(call("list_connections").value.as_array().size(), 2u);
  // The tray menu is built from the connection list, which has not changed, so no refresh is
  // expected.
  EXPECT_EQ(tray_refreshes_.load(), refreshes);
  // The session was closed before the deletion was tried.
  EXPECT_EQ(call("load_series", R"({"id":")" + id + R"("})").message(), "not connected: " + id);
}

TEST_F(ConnectionCommandsTest, DeleteRemovesSecretsAndQueriesOfThatConnectionOnly) {
  const std::string id = save("mongodb", kSsh, R"("password":"pw","sshSecret":"ssh-pw")");
  const std::string other = save("mongodb", "", R"("password":"other-pw")");
  // Both connections get the same input "a", so the ids are the only thing that tells their
  // entries apart in the searches below.
  for (const std::string& owner : {id, other}) {
    ASSERT_TRUE(call("import_query_history", R"({"id":")" + owner + R"(","inputs":["a"]})").ok);
  }
  // An unknown id is an error, not a silent success, and it leaves both connections in place for
  // the real delete.
  EXPECT_EQ(call("delete_connection", R"({"id":"unknown"})").message(),
            "connection not found: unknown");
  Reply deleted = call("delete_connection", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(deleted.ok && deleted.value.is_null()) << deleted.text();
  EXPECT_EQ(secrets_->peek(id), std::nullopt);
  EXPECT_EQ(secrets_->peek(id + "/ssh"), std::nullopt);
  EXPECT_EQ(secrets_->peek(other), "other-pw");
  const std::string library = call("query_library").text();
  // Ids are unique random texts, so looking for one in the whole library is enough to find any
  // entry that still refers to it. The file is searched too, to show that the removal was written.
  EXPECT_EQ(library.find(id), std::string::npos);
  EXPECT_NE(library.find(other), std::string::npos);
  EXPECT_EQ(read_file(profile_ / "queries.json").find(id), std::string::npos);
}

TEST_F(ConnectionCommandsTest, OrganizeSetsGroupsOrAppliesNothing) {
  // Group names are trimmed, so " Prod " is stored as "Prod", and one that is blank after trimming
  // becomes null. A negative order is accepted as it is.
  const std::string a = save("mongodb");
  const std::string b = save("mongodb");
  Reply organized = call("organize_connections", R"({"entries":[{"id":")" + a +
                                                     R"(","group":" Prod ","order":2},{"id":")" +
                                                     b + R"(","group":"  ","order":-1}]})");
  ASSERT_TRUE(organized.ok) << organized.text();
  Reply list = call("list_connections");
  // The first connection has order 2 and the second -1, yet they keep their places in the answer:
  // the list comes in stored order and is not sorted by the order field.
  EXPECT_EQ(compact(*list.value.as_array()[0].find("group")), R"("Prod")");
  EXPECT_EQ(compact(*list.value.as_array()[1].find("group")), "null");
  EXPECT_EQ(compact(*list.value.as_array()[1].find("order")), "-1");

  // The first entry of the next request is valid and the second is not. The unchanged file shows
  // that order 9 was not written for the first one before the unknown id was found.
  const std::string before = read_file(profile_ / "connections.json");
  Reply unknown = call("organize_connections",
                       R"({"entries":[{"id":")" + a + R"(","order":9},{"id":"nope","order":1}]})");
  EXPECT_EQ(unknown.message(), "connection not found: nope");
  EXPECT_EQ(read_file(profile_ / "connections.json"), before);
}

}  // namespace
}  // namespace tavolk::app::testing
