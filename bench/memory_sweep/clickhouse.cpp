// The ClickHouse engine's cases: the engine's fake server, which answers the probe (every
// system table readable) and the console's look-ups as a server would, and every other
// statement — each listing, the overview's, the sample's and the console's — with a JSONCompact
// body just under the 8 MiB cap in one dense shape, as wide as the statement's select list.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/tests/fake_clickhouse.hpp"
#include "sweep.hpp"
#include "tavolk/clickhouse/clickhouse.hpp"

namespace tavolk::bench::sweep {
namespace {

namespace fake = ::tavolk::clickhouse::testing;

// Just under the cap of an answer's body (8 MiB): read whole.
constexpr std::size_t kBodyBytes = (8u << 20) - 4096;

// One dense shape: a cell of about `bytes`, and how many rows share the body.
struct Shape {
  std::string name;
  std::size_t rows = 1000;  // the result table's rows; the reader keeps 1001
  std::string (*cell)(std::size_t bytes);
};

std::string repeated(std::string_view piece, std::size_t bytes, std::string_view open = "",
                     std::string_view close = "", std::string_view between = "") {
  std::string out(open);
  while (out.size() + piece.size() + between.size() + close.size() <= bytes) {
    if (out.size() > open.size()) out += between;
    out += piece;
  }
  return out + std::string(close);
}

std::vector<Shape> shapes() {
  return {
      // A String of byte 0x01, as the server escapes it: each writes as six bytes again.
      {kEscapes, 1000, [](std::size_t bytes) { return repeated("\\u0001", bytes, "\"", "\""); }},
      // Bytes that are not UTF-8, each written as the three of U+FFFD.
      {"not-utf8", 1000, [](std::size_t bytes) { return repeated("\xff", bytes, "\"", "\""); }},
      // A map whose one key is long, in every row.
      {kLongNames, 16,
       [](std::size_t bytes) { return "{" + repeated("k", bytes - 8, "\"", "\"") + ":1}"; }},
      // Arrays nested as deep as the reader allows in a cell (128 levels in all), filling rows.
      {kDeep, 20000,
       [](std::size_t) { return std::string(120, '[') + "1" + std::string(120, ']'); }},
      // Numbers that keep their text: too small for a double, more digits than one holds.
      {kKeptNumbers, 1000,
       [](std::size_t bytes) {
         return repeated("1e-400,123456789012345678901234567890.5", bytes, "[", "]", ",");
       }},
      // Empty objects, the most values a byte.
      {kDenseObjects, 1000, [](std::size_t bytes) { return repeated("{}", bytes, "[", "]", ","); }},
  };
}

// The columns of a statement's select list (of the statement inside the console's wrap).
std::size_t select_width(std::string_view sql) {
  constexpr std::string_view kWrap = "SELECT * FROM (\n";
  if (sql.starts_with(kWrap)) sql = sql.substr(kWrap.size(), sql.rfind("\n)") - kWrap.size());
  std::size_t width = 1;
  int depth = 0;
  for (std::size_t i = sql.find(' '); i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && c == ',') ++width;
    if (depth == 0 && sql.substr(i).starts_with(" FROM ")) break;
  }
  return width;
}

std::string body_of(const Shape& shape, std::size_t width) {
  std::vector<std::pair<std::string, std::string>> meta;
  for (std::size_t i = 0; i < width; ++i) meta.emplace_back("c" + std::to_string(i), "String");
  const std::size_t head = fake::compact_body(meta, {}).size() + 16;
  const std::size_t row_bytes = (kBodyBytes - head) / shape.rows;
  const std::size_t cell_bytes = row_bytes / width > 8 ? row_bytes / width - 4 : 4;
  std::string row = "[";
  for (std::size_t i = 0; i < width; ++i) row += (i ? "," : "") + shape.cell(cell_bytes);
  row += "]";
  std::vector<std::string> rows;
  std::size_t bytes = head;
  while (bytes + row.size() + 4 < kBodyBytes) {
    rows.push_back(row);
    bytes += row.size() + 4;
  }
  return fake::compact_body(meta, rows);
}

class Fake final : public Server {
 public:
  explicit Fake(Shape shape) : shape_(std::move(shape)) {
    server_.readable({"tables", "data_skipping_indices", "parts", "merges", "mutations", "replicas",
                      "processes", "metrics", "events"});
    server_.otherwise([this](const std::string& sql) {
      const std::size_t width = select_width(sql);
      std::lock_guard lock(mutex_);
      auto found = bodies_.find(width);
      if (found == bodies_.end()) found = bodies_.emplace(width, body_of(shape_, width)).first;
      return fake::ok(found->second);
    });
  }
  std::string where() const override { return std::to_string(server_.port()); }

 private:
  Shape shape_;
  fake::FakeClickHouse server_;
  std::mutex mutex_;
  std::map<std::size_t, std::string> bodies_;
};

std::vector<Case> clickhouse_cases() {
  std::vector<Case> cases;
  for (const Shape& shape : shapes()) {
    Case c;
    c.engine = "clickhouse";
    c.shape = shape.name;
    c.quick = shape.name == kDenseObjects;
    c.serve = [shape] { return std::make_unique<Fake>(shape); };
    c.open = opener<clickhouse::ClickHouseConnector>(EngineKind::Clickhouse);
    c.series = true;
    c.console = {"SELECT v FROM sweep", "SELECT a, b, c, d, e, f, g, h FROM sweep"};
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace

TAVOLK_SWEEP_CASES(clickhouse_cases);

}  // namespace tavolk::bench::sweep
