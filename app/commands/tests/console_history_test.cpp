// What a console run records: the facts derived from the output, and the standard-error
// lines when the entry cannot be saved.
#include "console_history.hpp"
#include "fixture.hpp"

namespace tavolk::app::testing {
namespace {

using commands::console_facts;

struct FactsCase {
  const char* output;
  std::optional<std::string> error;
  std::uint64_t rows;
};

const FactsCase kFacts[] = {
    {R"({"error":{"message":"syntax"},"statements":[{"row_count":3}]})", "syntax", 3},
    {R"({"error":{"code":"42"}})", "Query failed", 0},
    {R"({"error":{"message":7}})", "Query failed", 0},
    {R"({"error":{"message":{}}})", "Query failed", 0},
    {R"({"error":"plain"})", "Query failed", 0},
    {R"({"error":null,"statements":[]})", std::nullopt, 0},
    {R"({"statements":[{"row_count":2},{"row_count":-1},{"row_count":1.5},{"row_count":4},)"
     R"({"row_count":3.0},{}]})",
     std::nullopt, 6},
    // An empty statements list is the count: documents are not consulted.
    {R"({"statements":[],"documents":[1,2]})", std::nullopt, 0},
    {R"({"documents":[{},{},{}],"truncated":false})", std::nullopt, 3},
    {R"({"results":[{"reply":{"type":"ok","value":1}},{"reply":{"type":"error","value":"ERR x"}},)"
     R"({"reply":{"type":"refused","value":"later"}}]})",
     "ERR x", 0},
    {R"({"results":[{"reply":{"type":"refused","value":5}}]})", "Command failed", 0},
    {R"({"results":[{"reply":{"type":"Error","value":"a"}},{"reply":{"type":" error",)"
     R"("value":"b"}}]})",
     std::nullopt, 0},
    {R"([1,2])", std::nullopt, 0},
    {R"("text")", std::nullopt, 0},
};

TEST(ConsoleFacts, DerivedFromTheOutputAlone) {
  for (const FactsCase& c : kFacts) {
    SCOPED_TRACE(c.output);
    auto facts = console_facts(Result<json::Value>(parse(c.output)));
    EXPECT_EQ(facts.error, c.error);
    EXPECT_EQ(facts.rows, c.rows);
  }
  auto failed = console_facts(
      Result<json::Value>(fail(CoreError::invalid_input("this server has no console"))));
  EXPECT_EQ(failed.error, "invalid input: this server has no console");
  EXPECT_EQ(failed.rows, 0u);
}

class ConsoleHistoryTest : public CommandsTest {};

TEST_F(ConsoleHistoryTest, AnEntryThatCannotBeSavedOnlyGoesToStandardError) {
  initialize();
  // The fake's default: an engine without a console.
  const std::string id = save("mongodb");
  ASSERT_TRUE(call("connect", R"({"id":")" + id + R"("})").ok);
  {
    auto queries = state_->queries.lock();
    *queries = QueryStore(queries->path(), queries->library(),
                          [](const std::filesystem::path&, std::string_view) -> Result<void> {
                            return fail(CoreError(IoError::from_errno(ENOSPC)));
                          });
  }
  ::testing::internal::CaptureStderr();
  Reply ran = call("run_console", R"({"id":")" + id + R"(","input":"x"})");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.message(), "invalid input: this server has no console");
  EXPECT_EQ(stderr_text,
            "Could not save query history: could not read or write the connection list: No space "
            "left on device (os error 28)\n");
  EXPECT_EQ(call("query_library").text(), R"({"history":[],"saved":[]})");
}

}  // namespace
}  // namespace tavolk::app::testing
