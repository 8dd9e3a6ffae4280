#include "tavolk/core/request_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavolk/core/engine.hpp"
#include "tavolk/core/json/read.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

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
  RequestBudget outer(1 * kMiB), inner(2 * kMiB);
  {
    RequestBudget::Scope a(outer);
    EXPECT_EQ(RequestBudget::current().limit(), 1 * kMiB);
    {
      RequestBudget::Scope b(inner);
      EXPECT_EQ(RequestBudget::current().limit(), 2 * kMiB);
      // Another thread works for no request until it opens a scope of its own.
      std::thread([&] {
        EXPECT_FALSE(RequestBudget::current().active());
        RequestBudget::Scope carried(inner);
        EXPECT_TRUE(BudgetHold(RequestBudget::current()).add(kMiB));
      }).join();
    }
    EXPECT_EQ(RequestBudget::current().limit(), 1 * kMiB);
  }
  EXPECT_FALSE(RequestBudget::current().active());
  EXPECT_GE(inner.peak(), kMiB);
  EXPECT_EQ(inner.held(), 0u);
  EXPECT_EQ(outer.held(), 0u);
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

// ---- What operator new charges ----

TEST(RequestBudget, WhatAThreadAllocatesInAScopeIsChargedUntilFreedWhereverThatHappens) {
  RequestBudget budget(4 * kMiB);
  std::unique_ptr<std::string> text;
  std::vector<std::unique_ptr<char[]>> small;
  {
    RequestBudget::Scope scope(budget);
    text = std::make_unique<std::string>(kMiB, 'x');
    for (int i = 0; i < 1000; ++i) small.emplace_back(new char[100]);
    EXPECT_GE(budget.held(), kMiB + 100 * 1000);
  }
  // The thread's unused charge went back with the scope; the blocks still count.
  EXPECT_GE(budget.held(), kMiB + 100 * 1000);
  EXPECT_LE(budget.held(), kMiB + 150 * 1000);
  // Freed on another thread, which works for no request.
  std::thread([&] {
    text.reset();
    std::vector<std::unique_ptr<char[]>>().swap(small);
  }).join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(RequestBudget, OnlyTheScopesOwnThreadIsCharged) {
  RequestBudget budget(1 * kMiB);
  RequestBudget::Scope scope(budget);
  const std::size_t before = budget.held();
  // The other thread's block is its own affair, however large.
  std::thread([] {
    std::string large(8 * kMiB, 'y');
    EXPECT_EQ(large.size(), 8 * kMiB);
  }).join();
  EXPECT_LE(budget.held(), before + RequestBudget::kChargeStep);
}

TEST(RequestBudget, ABlockPastTheBudgetIsRefusedAndNothingOfItStaysHeld) {
  RequestBudget budget(1 * kMiB);
  {
    RequestBudget::Scope scope(budget);
    std::string kept(512 * kKiB, 'a');
    try {
      std::string more(600 * kKiB, 'b');
      ADD_FAILURE() << "the second block fitted";
    } catch (const BudgetExceeded& refused) {
      EXPECT_STREQ(refused.what(), "the request would hold more than 1 MiB at once");
      EXPECT_EQ(refused.limit(), 1 * kMiB);
    }
    // What is left still serves.
    std::string small(100 * kKiB, 'c');
    EXPECT_FALSE(budget.overrun());
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_GE(budget.peak(), 512 * kKiB);
  EXPECT_LE(budget.peak(), 1 * kMiB);
}

// Kept where the compiler cannot see it, so that no allocation below is left out.
void* volatile sink = nullptr;

TEST(RequestBudget, EveryFormOfNewIsChargedAndAnswersAsItPromises) {
  struct alignas(256) Wide {
    char bytes[300 * 1024];
  };
  RequestBudget budget(1 * kMiB);
  {
    RequestBudget::Scope scope(budget);
    // Over-aligned blocks keep their alignment and are charged like the others.
    auto* wide = new Wide;
    sink = wide;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 256, 0u);
    EXPECT_GE(budget.held(), sizeof(Wide));
    EXPECT_THROW(sink = new Wide[4], BudgetExceeded);
    // The nothrow forms answer null instead of throwing.
    char* none = new (std::nothrow) char[2 * kMiB];
    sink = none;
    EXPECT_EQ(none, nullptr);
    Wide* none_wide = new (std::nothrow) Wide[4];
    sink = none_wide;
    EXPECT_EQ(none_wide, nullptr);
    char* fits = new (std::nothrow) char[100 * kKiB];
    sink = fits;
    ASSERT_NE(fits, nullptr);
    delete[] fits;
    delete wide;
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_GE(budget.peak(), sizeof(Wide));
}

TEST(RequestBudget, ASoftScopeLetsChargesPassTheLimitAndMarksTheBudget) {
  RequestBudget budget(1 * kMiB);
  {
    RequestBudget::Scope scope(budget);
    std::string past;
    {
      RequestBudget::Soft soft;
      past.assign(2 * kMiB, 'x');
    }
    EXPECT_TRUE(budget.overrun());
    EXPECT_GE(budget.held(), 2 * kMiB);
    EXPECT_FALSE(budget.fits(1));
    // Outside it the refusals are back.
    EXPECT_THROW(std::string(100, 'y').reserve(200 * kKiB), BudgetExceeded);
  }
  EXPECT_EQ(budget.held(), 0u);
}

struct AllocatesWhenDestroyed {
  ~AllocatesWhenDestroyed() { std::string note(2 * kMiB, 'z'); }
};

TEST(RequestBudget, ADestructorRunningWhileAnExceptionUnwindsIsChargedSoftly) {
  RequestBudget budget(1 * kMiB);
  RequestBudget::Scope scope(budget);
  // Throwing from that destructor would end the process.
  EXPECT_THROW(
      {
        AllocatesWhenDestroyed guard;
        throw std::runtime_error("on the way out");
      },
      std::runtime_error);
  EXPECT_TRUE(budget.overrun());
}

TEST(RequestBudget, ABudgetGoneBeforeItsBlocksIsFreedWithTheLastOfThem) {
  std::vector<std::string> outlived;
  {
    RequestBudget budget(1 * kMiB);
    RequestBudget::Scope scope(budget);
    for (int i = 0; i < 8; ++i) outlived.emplace_back(10 * kKiB, 'k');
  }
  // The budget's handles are all gone; each free still finds its count (AddressSanitizer would
  // see a freed one touched).
  std::thread([&] { outlived.clear(); }).join();
}

TEST(RequestBudget, ChargesFromManyThreadsOfOneRequestNeverPassTheLimit) {
  RequestBudget budget(4 * kMiB);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      RequestBudget::Scope scope(budget);
      for (int i = 0; i < 200; ++i) {
        try {
          std::vector<std::string> blocks;
          for (int b = 0; b < 10; ++b) blocks.emplace_back(100 * kKiB, 'p');
          EXPECT_LE(budget.held(), 4 * kMiB);
        } catch (const BudgetExceeded&) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LE(budget.peak(), 4 * kMiB);
}

// ---- Requests ----

TEST(RequestBudget, ARequestPastItsBudgetFailsWithItsSubjectAndHoldsNothingAfter) {
  RequestBudget budget(1 * kMiB);
  Result<std::string> refused = within_request_budget(budget, "The report", [] {
    std::vector<std::string> rows;
    for (;;) rows.emplace_back(64 * kKiB, 'r');
    return Result<std::string>(std::string());
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Query);
  EXPECT_EQ(core_error_display(refused.error()),
            "The report is too large: the request would hold more than 1 MiB at once");
  EXPECT_FALSE(RequestBudget::current().active());
  // Only the failure's text, made for the request, is still charged to it.
  refused = Result<std::string>(std::string());
  EXPECT_EQ(budget.held(), 0u);

  Result<std::string> answered =
      within_request_budget(budget, "The report", [] { return Result<std::string>("ok"); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, "ok");
}

TEST(RequestBudget, AParsedTreeIsHeldUntilItsLastValueGoes) {
  std::string text = "[";
  // Large enough for a block of its own, which a value moved out keeps alive.
  for (int i = 0; i < 2000; ++i) text += "\"a string long enough to live in the arena\",";
  text += "0]";
  // The reader's process-wide tables are made on first use, outside the request.
  ASSERT_TRUE(json::parse(text));
  RequestBudget roomy(4 * kMiB);
  json::Value kept;
  {
    RequestBudget::Scope scope(roomy);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    EXPECT_GT(roomy.held(), text.size());
    kept = std::move(value->as_array()[3]);
  }
  // The moved string still shares the tree's block.
  EXPECT_GT(roomy.held(), text.size());
  kept = json::Value();
  EXPECT_EQ(roomy.held(), 0u);

  // The same text where the request has less left than the tree takes: refused before the tree
  // is allocated, as too large, and nothing stays held.
  RequestBudget tight(1 * kMiB);
  BudgetHold elsewhere(tight);
  ASSERT_TRUE(elsewhere.add(1 * kMiB - text.size()));
  {
    RequestBudget::Scope scope(tight);
    auto refused = json::parse(text);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().too_large);
    EXPECT_NE(refused.error().message.find("the request would hold more than"), std::string::npos)
        << refused.error().message;
  }
  EXPECT_EQ(tight.held(), elsewhere.bytes());
}

TEST(RequestBudget, AConsoleAnswerWithNoRoomLeftRefusesItsCells) {
  // The answer's room (its byte budget and some slack) is reserved at its first statement.
  for (const std::size_t answer_budget : {256 * kKiB, 2 * kMiB}) {
    SCOPED_TRACE(answer_budget);
    RequestBudget budget(1 * kMiB);
    std::string text;
    std::size_t cells = 0;
    {
      RequestBudget::Scope scope(budget);
      ConsoleAnswerWriter answer(answer_budget);
      answer.begin_statement();
      const bool named = answer.column("n");
      answer.begin_row();
      while (cells < 1000 && answer.cell("12345") != json::QuotedWithin::OverBudget) ++cells;
      EXPECT_EQ(answer.null_cell(), named);
      answer.end_row();
      answer.end_statement(1, !named);
      text = answer.finish(std::nullopt, true, 1.0).text;
      EXPECT_EQ(named, answer_budget < budget.limit());
    }
    EXPECT_TRUE(json::parse(text)) << text;
    EXPECT_EQ(cells, answer_budget < budget.limit() ? 1000u : 0u);
    std::string().swap(text);
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST(RequestBudget, ATableKeepsTheRowsThatFitAndSaysItWasCut) {
  // The cells are read before the table is made, elsewhere; the request has room for about
  // three of them in the answer.
  TextRows rows(8, {std::string(300 * kKiB, 'c'), std::nullopt});
  RequestBudget budget(1 * kMiB);
  RequestBudget::Scope scope(budget);
  const json::Value table(result_table_object({"a", "b"}, std::move(rows), 8, false));
  const std::size_t kept = table.as_object().find("rows")->as_array().size();
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 3u);
  EXPECT_EQ(*table.as_object().find("truncated"), json::Value(true));
  EXPECT_EQ(*table.as_object().find("row_count"), json::Value(8));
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

TEST(RequestBudget, AReportsTextMustFitBesideItsTree) {
  RequestBudget budget(1 * kMiB);
  auto load = [&](std::size_t bytes) {
    return within_request_budget(budget, "The report",
                                 [&] { return OneReport(bytes).load_view_answer("overview", {}); });
  };
  EXPECT_TRUE(load(300 * kKiB));
  auto refused = load(600 * kKiB);  // the text and the tree together pass the budget
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_display(refused.error()),
            "The report is too large: the request would hold more than 1 MiB at once");
}

}  // namespace
}  // namespace tavolk
