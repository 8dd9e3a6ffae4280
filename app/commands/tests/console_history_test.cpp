// What a console run records: the facts of its answer, and the standard-error
// lines when the entry cannot be saved.
#include "console_history.hpp"
#include "fixture.hpp"

namespace tavolk::app::testing {
namespace {

using commands::console_facts;

// The facts of an answer given as a value are core's (console_answer_of); here only the
// way a run's failure and its answer become the history's facts.
TEST(ConsoleFacts, FromTheAnswerOrTheFailure) {
  ConsoleAnswer answer;
  answer.text = "{}";
  answer.error = "syntax";
  answer.rows = 3;
  auto facts = console_facts(Result<ConsoleAnswer>(answer));
  EXPECT_EQ(facts.error, "syntax");
  EXPECT_EQ(facts.rows, 3u);
  auto failed = console_facts(
      Result<ConsoleAnswer>(fail(CoreError::invalid_input("this server has no console"))));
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
                          [](const std::filesystem::path& target, std::string_view) -> Result<void> {
                            return fail(CoreError(IoError::from_errno(ENOSPC))
                                            .in_file(target.filename().string()));
                          });
  }
  ::testing::internal::CaptureStderr();
  Reply ran = call("run_console", R"({"id":")" + id + R"(","input":"x"})");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.message(), "invalid input: this server has no console");
  EXPECT_EQ(stderr_text,
            "Could not save query history: could not read or write queries.json: No space left on "
            "device (os error 28)\n");
  EXPECT_EQ(call("query_library").text(), R"({"history":[],"saved":[]})");
}

}  // namespace
}  // namespace tavolk::app::testing
