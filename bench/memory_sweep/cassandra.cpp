// The Cassandra engine's cases: a fake CQL node that answers the connect probes as a node
// with every system table readable would, and every other statement with rows at the engine's
// read limits: 8 MiB of row data over the pages a statement reads (two pages of 128 rows for
// the views' statements, which ask for 201 rows; eight for the console's 1000), in pages of
// at most 9 MiB.
#include <memory>
#include <string>
#include <vector>

#include "sweep.hpp"
#include "tavolk/cassandra/cassandra.hpp"
#include "tavolk/testing/fake_cql_server.hpp"

namespace tavolk::bench::sweep {
namespace {

namespace cql = testing::cql;
using testing::CqlAnswer;
using testing::CqlCell;
using testing::CqlColumn;

constexpr std::uint16_t kText = 0x000D;
constexpr std::uint16_t kUuid = 0x000C;
constexpr std::uint16_t kInt = 0x0009;
constexpr std::uint16_t kVarint = 0x000E;
constexpr std::string_view kHostId = "4f1c2a9e-0b7d-4c61-9a3e-5d2f8e7b6a01";
constexpr const char* kConsoleInput = "SELECT * FROM sweep.t";

// The raw row data one statement may receive.
constexpr std::size_t kRawCap = 8 * 1024 * 1024;

// How many rows a statement reads (whole pages of 128), and so how many bytes each may hold.
struct Reach {
  std::size_t rows;
  std::size_t row_bytes;
};
constexpr Reach kViewReach{256, kRawCap / 256 - 64};
constexpr Reach kConsoleReach{1024, kRawCap / 1024 - 64};

// Rows of the same cells, as many as the statement reads.
CqlAnswer rows_of(std::vector<CqlColumn> columns, std::vector<CqlCell> cells, std::size_t rows) {
  CqlAnswer answer;
  answer.columns = std::move(columns);
  answer.rows.assign(rows, std::move(cells));
  return answer;
}

// The connect probes: the node's version and host ID, and one row of each system table.
std::optional<CqlAnswer> probe_answer(const std::string& statement) {
  if (statement == "SELECT release_version, host_id FROM system.local")
    return rows_of({{"release_version", cql::type(kText)}, {"host_id", cql::type(kUuid)}},
                   {cql::text("4.1.3"), cql::uuid(kHostId)}, 1);
  if (statement == "SELECT host_id FROM system.local")
    return rows_of({{"host_id", cql::type(kUuid)}}, {cql::uuid(kHostId)}, 1);
  if (statement.ends_with(" LIMIT 1"))
    return rows_of({{"keyspace_name", cql::type(kText)}}, {cql::text("sweep")}, 1);
  return std::nullopt;
}

// A shape's rows for a statement reaching `reach`.
using Shape = std::function<CqlAnswer(const Reach& reach)>;

// One text column of `byte` repeated.
Shape texts(char byte) {
  return [byte](const Reach& reach) {
    return rows_of({{"keyspace_name", cql::type(kText)}},
                   {cql::text(std::string(reach.row_bytes - 4, byte))}, reach.rows);
  };
}

// Lists nested 30 deep, one element a level, in as many columns as fill a row.
CqlAnswer deep(const Reach& reach) {
  constexpr int kDepth = 30;
  cql::Bytes type = cql::type(kInt);
  cql::Bytes cell = cql::collection({cql::be(7, 4)});
  for (int level = 1; level < kDepth; ++level) {
    type = cql::list_of(type);
    cell = cql::collection({cell});
  }
  type = cql::list_of(type);
  const std::size_t width = reach.row_bytes / (cell.size() + 4);
  std::vector<CqlColumn> columns;
  for (std::size_t c = 0; c < width; ++c) columns.push_back({"d" + std::to_string(c), type});
  return rows_of(std::move(columns), std::vector<CqlCell>(width, cell), reach.rows);
}

// Varints of 64 bytes: 154-digit numbers.
CqlAnswer numbers(const Reach& reach) {
  cql::Bytes big(64, 0x7f);
  const std::size_t width = reach.row_bytes / (big.size() + 4);
  std::vector<CqlColumn> columns;
  for (std::size_t c = 0; c < width; ++c)
    columns.push_back({"n" + std::to_string(c), cql::type(kVarint)});
  return rows_of(std::move(columns), std::vector<CqlCell>(width, big), reach.rows);
}

// Null cells: four bytes each, the most cells per byte.
CqlAnswer nulls(const Reach& reach) {
  const std::size_t width = reach.row_bytes / 4;
  std::vector<CqlColumn> columns;
  for (std::size_t c = 0; c < width; ++c)
    columns.push_back({"c" + std::to_string(c), cql::type(kInt)});
  return rows_of(std::move(columns), std::vector<CqlCell>(width, std::nullopt), reach.rows);
}

class CqlNode final : public Server {
 public:
  explicit CqlNode(const Shape& shape) : view_(shape(kViewReach)), console_(shape(kConsoleReach)) {
    server_.script([this](const std::string& statement) {
      if (auto probe = probe_answer(statement)) return *probe;
      return statement == kConsoleInput ? console_ : view_;
    });
  }
  std::string where() const override { return std::to_string(server_.port()); }

 private:
  const CqlAnswer view_;
  const CqlAnswer console_;
  testing::FakeCqlServer server_;
};

Case node_case(const char* shape_name, Shape shape, bool quick = false) {
  return Case{.engine = "cassandra",
              .shape = shape_name,
              .quick = quick,
              .serve = [shape] { return std::make_unique<CqlNode>(shape); },
              .open = opener<cassandra::CassandraConnector>(EngineKind::Cassandra),
              .console = {kConsoleInput}};
}

std::vector<Case> cassandra_cases() {
  return {
      node_case(kEscapes, texts('\x01'), true),
      node_case(kLongNames, texts('n')),
      node_case(kDeep, deep),
      node_case(kKeptNumbers, numbers),
      node_case(kDenseObjects, nulls),
  };
}

}  // namespace

TAVOLK_SWEEP_CASES(cassandra_cases);

}  // namespace tavolk::bench::sweep
