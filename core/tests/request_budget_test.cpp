#include "tavolk/core/request_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk {
namespace {

TEST(RequestBudget, HoldsTakeExactlyTheLimitAndGiveBackWhenTheyEnd) {
  RequestBudget budget(100);
  {
    BudgetHold first(budget);
    EXPECT_TRUE(first.add(60));
    BudgetHold second(budget);
    EXPECT_FALSE(second.add(41));  // one more than is left, and nothing taken
    EXPECT_TRUE(second.add(40));
    EXPECT_FALSE(second.add(1));
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_TRUE(first.resize(10));  // gives 50 back
    EXPECT_FALSE(first.resize(61));
    EXPECT_EQ(first.add_up_to(80), 50u);
    EXPECT_EQ(budget.held(), 100u);
    BudgetHold moved = std::move(second);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.peak(), 100u);
}

TEST(RequestBudget, TheScopeGivesTheThreadItsBudgetAndBringsBackTheOneBefore) {
  EXPECT_FALSE(RequestBudget::current().active());
  BudgetHold unbounded(RequestBudget::current());
  EXPECT_TRUE(unbounded.add(std::size_t{1} << 40));
  RequestBudget outer(10), inner(20);
  {
    RequestBudget::Scope a(outer);
    EXPECT_EQ(RequestBudget::current().limit(), 10u);
    {
      RequestBudget::Scope b(inner);
      EXPECT_EQ(RequestBudget::current().limit(), 20u);
      // Another thread works for no request until it opens a scope of its own.
      std::thread([&] {
        EXPECT_FALSE(RequestBudget::current().active());
        RequestBudget::Scope carried(inner);
        EXPECT_TRUE(BudgetHold(RequestBudget::current()).add(20));
      }).join();
    }
    EXPECT_EQ(RequestBudget::current().limit(), 10u);
  }
  EXPECT_FALSE(RequestBudget::current().active());
  EXPECT_EQ(inner.peak(), 20u);
}

TEST(RequestBudget, HoldsFromManyThreadsNeverPassTheLimit) {
  RequestBudget budget(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        BudgetHold hold(budget);
        if (hold.add(300)) {
          EXPECT_LE(budget.held(), 1000u);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LE(budget.peak(), 1000u);
}

TEST(RequestBudget, AParsedTreeIsHeldUntilItsLastValueGoes) {
  std::string text = "[";
  // Large enough for a block of its own, which a value moved out keeps alive.
  for (int i = 0; i < 2000; ++i) text += "\"a string long enough to live in the arena\",";
  text += "0]";
  RequestBudget roomy(1u << 20);
  std::size_t tree = 0;
  {
    RequestBudget::Scope scope(roomy);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    tree = roomy.held();
    EXPECT_GT(tree, text.size());
    json::Value kept = std::move(value->as_array()[3]);
    value = json::Value();
    EXPECT_EQ(roomy.held(), tree);  // the moved string still shares the block
  }
  EXPECT_EQ(roomy.held(), 0u);

  // The same text where the request already holds all but less than the tree: refused before
  // anything is allocated, as too large, and nothing stays held.
  RequestBudget tight(tree + 100);
  RequestBudget::Scope scope(tight);
  BudgetHold elsewhere(tight);
  ASSERT_TRUE(elsewhere.add(101));
  auto refused = json::parse(text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().too_large);
  EXPECT_NE(refused.error().message.find("the request would hold more than"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(tight.held(), 101u);
  elsewhere.reset();
  EXPECT_TRUE(json::parse(text));
}

TEST(RequestBudget, AConsoleAnswerIsCutAtWhatTheRequestHasLeft) {
  RequestBudget budget(1000);
  BudgetHold elsewhere(budget);
  ASSERT_TRUE(elsewhere.add(500));
  std::size_t cells = 0;
  std::string text;
  {
    RequestBudget::Scope scope(budget);
    ConsoleAnswerWriter answer(1u << 20);  // its own cap would take far more
    answer.begin_statement();
    ASSERT_TRUE(answer.column("n"));
    answer.begin_row();
    while (answer.cell("12345") != json::QuotedWithin::OverBudget) ++cells;
    EXPECT_FALSE(answer.null_cell());
    EXPECT_FALSE(answer.quoted_cell("12345"));
    EXPECT_LE(answer.size(), 500u);
    answer.end_row();
    answer.end_statement(1, true);
    text = answer.finish(std::nullopt, true, 1.0).text;
  }
  EXPECT_TRUE(json::parse(text)) << text;
  // Each cell's text is 8 bytes with its quotes and comma; the frame takes the rest.
  EXPECT_EQ(cells, 57u);
  EXPECT_EQ(budget.held(), 500u);
}

TEST(RequestBudget, ATableKeepsTheRowsThatFitAndSaysItWasCut) {
  RequestBudget budget(30);
  RequestBudget::Scope scope(budget);
  // Each row's text: "abcd" and its comma (7 bytes) and null (5).
  TextRows rows(4, {std::string("abcd"), std::nullopt});
  const json::Value table(result_table_object({"a", "b"}, std::move(rows), 4, false));
  EXPECT_EQ(json::write(table),
            R"({"columns":["a","b"],"rows":[["abcd",null],["abcd",null]],"row_count":4,)"
            R"("truncated":true})");
}

class OneReport : public EngineSession {
 public:
  explicit OneReport(std::size_t bytes) : bytes_(bytes) {}
  const ServerInfo& server() const override { return info_; }
  std::vector<ViewDescriptor> views() const override { return {}; }
  Result<json::Value> load_view(const std::string&, const json::Value&) override {
    return json::Value(std::string(bytes_, 'x'));
  }
  Result<SeriesSample> load_series() override { return SeriesSample{}; }

 private:
  ServerInfo info_;
  std::size_t bytes_;
};

TEST(RequestBudget, AReportsTextMustFitBesideWhatTheRequestHolds) {
  RequestBudget budget(1000);
  RequestBudget::Scope scope(budget);
  BudgetHold elsewhere(budget);
  ASSERT_TRUE(elsewhere.add(500));
  EXPECT_TRUE(OneReport(498).load_view_answer("overview", {}));  // 500 bytes with its quotes
  auto refused = OneReport(499).load_view_answer("overview", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()),
            "The report is too large: the request would hold more than 1000 bytes at once");
}

}  // namespace
}  // namespace tavolk
