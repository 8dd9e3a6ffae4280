/*
 * Builds the list of views a session offers and turns a view id with its JSON parameters into a
 * checked ViewRequest. Both halves read the same two capabilities, the statement statistics and
 * the vector extension, so a view left out of the list is also refused when asked for by id. A new
 * optional view therefore needs the same condition in both places. Parameters of the wrong type
 * fall back to defaults; a sort text outside the accepted list is an error.
 */
#include "view_request.hpp"

#include <algorithm>
#include <limits>

namespace tavolk::postgres {

namespace {

// Parameters come in one object; any other value (null when the interface sent none, a
// list, a text) counts as an object without keys.
const json::Value* parameter(const json::Value& params, std::string_view key) {
  return params.is_object() ? params.find(key) : nullptr;
}

// Needs a real JSON true: the text "true" or the number 1 counts as false.
bool read_all(const json::Value& params) {
  const json::Value* all = parameter(params, "all");
  return all != nullptr && all->is_bool() && all->as_bool();
}

// A missing or non-text sort means the default, while a text must match an entry exactly, so
// "Total" fails instead of turning into "total".
Result<std::string> read_sort(const json::Value& params) {
  const json::Value* sort = parameter(params, "sort");
  if (sort == nullptr || !sort->is_string()) return std::string(kQueriesDefaultSort);
  std::string_view text = sort->as_string();
  if (std::find(std::begin(kQueriesSorts), std::end(kQueriesSorts), text) ==
      std::end(kQueriesSorts))
    return fail(CoreError::query("unknown sort " + std::string(text)));
  return text;
}

// Whole numbers are clamped into range: 0 and -5 give 1, 1000 gives 500. A number of another kind,
// or an unsigned one too large for int64, keeps the default of 100 and does not become 500.
std::int64_t read_limit(const json::Value& params) {
  const json::Value* limit = parameter(params, "limit");
  std::int64_t value = kQueriesDefaultLimit;
  if (limit != nullptr && limit->is_number()) {
    const json::Number& number = limit->as_number();
    if (number.kind() == json::Number::Kind::Signed) {
      value = number.as_signed();
    } else if (number.kind() == json::Number::Kind::Unsigned &&
               number.as_unsigned() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // The comparison above keeps this cast from wrapping a huge value to a negative one, which
      // the clamp would turn into 1.
      value = static_cast<std::int64_t>(number.as_unsigned());
    }
  }
  return std::clamp(value, kQueriesMinLimit, kQueriesMaxLimit);
}

}  // namespace

std::vector<ViewDescriptor> postgres_views(const Capabilities& capabilities) {
  std::vector<ViewDescriptor> views;
  views.push_back(view_descriptor("overview", "Overview"));
  views.push_back(view_descriptor("sessions", "Sessions"));
  views.push_back(view_descriptor("locks", "Locks"));
  if (capabilities.has_pg_stat_statements) views.push_back(view_descriptor("queries", "Queries"));
  views.push_back(view_descriptor("tables", "Tables"));
  views.push_back(view_descriptor("indexes", "Indexes"));
  if (capabilities.pgvector_version) views.push_back(view_descriptor("vectors", "Vectors"));
  views.push_back(view_descriptor("console", "Console"));
  return views;
}

Result<ViewRequest> read_view_request(std::string_view view, const json::Value& params,
                                      const Capabilities& capabilities) {
  ViewRequest request;
  if (view == "overview") {
    request.kind = ViewKind::Overview;
  } else if (view == "sessions" || view == "locks") {
    request.kind = view == "sessions" ? ViewKind::Sessions : ViewKind::Locks;
    request.all = read_all(params);
  } else if (view == "queries" && capabilities.has_pg_stat_statements) {
    request.kind = ViewKind::Queries;
    // The sort is checked before anything else, so an unknown one sends nothing.
    request.sort = TAVOLK_TRY(read_sort(params));
    request.limit = read_limit(params);
  } else if (view == "tables") {
    request.kind = ViewKind::Tables;
  } else if (view == "indexes") {
    request.kind = ViewKind::Indexes;
  } else if (view == "vectors" && capabilities.pgvector_version) {
    request.kind = ViewKind::Vectors;
  } else {
    // "console" too: the views list names it, but run_console serves it.
    return fail(CoreError::unknown_view(std::string(view)));
  }
  return request;
}

}  // namespace tavolk::postgres
