// The views of a MongoDB session: overview, collections (with storage statistics),
// documents, indexes and operations. Each view reads; none writes. A view gives up after
// its limit (15 seconds), every command it sends carries its own server-side limit, and
// every list is bounded.
//
// Thread safety: views take no lock of the session; several may run at once.
#pragma once

#include <string>
#include <vector>

#include "job.hpp"
#include "session.hpp"
#include "tavolk/core/insight.hpp"

namespace tavolk::mongodb {

// The session's load_view: runs mongodb_view_body under the view limit.
Result<json::Value> mongodb_load_view(const MongoSession& session, const std::string& view,
                                      const json::Value& params);

// What a view reads of its session, copied so that a view abandoned at its limit can finish
// in the background after the session itself is gone.
struct ViewContext {
  MongoDatabase database;
  MongoDatabase admin;
  bool server_status_allowed = false;
  bool current_op_allowed = false;
  MongoLimits limits;
};

// The dispatch and the five view procedures; blocks without a limit of its own. `started`
// is when the view began (the storage budget counts from it).
Result<json::Value> mongodb_view_body(const ViewContext& context, const std::string& view,
                                      const json::Value& params, Clock::time_point started);

// The overview's health rule: one finding when the current connections are at least 80% of
// current plus available.
std::vector<Insight> connection_insights(std::optional<double> current,
                                         std::optional<double> available);

// The rows of the collections view in listing order (entries without a string "name" give
// none), statistics fetched four at a time until `deadline`. Never fails.
json::Array mongodb_storage_rows(const MongoDatabase& database, const json::Array& entries,
                                 bool names_only, Clock::time_point deadline);

// A number as the evidence of a finding shows it: plain decimal, no exponent, no fraction
// when whole (820, not 820.0).
std::string evidence_number(double value);

}  // namespace tavolk::mongodb
