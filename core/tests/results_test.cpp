/*
 * Pins the exact JSON text of session info, time series and insights, and the console behaviour a
 * session inherits from its base class. The forms are compared as whole strings, so a change in
 * key order, spacing or number format fails here. The last test uses a session of its own with no
 * server behind it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tavolk/core/insight.hpp"
#include "tavolk/core/results.hpp"

namespace tavolk {
namespace {

TEST(Results, SessionInfoAndServerInfoForms) {
  json::Writer out;
  // The quotes in the title come out escaped, while the é passes through as it is.
  serialize_session_info(out, SessionInfo{"c1",
                                          ServerInfo{EngineKind::Sqlserver, "SQL Server", "16.0 é"},
                                          {view_descriptor("overview", "Over \"view\""),
                                           view_descriptor("console", "Console")},
                                          true});
  EXPECT_EQ(
      out.text(),
      R"({"connection_id":"c1","server":{"engine":"sqlserver","flavor":"SQL Server","version":"16.0 é"},)"
      R"("views":[{"id":"overview","title":"Over \"view\""},{"id":"console","title":"Console"}],"read_only":true})");
}

TEST(Results, SeriesForms) {
  json::Writer empty;
  // A default series still writes every key, with an interval of 5.0.
  serialize_series(empty, Series{});
  EXPECT_EQ(empty.text(), R"({"interval_seconds":5.0,"times":[],"values":{}})");
  json::Writer out;
  // NaN and a missing sample both become null, and whole numbers keep their fraction: 2.0, not 2.
  serialize_series(
      out, Series{5.0, {1.5, 6.5}, {{"a", {std::nan(""), 2.0}}, {"b", {std::nullopt, 0.25}}}});
  EXPECT_EQ(
      out.text(),
      R"({"interval_seconds":5.0,"times":[1.5,6.5],"values":{"a":[null,2.0],"b":[null,0.25]}})");
}

TEST(Insight, ViewReplacedAndForm) {
  Insight i{"postgres.blocked_sessions", Severity::Critical, "T", "D",
            {{"Blocked", "3"}},          std::nullopt};
  EXPECT_EQ(
      json::write(insight_to_value(i)),
      R"({"rule":"postgres.blocked_sessions","severity":"critical","title":"T","detail":"D","evidence":[["Blocked","3"]],"view":null})");
  // The second call replaces the view set by the first.
  Insight pointed = insight_with_view(insight_with_view(i, "sessions"), "locks");
  EXPECT_EQ(pointed.view, "locks");
}

TEST(EngineSession, DefaultConsoleRefuses) {
  // Leaves run_console and cancel_console alone, so the calls below reach the inherited ones.
  struct NoConsole : EngineSession {
    ServerInfo info;
    const ServerInfo& server() const override { return info; }
    std::vector<ViewDescriptor> views() const override { return {}; }
    Result<json::Value> load_view(const std::string& v, const json::Value&) override {
      return fail(CoreError::unknown_view(v));
    }
    Result<SeriesSample> load_series() override { return SeriesSample{}; }
  } session;
  EXPECT_EQ(core_error_display(session.run_console("x").error()),
            "invalid input: this server has no console");
  // Cancelling succeeds even where running is refused.
  EXPECT_TRUE(session.cancel_console());
}

}  // namespace
}  // namespace tavolk
