/*
 * Turns decoded SQL Server values into text, measures how many bytes that text takes as JSON, and
 * builds or reads result tables. A cell goes through sqlserver_cell_text, which separates NULL
 * from text, into sqlserver_append_cell_text, which picks one small appender by the value's type.
 * The appenders write onto the end of the caller's string, so date, time, fraction and offset
 * pieces join without temporary strings. The size functions write nothing: they deduct from a
 * JsonBudget that the caller carries from one list to the next. The last functions shape tables
 * and insights as JSON and read single cells of a table's first row.
 */
#include "values.hpp"

#include <charconv>
#include <cstdio>

#include "tavolk/core/results.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::sqlserver {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The second factor is already 64-bit, so the product 86,400,000,000,000 is not computed in int,
// where it would overflow.
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// to_chars writes std::uint8_t as a number, where a stream would write a character. The longest
// 64-bit value has 20 characters, so the 24-byte buffer cannot run short and the error code needs
// no test.
template <class I>
void append_integer(std::string& out, I value) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Fills the buffer from its end, since division yields the lowest digit first. The largest 128-bit
// value has 39 digits, so 40 bytes are enough. The loop tests after the first digit, which is why
// zero gives "0" and not an empty string.
void append_uint128(std::string& out, unsigned __int128 value) {
  char buffer[40];
  char* start = buffer + sizeof buffer;
  do {
    *--start = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(start, buffer + sizeof buffer);
}

// Nothing for a whole second, else a point and 3, 6 or 9 digits.
void append_fraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  char buffer[32];
  int size;
  // Takes the shortest of the three widths that loses nothing: 500,000,000 gives ".500", 1,500,000
  // gives ".001500" and 123,456,789 gives ".123456789". Zeros within the chosen width stay.
  if (nanos % 1'000'000 == 0) {
    size = std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    size = std::snprintf(buffer, sizeof buffer, ".%06d", static_cast<int>(nanos / 1'000));
  } else {
    size = std::snprintf(buffer, sizeof buffer, ".%09d", static_cast<int>(nanos));
  }
  out.append(buffer, static_cast<std::size_t>(size));
}

// The year is padded to four digits, so day 0 reads "0001-01-01".
void append_date(std::string& out, std::int64_t days) {
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buffer[48];
  int size = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(year),
                           month, day);
  out.append(buffer, static_cast<std::size_t>(size));
}

// Expects nanoseconds from midnight, not negative and below one day; a larger count would show as
// an hour of 24 or more. For 3,723,500,000,000 there are 3723 whole seconds, giving "01:02:03",
// and the rest adds ".500".
void append_time(std::string& out, std::int64_t nanos) {
  std::int64_t seconds = nanos / kNanosPerSecond;
  char buffer[48];
  int size =
      std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                    static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  out.append(buffer, static_cast<std::size_t>(size));
  append_fraction(out, nanos % kNanosPerSecond);
}

void append_date_time(std::string& out, std::int64_t days, std::int64_t nanos) {
  append_date(out, days);
  out.push_back('T');
  append_time(out, nanos);
}

void append_money(std::string& out, std::int64_t ten_thousandths) {
  // Exact: the stored integer, a point before its last four digits, trailing zeros trimmed.
  bool negative = ten_thousandths < 0;
  // Widened to 128 bits before the sign is turned, because the lowest 64-bit value has no positive
  // counterpart in 64 bits.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(static_cast<__int128>(ten_thousandths)))
               : static_cast<unsigned __int128>(ten_thousandths);
  if (negative) out.push_back('-');
  append_uint128(out, magnitude / 10000);
  unsigned remainder = static_cast<unsigned>(magnitude % 10000);
  // A whole amount gets no point at all: 10000 gives "1". Otherwise the four digits are padded
  // first and trimmed after, so 10050 gives ".0050" and then "1.005". The trim needs no lower
  // bound because a nonzero remainder has a digit other than zero to stop at.
  if (remainder != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%04u", remainder);
    std::size_t size = 5;
    while (digits[size - 1] == '0') --size;
    out.append(digits, size);
  }
}

// Unlike money, this keeps trailing zeros and writes a point even at scale 0, where 5 becomes
// "5.0". The scale must be at most 38, as a higher power of ten does not fit the 128-bit divisor.
void append_numeric(std::string& out, const Numeric& numeric) {
  bool negative = numeric.value < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-numeric.value)
                                         : static_cast<unsigned __int128>(numeric.value);
  unsigned __int128 divisor = 1;
  for (int i = 0; i < numeric.scale; ++i) divisor *= 10;
  if (negative) out.push_back('-');
  append_uint128(out, magnitude / divisor);
  out.push_back('.');
  // The remainder loses its leading zeros when written as a number, so they are put back at the
  // mark. With value 1005 and scale 3 the text is first "1.5"; one digit of three is present, and
  // two zeros inserted after the point make "1.005".
  const std::size_t mark = out.size();
  append_uint128(out, magnitude % divisor);
  const std::size_t digits = out.size() - mark;
  if (digits < numeric.scale) out.insert(mark, numeric.scale - digits, '0');
}

void append_guid(std::string& out, const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Exactly 32 hex digits and four dashes, with no terminator; the length goes to append
  // separately.
  char text[36];
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes fall before these byte positions, which gives groups of 8, 4, 4, 4 and 12 digits. The
    // bytes are not reordered here, so they must already be in text order.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[guid.bytes[i] >> 4];
    text[at++] = kDigits[guid.bytes[i] & 15];
  }
  out.append(text, at);
}

void append_offset(std::string& out, int offset) {
  char buffer[16];
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, or both the hour and the minute part would carry it. An
  // offset of -330 gives "-05:30".
  if (offset < 0) offset = -offset;
  int size = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, offset / 60, offset % 60);
  out.append(buffer, static_cast<std::size_t>(size));
}

// Takes the bytes from the budget or leaves it untouched. Comparing before subtracting keeps the
// unsigned count from wrapping round to a huge allowance.
bool charge(JsonBudget& budget, std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (bytes > budget.remaining) return false;
  budget.remaining -= bytes;
  return true;
}

// Charges a JSON string in runs: each run of plain bytes whole, each escape alone.
bool charge_text(JsonBudget& budget, std::string_view text) {
  if (!charge(budget, 1)) return false;
  // Plain bytes are counted here and charged together at the next escape or at the end. Bytes from
  // 0x80 up count as one each, so UTF-8 text is measured at its own length. For a, quote, b the
  // charges are 1, 1, 2, 1 and 1, six in all.
  std::uint64_t run = 0;
  for (unsigned char byte : text) {
    std::uint64_t escape = 0;
    if (byte == '"' || byte == '\\' || byte == 0x08 || byte == 0x09 || byte == 0x0A ||
        byte == 0x0C || byte == 0x0D) {
      escape = 2;
    } else if (byte < 0x20) {
      escape = 6;
    }
    if (escape == 0) {
      ++run;
      continue;
    }
    if (!charge(budget, run)) return false;
    run = 0;
    if (!charge(budget, escape)) return false;
  }
  return charge(budget, run) && charge(budget, 1);
}

}  // namespace

// Counts years from March, so that a leap day is the last day of its year and month lengths follow
// one formula. For 0001-01-01 the shifted year is 0 and the day of that year is 306; 306 - 719468
// + 719162 gives 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's algorithm, shifted so that 0001-01-01 is day 0.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are lowered first to round down. That keeps
  // the year within its 400-year era between 0 and 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t unix_days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return unix_days + 719162;  // 0001-01-01 is 719162 days before 1970-01-01
}

// Reverses days_from_civil, working back from era to year, March-based month and day. Day 0 gives
// z = 306, year 0 of era 0 and month index 10, which is January 1 of year 1.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  std::int64_t z = days - 719162 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // Uses the month set just above: January and February belong to the next calendar year, since
  // the internal year began in March.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

void sqlserver_append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Grows the string once and then fills it through a pointer, which must be taken after the
  // resize because that may move the storage. For the same reason `bytes` must not point into
  // `out`. Empty input gives just "0x".
  out.resize(at + 2 + bytes.size() * 2);
  char* put = out.data() + at;
  *put++ = '0';
  *put++ = 'x';
  // Read as unsigned, since a negative char would index before the digit table.
  for (unsigned char byte : bytes) {
    *put++ = kDigits[byte >> 4];
    *put++ = kDigits[byte & 15];
  }
}

void sqlserver_append_cell_text(std::string& out, const SqlValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // NULL leaves `out` as it was, just like an empty string; a caller that must tell them
        // apart uses sqlserver_cell_text.
        if constexpr (std::is_same_v<T, NullValue>) {
          return;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          append_integer(out, v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += plain_decimal(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, Guid>) {
          append_guid(out, v);
        } else if constexpr (std::is_same_v<T, Binary>) {
          sqlserver_append_hex(out, v.bytes);
        } else if constexpr (std::is_same_v<T, Money>) {
          append_money(out, v.ten_thousandths);
        } else if constexpr (std::is_same_v<T, Numeric>) {
          append_numeric(out, v);
        } else if constexpr (std::is_same_v<T, Xml>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, DateTimeValue> ||
                             std::is_same_v<T, SmallDateTimeValue> ||
                             std::is_same_v<T, DateTime2Value>) {
          append_date_time(out, v.days, v.nanoseconds);
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          append_time(out, v.nanoseconds);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          append_date(out, v.days);
        } else {
          // A new alternative in SqlValue without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, DateTimeOffsetValue>);
          // The offset moves the time of day by at most a day either way.
          std::int64_t nanos =
              v.nanoseconds + static_cast<std::int64_t>(v.offset_minutes) * 60 * kNanosPerSecond;
          // The stored time is UTC and the text shows local time, so the day may have to move too.
          // At 23:00 UTC with an offset of +120 the sum is 25 hours, which becomes 01:00 on the
          // next day, followed by "+02:00".
          std::int64_t days = v.days;
          while (nanos < 0) {
            nanos += kNanosPerDay;
            --days;
          }
          while (nanos >= kNanosPerDay) {
            nanos -= kNanosPerDay;
            ++days;
          }
          append_date_time(out, days, nanos);
          append_offset(out, v.offset_minutes);
        }
      },
      value);
}

Result<std::optional<std::string>> sqlserver_cell_text(const std::vector<SqlValue>& row,
                                                       std::size_t index, const SqlValue& value) {
  auto date_kind = [&]() -> bool {
    return std::holds_alternative<DateTimeValue>(value) ||
           std::holds_alternative<SmallDateTimeValue>(value) ||
           std::holds_alternative<TimeValue>(value) || std::holds_alternative<DateValue>(value) ||
           std::holds_alternative<DateTime2Value>(value) ||
           std::holds_alternative<DateTimeOffsetValue>(value);
  };
  // Only date and time kinds look at the row and index; other kinds, NULL included, give their
  // text whatever the index.
  if (date_kind() && index >= row.size()) {
    return fail(CoreError::query("SQL Server: Conversion error: column index " +
                                 std::to_string(index) + " is beyond the row"));
  }
  // Success without text, as distinct from the empty string that an empty character value gives.
  if (std::holds_alternative<NullValue>(value)) return std::optional<std::string>();
  std::string text;
  sqlserver_append_cell_text(text, value);
  return std::optional<std::string>(std::move(text));
}

// Charges the text against the largest possible budget and reports what was used, so the size and
// the budget checks share one set of escape rules.
std::uint64_t sqlserver_json_text_size(std::string_view text) {
  JsonBudget budget{UINT64_MAX};
  charge_text(budget, text);
  return UINT64_MAX - budget.remaining;
}

// Counts brackets, commas and quoted names: two names of one letter cost 1 + 3 + 1 + 3 + 1 = 9
// bytes, and an empty list costs 2.
bool sqlserver_columns_json_size(JsonBudget& budget, const std::vector<std::string>& names) {
  if (!charge(budget, 1)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && !charge(budget, 1)) return false;
    if (!charge_text(budget, names[i])) return false;
  }
  return charge(budget, 1);
}

bool sqlserver_row_json_size(JsonBudget& budget,
                             const std::vector<std::optional<std::string>>& cells) {
  if (!charge(budget, 1)) return false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0 && !charge(budget, 1)) return false;
    if (!cells[i]) {
      // The literal null, without quotes.
      if (!charge(budget, 4)) return false;
    } else if (!charge_text(budget, *cells[i])) {
      return false;
    }
  }
  return charge(budget, 1);
}

json::Value sqlserver_table_json(const Table& table) {
  return result_table_object(table.columns, table.rows, table.row_count, table.truncated);
}

json::Value sqlserver_insights_json(const std::vector<Insight>& insights) {
  json::Array list;
  for (const auto& insight : insights) {
    json::Array evidence;
    for (const auto& [label, value] : insight.evidence) {
      // Each pair becomes a two-element array and not an object key, so order and repeated labels
      // survive.
      evidence.emplace_back(json::Array{json::Value(label), json::Value(value)});
    }
    json::Object object;
    object.set("rule", insight.rule);
    object.set("severity", std::string(severity_name(insight.severity)));
    object.set("title", insight.title);
    object.set("detail", insight.detail);
    object.set("evidence", std::move(evidence));
    // The key is present even without a view, with null as its value.
    object.set("view", insight.view ? json::Value(*insight.view) : json::Value(nullptr));
    list.emplace_back(std::move(object));
  }
  return list;
}

// The result points into the table's own string, so the table must outlive it and stay unchanged.
// The first column with the exact name decides: if its cell is NULL or its row too short, a later
// column of the same name is not tried.
std::optional<std::string_view> sqlserver_first_text(const Table& table, std::string_view column) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i] != column) continue;
    if (table.rows.empty() || table.rows[0].size() <= i || !table.rows[0][i]) return std::nullopt;
    return std::string_view(*table.rows[0][i]);
  }
  return std::nullopt;
}

// Accepts an optional sign and decimal digits, nothing else. Spaces, a lone sign or a point give
// no value, so "5.0" as append_numeric writes it is refused.
std::optional<std::int64_t> sqlserver_first_integer(const Table& table, std::string_view column) {
  auto text = sqlserver_first_text(table, column);
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Allows one more than the largest positive value, because the lowest 64-bit integer has that
    // magnitude. Testing after each digit also keeps a long digit string from overflowing the
    // 128-bit sum.
    if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  // 9223372036854775808 is refused here, while the same digits after a minus sign pass.
  if (!negative && magnitude > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

}  // namespace tavolk::sqlserver
