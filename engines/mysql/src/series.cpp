#include <array>
#include <charconv>

#include "views.hpp"

namespace tavolk::mysql {

namespace {

struct SeriesMetric {
  bool gauge;
  std::string_view key;
  std::string_view variable;
};

constexpr std::array<SeriesMetric, 16> kSeriesMetrics = {{
    {true, "connections.connected", "Threads_connected"},
    {true, "connections.running", "Threads_running"},
    {true, "innodb.row_lock_waits_now", "Innodb_row_lock_current_waits"},
    {true, "innodb.buffer_pool_dirty", "Innodb_buffer_pool_pages_dirty"},
    {false, "queries", "Questions"},
    {false, "commits", "Com_commit"},
    {false, "rows.read", "Innodb_rows_read"},
    {false, "rows.inserted", "Innodb_rows_inserted"},
    {false, "rows.updated", "Innodb_rows_updated"},
    {false, "rows.deleted", "Innodb_rows_deleted"},
    {false, "buffer_pool.read_requests", "Innodb_buffer_pool_read_requests"},
    {false, "buffer_pool.reads", "Innodb_buffer_pool_reads"},
    {false, "slow_queries", "Slow_queries"},
    {false, "tmp_disk_tables", "Created_tmp_disk_tables"},
    {false, "net.received", "Bytes_received"},
    {false, "net.sent", "Bytes_sent"},
}};

// The sample's own number reading: no white space anywhere.
std::optional<double> sample_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
        static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
  return number_from_text(text);
}

}  // namespace

SeriesSample mysql_series_from_status(const StatusMap& status) {
  SeriesSample sample;
  for (const SeriesMetric& metric : kSeriesMetrics) {
    auto it = status.find(std::string(metric.variable));
    if (it == status.end()) continue;
    std::optional<double> value = sample_number(it->second);
    if (!value) continue;
    (metric.gauge ? sample.gauges : sample.counters).emplace_back(std::string(metric.key), *value);
  }
  return sample;
}

}  // namespace tavolk::mysql
