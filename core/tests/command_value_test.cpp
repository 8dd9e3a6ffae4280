#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavolk/core/insight.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk {
namespace {

TEST(CommandValue, ReportPassesThroughUnchanged) {
  json::Object report;
  report.set("rows", json::Array{json::Value(json::Array{"é", nullptr}), json::Value(true)});
  report.set("columns", json::Array{json::Value("name")});
  report.set("max", std::numeric_limits<std::uint64_t>::max());
  report.set("min", std::int64_t{-5});
  report.set("whole", 5.0);
  report.set("tenth", 0.1);
  report.set("nan", std::nan(""));
  report.set("empty", json::Object{});
  report.set("finding", insight_to_value(insight_with_view(
                            Insight{"r", Severity::Warning, "T", "D", {}, std::nullopt}, "locks")));
  EXPECT_EQ(serialize_command_value(json::Value(std::move(report))),
            R"({"rows":[["é",null],true],"columns":["name"],"max":18446744073709551615,)"
            R"("min":-5,"whole":5.0,"tenth":0.1,"nan":null,"empty":{},)"
            R"("finding":{"rule":"r","severity":"warning","title":"T","detail":"D","evidence":[],)"
            R"("view":"locks"}})");
  // A number read from an engine's text keeps its digits.
  auto parsed = json::parse(R"({"big":123456789012345678901234567890,"x":1.50})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(serialize_command_value(*parsed), R"({"big":123456789012345678901234567890,"x":1.5})");
}

TEST(CommandValue, ServerInfoAndViewDescriptorAsGiven) {
  json::Writer out;
  serialize_server_info(out, ServerInfo{EngineKind::Postgres, "PostgreSQL", "15.4"});
  EXPECT_EQ(out.text(), R"({"engine":"postgres","flavor":"PostgreSQL","version":"15.4"})");
  EXPECT_EQ(view_descriptor(" overview ", ""), (ViewDescriptor{" overview ", ""}));
}

}  // namespace
}  // namespace tavolk
