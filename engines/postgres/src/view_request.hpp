// The view list of a session and the reading of a view request: which view, and the
// parameters it takes from the interface's JSON value.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::postgres {

enum class ViewKind { Overview, Sessions, Locks, Queries, Tables, Indexes, Vectors };

// The queries view lists 100 statements unless asked otherwise, and never more than 500.
inline constexpr std::int64_t kQueriesDefaultLimit = 100;
inline constexpr std::int64_t kQueriesMinLimit = 1;
inline constexpr std::int64_t kQueriesMaxLimit = 500;
inline constexpr std::string_view kQueriesDefaultSort = "total";
inline constexpr std::string_view kQueriesSorts[] = {"total", "mean", "calls",
                                                     "rows",  "io",   "temp"};

struct ViewRequest {
  ViewKind kind = ViewKind::Overview;
  bool all = false;                                     // sessions, locks
  std::string sort = std::string(kQueriesDefaultSort);  // queries
  std::int64_t limit = kQueriesDefaultLimit;            // queries
};

// The views a session with these capabilities offers, the console last.
std::vector<ViewDescriptor> postgres_views(const Capabilities& capabilities);

// Matches `view` (exactly, case and spaces included) against the views the session offers
// and reads that view's parameters. UnknownView for any other id, "console" included;
// Query "unknown sort " for a sort outside the accepted six.
Result<ViewRequest> read_view_request(std::string_view view, const json::Value& params,
                                      const Capabilities& capabilities);

}  // namespace tavolk::postgres
