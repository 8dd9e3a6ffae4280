/*
 * Chooses the collection, sample size and ef list for a recall benchmark, runs it and writes the
 * result as JSON. recall_collection and recall_sample read the request's parameters, and their
 * answers are meant for vector_run_recall, which builds the ef list itself through recall_efs. An
 * unusable sample quietly becomes the default, whereas an unknown collection name is passed on and
 * fails only when the benchmark looks it up. The deadline and the stop signal reach the running
 * benchmark through a callback.
 */
#include "recall.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "tavolk/vector_store/recall.hpp"

namespace tavolk::vector {
namespace {

constexpr std::size_t kRecallEfs[] = {8, 16, 32, 64, 128, 256};

// The duration counts nanoseconds: 1,500,000 ns is 0.0015 s and comes out as 1.5.
double milliseconds(vector_store::Duration duration) {
  auto ns = duration.count();
  double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * 1000.0;
}

}  // namespace

Result<std::string> recall_collection(const vector_store::Database& database,
                                      const json::Value& params) {
  const auto& collections = database.collections();
  if (collections.empty()) return fail(CoreError::invalid_input("the database has no collections"));
  if (params.is_object()) {
    // The name is returned unchecked. A value that is not a string is ignored, and the default
    // choice below applies.
    if (const json::Value* name = params.find("collection"); name && name->is_string()) {
      return name->as_string();
    }
  }
  // Collections with fewer than two live vectors are passed over because vector_run_recall refuses
  // them. If all are that small, the first is returned and that refusal reaches the user.
  for (const auto& [name, collection] : collections) {
    if (collection.live_count() >= 2) return name;
  }
  return collections.begin()->first;
}

namespace {

// The value of a number's decimal text when it is a non-negative integer, however written
// ("1000", "1e3", "1000.0", "-0", "18446744073709551616"), at most `cap`; nothing for a
// negative number or one with a fraction.
std::optional<std::uint64_t> whole_number_text(std::string_view text, std::uint64_t cap) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::string digits;
  std::size_t i = 0;
  for (; digit(i); ++i) digits += text[i];
  // `point` is where the decimal point stands within `digits`, and the exponent only shifts it.
  // "12.50e1" gives digits 1250 and point 2, then 3; the digit past it is 0, so the value is 125.
  // "15e-1" ends with point 1 and a 5 past it, so it is no integer.
  std::int64_t point = static_cast<std::int64_t>(digits.size());
  if (i < text.size() && text[i] == '.')
    for (++i; digit(i); ++i) digits += text[i];
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Past a million places any digit is far beyond the cap or far below one.
    std::int64_t exponent = 0;
    for (; digit(i); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    point += down ? -exponent : exponent;
  }
  // This must come before the sign test, and it also spares "0e1000000" a loop over a million
  // places that would never reach the cap.
  if (digits.find_first_not_of('0') == std::string::npos) return 0;  // -0 is 0 too
  if (negative) return std::nullopt;
  // value = 0.digits × 10^point: an integer when no digit past the point is other than 0.
  for (std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(point, 0));
       k < digits.size(); ++k)
    if (digits[k] != '0') return std::nullopt;
  std::uint64_t value = 0;
  // Places beyond the written digits count as 0, so "1e3" runs 1, 10, 100, 1000. Stopping at the
  // cap keeps the loop short and the product from overflowing, provided ten times the cap fits in
  // 64 bits.
  for (std::int64_t k = 0; k < point; ++k) {
    const auto at = static_cast<std::size_t>(k);
    value = value * 10 + static_cast<std::uint64_t>(at < digits.size() ? digits[at] - '0' : 0);
    if (value >= cap) return cap;
  }
  return value;
}

}  // namespace

std::size_t recall_sample(const json::Value& params) {
  if (!params.is_object()) return kDefaultRecallSample;
  const json::Value* sample = params.find("sample");
  if (!sample || !sample->is_number()) return kDefaultRecallSample;
  // Any number whose value is a non-negative integer, written as it may be.
  const json::Number& number = sample->as_number();
  // Stays empty for values that are not whole or are negative, which give the default, while whole
  // ones are clamped: 3 becomes 10, 5000 becomes 1000, but 2.5 and -4 become 100.
  std::optional<std::uint64_t> whole;
  switch (number.kind()) {
    case json::Number::Kind::Unsigned: whole = number.as_unsigned(); break;
    case json::Number::Kind::Signed: break;  // negative
    case json::Number::Kind::Double:
      // The source text is preferred because a double can round a tiny fraction away and make the
      // number look whole.
      if (!number.text().empty()) {
        whole = whole_number_text(number.text(), kMaxRecallSample);
      } else if (const double d = number.as_double(); d >= 0 && d == std::floor(d)) {
        // The cap is tested before the cast, since converting a double too large for the integer
        // type is undefined behaviour.
        whole = d >= static_cast<double>(kMaxRecallSample) ? kMaxRecallSample
                                                           : static_cast<std::uint64_t>(d);
      }
      break;
  }
  if (!whole) return kDefaultRecallSample;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(*whole, kMinRecallSample, kMaxRecallSample));
}

// An ef_search of 100 lands between 64 and 128; one of 64 is already listed and adds nothing.
std::vector<std::size_t> recall_efs(std::uint64_t ef_search) {
  std::vector<std::size_t> efs(std::begin(kRecallEfs), std::end(kRecallEfs));
  if (std::find(efs.begin(), efs.end(), ef_search) == efs.end()) {
    efs.push_back(static_cast<std::size_t>(ef_search));
  }
  std::sort(efs.begin(), efs.end());
  return efs;
}

Result<json::Value> vector_run_recall(const vector_store::OpenedDatabase& opened,
                                      const std::string& name, std::size_t sample,
                                      const RecallEnd& end) {
  auto found = opened.database->collection(name);
  if (!found) return fail(CoreError::invalid_input(found.error().display()));
  const vector_store::Collection& collection = **found;
  if (collection.live_count() < 2) {
    return fail(
        CoreError::invalid_input("Recall needs at least two live vectors in the collection"));
  }
  const std::vector<std::size_t> efs = recall_efs(collection.config().ef_search);
  vector_store::RecallOptions options;
  // A search's results never hold more than the live vectors, so from the live count up
  // every ef keeps the same candidates and finds the same neighbours.
  options.efs.clear();
  // Repeated values are kept on purpose: with 50 live vectors 64, 128 and 256 all become 50, and
  // the report pairs its points with `efs` by position.
  for (std::size_t ef : efs) options.efs.push_back(std::min(ef, collection.live_count()));
  options.sample = std::max<std::size_t>(1, std::min(sample, collection.live_count()));
  // Capturing by reference is enough because the benchmark runs within this call. Without a
  // deadline only the stop signal can end it.
  options.stop = [&end] {
    return end.stop.stop_requested() ||
           (end.deadline && std::chrono::steady_clock::now() >= *end.deadline);
  };
  auto report = vector_store::vector_recall_benchmark(collection, options);
  if (!report) return fail(CoreError::query(report.error().display()));
  // A stopped run is answered with an error, so its partial points are dropped. If the deadline
  // has passed and a stop was requested too, the closed connection is the reason given.
  if (report->stopped) {
    return fail(CoreError::query(
        std::string(end.stop.stop_requested() ? kRecallClosedText : kRecallLimitText)));
  }

  json::Array points;
  for (std::size_t i = 0; i < report->points.size(); ++i) {
    const auto& point = report->points[i];
    json::Object p;
    // Shows the ef from the list, not the lowered one that was actually searched.
    p.set("ef", efs[i]);
    p.set("recall", point.recall);
    p.set("p50_ms", milliseconds(point.p50));
    p.set("p95_ms", milliseconds(point.p95));
    points.push_back(json::Value(std::move(p)));
  }
  json::Object out;
  out.set("revision", opened.revision);
  out.set("collection", name);
  out.set("k", report->k);
  out.set("sample", report->sample);
  out.set("ef_search", collection.config().ef_search);
  out.set("exact_p50_ms", milliseconds(report->exact_p50));
  out.set("points", std::move(points));
  return json::Value(std::move(out));
}

}  // namespace tavolk::vector
