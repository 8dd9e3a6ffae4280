// What the engine lets through to the search API: the index-name rule, the query clause
// rules, and the check of a console search request. All pure: no I/O, nothing changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavolk/core/error.hpp"
#include "tavolk/core/json/value.hpp"

namespace tavolk::opensearch {

// A clause may sit at most this many levels below the top clause; more nesting only costs
// the server work that a read-only browser never needs.
inline constexpr int kMaxQueryLevel = 8;
inline constexpr int kMaxQueryClauses = 100;
// Values of one terms or ids clause.
inline constexpr std::size_t kMaxClauseValues = 1000;
inline constexpr std::size_t kMaxIndexNameBytes = 255;

// Console input is checked before it is parsed at all.
inline constexpr std::size_t kMaxConsoleInputBytes = 65'536;
inline constexpr std::uint64_t kMaxSearchSize = 1000;
inline constexpr std::uint64_t kDefaultSearchSize = 100;
// The server refuses deeper paging (index.max_result_window) anyway; saying so first is clearer.
inline constexpr std::uint64_t kMaxSearchWindow = 10'000;
inline constexpr std::size_t kMaxSortFields = 8;
inline constexpr std::size_t kMaxSourceFields = 100;
inline constexpr std::size_t kMaxFieldNameBytes = 255;

inline constexpr std::string_view kIndexRuleText =
    "Use one index or alias name; patterns, system indexes and remote clusters are unavailable";

// A checked console search: the one index or alias, and the body sent as it is.
struct SearchRequest {
  std::string index;
  json::Object body;
};

// Accepts one concrete index or alias name (1 to 255 bytes of UTF-8, no leading "+", "-",
// "." or "_", no control, white-space or upper-case character, none of / \ ? # % * : , " <
// > | and space). Fails with InvalidInput kIndexRuleText.
Result<void> opensearch_check_index(std::string_view name);

// Checks one clause at `level` (0 for the top clause); `clauses` counts every clause of the
// whole walk and is updated. Fails with InvalidInput on the first fault in document order.
Result<void> opensearch_check_query(const json::Value& clause, int level, int& clauses);

// Checks console input (or the documents view's request text) against the session's index
// scope and builds the body: the input's members without "index" (the last member takes
// its place), size, from and query defaulted, then timeout, terminate_after and
// track_total_hits. Fails with InvalidInput.
Result<SearchRequest> opensearch_check_search(std::string_view input,
                                              const std::optional<std::string>& index_scope);

}  // namespace tavolk::opensearch
