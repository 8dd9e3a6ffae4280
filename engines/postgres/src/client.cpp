#include "client.hpp"

#include "socket_meter.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "empty_password.hpp"

extern char** environ;

namespace tavolk::postgres {

namespace {

// Type oids of the columns the engine reads (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kUnknownOid = 705;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kOidOid = 26;
constexpr Oid kNameArrayOid = 1003;
constexpr Oid kInt2ArrayOid = 1005;
constexpr Oid kInt4ArrayOid = 1007;
constexpr Oid kTextArrayOid = 1009;

// A path below /dev/null cannot exist (ENOTDIR), which libpq takes as "no such file" and
// skips quietly; /dev/null itself would make libpq warn on standard error for the password
// file and fail to read it as a certificate.
constexpr const char* kNoFile = "/dev/null/tavolk-none";

// libpq's text when the server asks for a password it does not have (PQnoPasswordSupplied).
constexpr std::string_view kNoPasswordSupplied = "fe_sendauth: no password supplied";

void mute_notices(void*, const char*) {}

std::string trim_end(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ClientError with_text(std::string text) {
  return ClientError{std::nullopt, std::move(text)};
}

}  // namespace

std::string first_line(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::string();
  text.remove_prefix(start);
  return trim_end(text.substr(0, text.find('\n')));
}

std::string postgres_error_text(const ClientError& error) {
  if (error.report) return error.report->message;
  return error.text;
}

ClientError connect_failure(std::string_view libpq_message) {
  std::string text = trim_end(libpq_message);
  // libpq writes one "connection to server ... failed: " line per address it tried; the
  // last one says why the connect finally failed. A server report is laid out as
  // "SEVERITY:  message" (two spaces), the severity possibly translated by the server.
  std::string_view view = text;
  std::size_t attempt = view.rfind("connection to server ");
  if (attempt == std::string_view::npos) return with_text(text);
  std::size_t failed = view.find("failed: ", attempt);
  if (failed == std::string_view::npos) return with_text(text);
  std::string_view reason = view.substr(failed + 8);
  std::size_t severity_end = reason.find(":  ");
  std::size_t line_end = reason.find('\n');
  bool server_report = severity_end != std::string_view::npos && severity_end > 0 &&
                       severity_end < line_end &&
                       reason.substr(0, severity_end).find_first_of(" :") == std::string::npos;
  if (!server_report) return with_text(text);
  std::string_view message = reason.substr(severity_end + 3);
  message = message.substr(0, message.find('\n'));
  ServerReport report;
  report.message = std::string(message);
  return ClientError{std::move(report), text};
}

namespace {
// The rows' texts are kept in blocks of this size; a row larger than a quarter of it gets a
// block of its own, so that little of a block goes unused.
constexpr std::size_t kRowBlockBytes = 64 * 1024;
// The place of an SQL NULL among the cells.
constexpr const char* kNullCell = nullptr;
}  // namespace

Rows::Rows(PgResultPtr result) {
  add(result.get());
}

char* Rows::room_for(std::size_t bytes) {
  if (bytes > free_bytes_) {
    const std::size_t size = bytes > kRowBlockBytes / 4 ? bytes : kRowBlockBytes;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    char* block = blocks_.back().get();
    // A row with a block of its own leaves the last block's room to the rows after it.
    if (size != kRowBlockBytes) return block;
    free_ = block;
    free_bytes_ = size;
  }
  char* at = free_;
  free_ += bytes;
  free_bytes_ -= bytes;
  return at;
}

void Rows::push_cell(const char* cell) {
  if (cells_ % kCellChunk == 0)
    cell_chunks_.push_back(std::make_unique_for_overwrite<const char*[]>(kCellChunk));
  cell_chunks_.back()[cells_ % kCellChunk] = cell;
  ++cells_;
}

const char* Rows::cell_at(int row, int column) const {
  const std::size_t index =
      static_cast<std::size_t>(row) * types_.size() + static_cast<std::size_t>(column);
  return cell_chunks_[index / kCellChunk][index % kCellChunk];
}

void Rows::add(const PGresult* result) {
  const int columns = PQnfields(result);
  if (types_.empty() && rows_ == 0) {
    types_.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) types_.push_back(PQftype(result, c));
  }
  if (columns != static_cast<int>(types_.size())) return;  // another statement's result
  for (int row = 0; row < PQntuples(result); ++row) {
    std::size_t bytes = 0;
    for (int c = 0; c < columns; ++c)
      if (!PQgetisnull(result, row, c))
        bytes += static_cast<std::size_t>(PQgetlength(result, row, c)) + 1;
    char* at = room_for(bytes);
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, row, c)) {
        push_cell(kNullCell);
        continue;
      }
      const auto length = static_cast<std::size_t>(PQgetlength(result, row, c));
      std::memcpy(at, PQgetvalue(result, row, c), length);
      at[length] = '\0';
      push_cell(at);
      at += length + 1;
    }
    ++rows_;
  }
}

Expected<const char*, ClientError> Rows::cell(int row, int column, Oid type,
                                              std::string_view type_name, bool optional) const {
  if (row < 0 || column < 0 || row >= size() || column >= columns())
    return fail(with_text("column " + std::to_string(column) + " is out of range"));
  Oid actual = types_[static_cast<std::size_t>(column)];
  bool accepted = actual == type;
  if (type == kTextOid)
    accepted = actual == kTextOid || actual == kVarcharOid || actual == kBpcharOid ||
               actual == kNameOid || actual == kUnknownOid;
  if (!accepted)
    return fail(with_text("column " + std::to_string(column) + " has the type oid " +
                          std::to_string(actual) + ", not " + std::string(type_name)));
  const char* value = cell_at(row, column);
  if (value == kNullCell) {
    if (optional) return static_cast<const char*>(nullptr);
    return fail(with_text("column " + std::to_string(column) + " is null"));
  }
  return value;
}

Expected<std::string, ClientError> Rows::text(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kTextOid, "text", false));
  return std::string(value);
}

Expected<std::optional<std::string>, ClientError> Rows::optional_text(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kTextOid, "text", true));
  if (value == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(value);
}

namespace {
template <class T>
Expected<T, ClientError> parse_number(const char* text, int column) {
  T value{};
  std::size_t length = std::strlen(text);
  auto [end, ec] = std::from_chars(text, text + length, value);
  if (ec != std::errc() || end != text + length)
    return fail(with_text("column " + std::to_string(column) + " holds no number: " + text));
  return value;
}
}  // namespace

Expected<std::int32_t, ClientError> Rows::int32(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kInt4Oid, "integer", false));
  return parse_number<std::int32_t>(value, column);
}

Expected<std::int64_t, ClientError> Rows::int64(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kInt8Oid, "bigint", false));
  return parse_number<std::int64_t>(value, column);
}

Expected<double, ClientError> Rows::float8(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kFloat8Oid, "double precision", false));
  // The server writes special values by name; from_chars reads "inf" but not "Infinity".
  if (std::strcmp(value, "NaN") == 0) return std::numeric_limits<double>::quiet_NaN();
  if (std::strcmp(value, "Infinity") == 0) return std::numeric_limits<double>::infinity();
  if (std::strcmp(value, "-Infinity") == 0) return -std::numeric_limits<double>::infinity();
  return parse_number<double>(value, column);
}

Expected<bool, ClientError> Rows::boolean(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kBoolOid, "boolean", false));
  return value[0] == 't';
}

Expected<std::optional<std::int32_t>, ClientError> Rows::optional_int32(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kInt4Oid, "integer", true));
  if (value == nullptr) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(TAVOLK_TRY(parse_number<std::int32_t>(value, column)));
}

Expected<std::optional<std::int64_t>, ClientError> Rows::optional_int64(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kInt8Oid, "bigint", true));
  if (value == nullptr) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TAVOLK_TRY(parse_number<std::int64_t>(value, column)));
}

Expected<std::optional<double>, ClientError> Rows::optional_float8(int row, int column) const {
  if (is_null(row, column)) {
    TAVOLK_TRY(cell(row, column, kFloat8Oid, "double precision", true));
    return std::optional<double>();
  }
  return std::optional<double>(TAVOLK_TRY(float8(row, column)));
}

Expected<std::uint32_t, ClientError> Rows::oid(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kOidOid, "oid", false));
  return parse_number<std::uint32_t>(value, column);
}

namespace {

// The elements of a one-dimensional array in the server's text form: "{1,2}",
// "{a,\"b c\",NULL}", optionally after a bounds decoration such as "[0:1]=".
Expected<std::vector<std::optional<std::string>>, ClientError> parse_array(std::string_view text,
                                                                           int column) {
  auto malformed = [&] {
    return fail(
        with_text("column " + std::to_string(column) + " holds no array: " + std::string(text)));
  };
  std::size_t i = 0;
  if (i < text.size() && text[i] == '[') {
    i = text.find('=');
    if (i == std::string_view::npos) return malformed();
    ++i;
  }
  if (i >= text.size() || text[i] != '{') return malformed();
  ++i;
  std::vector<std::optional<std::string>> elements;
  if (i < text.size() && text[i] == '}') {
    if (i + 1 != text.size()) return malformed();
    return elements;
  }
  while (i < text.size()) {
    std::string element;
    bool quoted = false;
    if (text[i] == '"') {
      quoted = true;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        element += text[i++];
      }
      if (i >= text.size()) return malformed();
      ++i;  // the closing quote
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '}') element += text[i++];
      if (element.empty() || element.find('{') != std::string::npos) return malformed();
    }
    if (!quoted && element == "NULL") {
      elements.emplace_back(std::nullopt);
    } else {
      elements.emplace_back(std::move(element));
    }
    if (i >= text.size()) return malformed();
    if (text[i] == '}') {
      if (i + 1 != text.size()) return malformed();
      return elements;
    }
    if (text[i] != ',') return malformed();
    ++i;
  }
  return malformed();
}

template <class T>
Expected<std::vector<T>, ClientError> number_array(const char* value, int column) {
  auto elements = TAVOLK_TRY(parse_array(value, column));
  std::vector<T> numbers;
  numbers.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element) return fail(with_text("column " + std::to_string(column) + " holds a null"));
    numbers.push_back(TAVOLK_TRY(parse_number<T>(element->c_str(), column)));
  }
  return numbers;
}

}  // namespace

Expected<std::vector<std::int16_t>, ClientError> Rows::int16_array(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kInt2ArrayOid, "smallint[]", false));
  return number_array<std::int16_t>(value, column);
}

Expected<std::vector<std::int32_t>, ClientError> Rows::int32_array(int row, int column) const {
  const char* value = TAVOLK_TRY(cell(row, column, kInt4ArrayOid, "integer[]", false));
  return number_array<std::int32_t>(value, column);
}

Expected<std::vector<std::string>, ClientError> Rows::text_array(int row, int column) const {
  Oid type = column >= 0 && column < columns() ? types_[static_cast<std::size_t>(column)] : 0;
  const char* value = TAVOLK_TRY(
      cell(row, column, type == kNameArrayOid ? kNameArrayOid : kTextArrayOid, "text[]", false));
  auto elements = TAVOLK_TRY(parse_array(value, column));
  std::vector<std::string> texts;
  texts.reserve(elements.size());
  for (auto& element : elements) {
    if (!element) return fail(with_text("column " + std::to_string(column) + " holds a null"));
    texts.push_back(std::move(*element));
  }
  return texts;
}

bool Rows::is_null(int row, int column) const {
  if (row < 0 || column < 0 || row >= size() || column >= columns()) return true;
  return cell_at(row, column) == kNullCell;
}

namespace {

// connect_timeout as libpq reads it: whole seconds, none for 0 or less, at least 2.
std::optional<std::chrono::milliseconds> connect_timeout_of(const Settings& settings) {
  std::optional<std::chrono::milliseconds> timeout;
  for (const auto& [keyword, value] : settings) {
    if (keyword != "connect_timeout") continue;
    int seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0) {
      timeout.reset();
      continue;
    }
    timeout = std::chrono::seconds(std::max(seconds, 2));
  }
  return timeout;
}

// Waits until `socket` takes data (or the wait itself fails, which libpq's next step then
// reports in its own words: Readable), `wake_fd` is readable (when it is not -1) or `until`
// has passed (when given).
Readiness wait_writable(int socket, int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    int timeout = -1;
    if (until) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Readiness::TimedOut;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd ready[2] = {{socket, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int result = ::poll(ready, wake_fd >= 0 ? 2 : 1, timeout);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 || (result > 0 && ready[0].revents != 0)) return Readiness::Readable;
    if (result > 0) return Readiness::Woken;
  }
}

// The earlier of two ends, either of which may be absent.
std::optional<std::chrono::steady_clock::time_point> earlier(
    std::optional<std::chrono::steady_clock::time_point> a,
    std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Expected<PgClient, ClientError> PgClient::open(const Settings& settings,
                                               const Interrupts& interrupts) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : settings) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // libpq's own blocking connect reads whatever the server sends during the start-up (a
  // notice may announce up to 2 GB) before anything of ours sees it; driven here, what it
  // reads is counted as it arrives.
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0);
  if (conn == nullptr) return fail(with_text("out of memory"));
  PgClient client(conn);
  client.interrupts_ = interrupts;
  if (PQstatus(conn) == CONNECTION_BAD) return fail(connect_failure(PQerrorMessage(conn)));
  TAVOLK_CHECK(client.finish_connecting(connect_timeout_of(settings)));
  PQsetNoticeProcessor(conn, mute_notices, nullptr);
  return client;
}

PgClient& PgClient::operator=(PgClient&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    reply_limit_ = other.reply_limit_;
    interrupts_ = other.interrupts_;
    largest_message_ = other.largest_message_;
  }
  return *this;
}

PgClient::~PgClient() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool PgClient::closed() {
  if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) return true;
  int socket = PQsocket(conn_);
  if (socket < 0) return true;
  // A server that ended the connection sends its report and then the end of the stream;
  // a few reads take in both.
  for (int round = 0; round < 4; ++round) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) break;
    while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
  }
  return PQstatus(conn_) == CONNECTION_BAD;
}

ClientError PgClient::error_of(const PGresult* result) const {
  ClientError error;
  if (result != nullptr && PQresultErrorField(result, PG_DIAG_SQLSTATE) != nullptr) {
    ServerReport report;
    report.message = field(result, PG_DIAG_MESSAGE_PRIMARY).value_or("");
    report.code = field(result, PG_DIAG_SQLSTATE).value_or("");
    report.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
    report.hint = field(result, PG_DIAG_MESSAGE_HINT);
    if (auto position = field(result, PG_DIAG_STATEMENT_POSITION)) {
      std::uint32_t value = 0;
      auto [end, ec] =
          std::from_chars(position->data(), position->data() + position->size(), value);
      if (ec == std::errc() && end == position->data() + position->size()) report.position = value;
    }
    error.text = report.message;
    error.report = std::move(report);
    return error;
  }
  if (result != nullptr) error.text = first_line(PQresultErrorMessage(result));
  if (error.text.empty() && conn_ != nullptr) error.text = first_line(PQerrorMessage(conn_));
  if (error.text.empty()) error.text = "the server answered in a way the client cannot read";
  // The request that meets a lost connection says so in one line; the next one reconnects.
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_BAD)
    error.text =
        "The connection to the server was lost (" + error.text + "); the next request reconnects.";
  return error;
}

PgClient::ReplyDeadline PgClient::reply_deadline() const {
  ReplyDeadline deadline;
  if (reply_limit_) deadline = {std::chrono::steady_clock::now() + *reply_limit_, *reply_limit_};
  // The request's own end, when it comes first, is the one its message names.
  if (interrupts_.deadline && (!deadline.at || *interrupts_.deadline < *deadline.at))
    deadline = {interrupts_.deadline, interrupts_.limit};
  return deadline;
}

void PgClient::note_message(const PGresult* result) {
  std::size_t largest = std::strlen(PQresultErrorMessage(result));
  const int columns = PQnfields(result);
  for (int row = 0; row < PQntuples(result); ++row) {
    std::size_t bytes = 0;
    for (int column = 0; column < columns; ++column)
      bytes += static_cast<std::size_t>(PQgetlength(result, row, column));
    largest = std::max(largest, bytes);
  }
  largest_message_ = std::max(largest_message_, largest);
}

ClientError PgClient::unasked_stream() {
  return with_text(
      "The server answered with a copy stream that was not asked for; the connection was "
      "closed and the next request reconnects.");
}

ClientError PgClient::unanswered(std::chrono::milliseconds limit) {
  return with_text("The server did not answer within " + limit_text(limit) +
                   "; the connection was closed and the next request reconnects.");
}

ClientError PgClient::stopped() {
  return with_text(
      "The request was stopped before the server answered; the connection was "
      "closed and the next request reconnects.");
}

// libpq keeps a whole message before it hands it over, in an input buffer that never shrinks,
// and the result it builds from it until that is let go. So what one request's answer takes
// from the socket is counted as it arrives, and what libpq holds of it is held against the
// request's budget (one of the answer cap's for work done for no request) for as long as this
// lives; the reads stop where the budget has no room left beside what it holds already.
class PgClient::Counting {
 public:
  explicit Counting(PgClient& client)
      : client_(client), hold_(RequestBudget::current_or_for_cap()), meter_(client.conn_, room()) {
    client_.reading_ = &meter_;
  }
  ~Counting() { client_.reading_ = nullptr; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;

  BudgetHold& hold() { return hold_; }
  ReadMeter& meter() { return meter_; }
  // For a result that was let go: what comes after it is counted afresh, within the room the
  // budget has left now.
  void restart() { meter_.mark(room()); }

 private:
  // What the budget has left for libpq to read into, beside what this holds already.
  std::uint64_t room() const {
    const RequestBudget budget = hold_.budget();
    const std::size_t others = budget.held() > hold_.bytes() ? budget.held() - hold_.bytes() : 0;
    return budget.limit() > others ? budget.limit() - others : 0;
  }
  PgClient& client_;
  BudgetHold hold_;
  ReadMeter meter_;
};

namespace {

// libpq hands a statement's rows over one at a time, each in a result of its own that costs
// some 3 KiB and a copy of the columns' names: an answer whose results would take in all more
// than this many times the request's budget is not read on, whatever its rows hold.
constexpr std::size_t kRowsWorkBudgets = 8;

ClientError too_much_to_hand_over(std::size_t bytes) {
  return with_text("The answer has more rows than can be taken in: libpq would build more than " +
                   std::to_string(bytes >> 20) +
                   " MiB to hand them over; the connection was closed and the next request "
                   "reconnects.");
}

}  // namespace

ClientError PgClient::does_not_fit(const RequestBudget& budget) {
  abandon();
  return with_text("The answer does not fit: " + budget.refusal() +
                   "; the connection was closed and the next request reconnects.");
}

Expected<void, ClientError> PgClient::hold_what_was_read(Counting& counting,
                                                         std::size_t result_bytes) {
  input_buffer_ = std::max<std::size_t>(input_buffer_, counting.meter().since_mark());
  if (!counting.meter().over() && counting.hold().resize(input_buffer_ + result_bytes)) return {};
  return fail(does_not_fit(counting.hold().budget()));
}

Expected<void, ClientError> PgClient::finish_connecting(
    std::optional<std::chrono::milliseconds> attempt_limit) {
  using Clock = std::chrono::steady_clock;
  std::optional<Counting> counting(std::in_place, *this);
  std::optional<Clock::time_point> attempt_end;
  if (attempt_limit) attempt_end = Clock::now() + *attempt_limit;
  // Set once the attempt ran out of time: libpq's words for it, which its failure then gets.
  std::optional<std::string> timed_out;
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  for (;;) {
    if (polling == PGRES_POLLING_OK) return {};
    if (polling == PGRES_POLLING_FAILED)
      return fail(connect_failure(timed_out ? *timed_out : PQerrorMessage(conn_)));
    std::optional<Clock::time_point> until = interrupts_.deadline;
    if (!timed_out) until = earlier(attempt_end, until);
    // Reading, TLS may already hold what libpq waits for, which the socket no longer shows.
    const Readiness ready = polling == PGRES_POLLING_READING
                                ? wait_readable(conn_, interrupts_.wake_fd, until)
                                : wait_writable(PQsocket(conn_), interrupts_.wake_fd, until);
    const bool past_request = interrupts_.deadline && Clock::now() >= *interrupts_.deadline;
    if (ready == Readiness::Woken || (ready == Readiness::TimedOut && past_request)) {
      abandon();
      return fail(ready == Readiness::Woken ? stopped() : unanswered(interrupts_.limit));
    }
    if (ready == Readiness::TimedOut) {
      // As libpq's own connect gives up an attempt: the attempt fails (its socket is shut),
      // and libpq goes on to the host's next address when it has one.
      timed_out = std::string(PQerrorMessage(conn_)) + "timeout expired\n";
      ::shutdown(PQsocket(conn_), SHUT_RDWR);
    }
    polling = PQconnectPoll(conn_);
    if (polling != PGRES_POLLING_FAILED) TAVOLK_CHECK(hold_what_was_read(*counting));
    // The call after a socket became writable in this state leaves it only once the TCP
    // connect is over: found in it again, libpq has begun the next address's attempt, on a
    // socket of its own and with a time of its own.
    if (PQstatus(conn_) == CONNECTION_STARTED) {
      counting.reset();
      counting.emplace(*this);
      if (attempt_limit) attempt_end = Clock::now() + *attempt_limit;
      timed_out.reset();
    }
  }
}

Expected<void, ClientError> PgClient::await_input(const ReplyDeadline& deadline) {
  switch (wait_readable(conn_, interrupts_.wake_fd, deadline.at)) {
    case Readiness::TimedOut: abandon(); return fail(unanswered(deadline.limit));
    case Readiness::Woken: abandon(); return fail(stopped());
    default: return {};
  }
}

Expected<void, ClientError> PgClient::await_reply(const ReplyDeadline& deadline,
                                                  Counting& counting) {
  while (conn_ != nullptr && PQisBusy(conn_) != 0) {
    TAVOLK_CHECK(await_input(deadline));
    // A failed wait or read: PQgetResult reports it.
    if (PQconsumeInput(conn_) == 0) return {};
    TAVOLK_CHECK(hold_what_was_read(counting));
  }
  return {};
}

Expected<void, ClientError> PgClient::batch(std::string_view text) {
  std::string query(text);
  // One limit for the whole answer: the batches sent here are settings that end at once, and
  // a limit started afresh at every statement's completion would let a server that keeps
  // sending completions hold the request for ever.
  const auto deadline = reply_deadline();
  if (PQsendQuery(conn_, query.c_str()) == 0) return fail(error_of(nullptr));
  // Rows are dropped as they come, so libpq never builds a result of many.
  PQsetSingleRowMode(conn_);
  Counting counting(*this);
  std::optional<ClientError> first_error;
  try {
    while (true) {
      TAVOLK_CHECK(await_reply(deadline, counting));
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) break;
      PgResultPtr result(raw);
      note_message(raw);
      switch (PQresultStatus(raw)) {
        case PGRES_COPY_IN: PQputCopyEnd(conn_, "COPY FROM STDIN is not available here"); break;
        case PGRES_COPY_OUT: {
          char* buffer = nullptr;
          for (;;) {
            int got = PQgetCopyData(conn_, &buffer, 1);
            if (got > 0) {
              PQfreemem(buffer);
              counting.restart();
              continue;
            }
            if (got < 0) break;
            // Nothing whole yet: wait for more within the deadline.
            TAVOLK_CHECK(await_input(deadline));
            if (PQconsumeInput(conn_) == 0) break;
            TAVOLK_CHECK(hold_what_was_read(counting));
          }
          break;
        }
        case PGRES_COPY_BOTH: abandon(); return fail(unasked_stream());
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          if (!first_error) first_error = error_of(raw);
          break;
        default: break;
      }
      result.reset();
      counting.restart();
    }
  } catch (...) {
    // The rest of the answer is unread: no later request could use the connection.
    abandon();
    throw;
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

Expected<Rows, ClientError> PgClient::query(std::string_view text,
                                            const std::vector<std::optional<std::string>>& params) {
  std::string query(text);
  std::vector<const char*> values;
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  const auto deadline = reply_deadline();
  if (PQsendQueryParams(conn_, query.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) == 0)
    return fail(error_of(nullptr));
  // Row by row: each row is copied out and libpq's result of it goes at once, so that libpq
  // holds no more than one row beside its input buffer.
  PQsetSingleRowMode(conn_);
  Counting counting(*this);
  // What libpq builds for the rows in all: some 3 KiB a row beside its cells, and a copy of the
  // columns' names (which a server could make long) for every row.
  std::size_t built = 0;
  try {
    Rows rows;
    std::optional<ClientError> failure;
    bool answered = false;
    while (true) {
      TAVOLK_CHECK(await_reply(deadline, counting));
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) break;
      PgResultPtr result(raw);
      const ExecStatusType status = PQresultStatus(raw);
      // A copy state answers every further PQgetResult with another result of its own, and
      // nothing here sends or takes copy data.
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        abandon();
        return fail(unasked_stream());
      }
      note_message(raw);
      built += PQresultMemorySize(raw);
      if (built > kRowsWorkBudgets * counting.hold().budget().limit()) {
        abandon();
        return fail(too_much_to_hand_over(kRowsWorkBudgets * counting.hold().budget().limit()));
      }
      TAVOLK_CHECK(hold_what_was_read(counting, PQresultMemorySize(raw)));
      if (failure) {
        // What follows a failure is read and dropped.
      } else if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK ||
                 status == PGRES_COMMAND_OK) {
        rows.add(raw);
        answered = true;
      } else {
        failure = error_of(raw);
        rows = Rows();
      }
      result.reset();
      TAVOLK_CHECK(hold_what_was_read(counting));
      counting.restart();
    }
    if (failure) return fail(std::move(*failure));
    if (!answered) return fail(error_of(nullptr));
    rows.hold_ = std::move(counting.hold());
    return rows;
  } catch (const BudgetExceeded&) {
    // The rows read so far are gone by now; the rest of the answer is unread, so the
    // connection goes with them.
    RequestBudget::Soft soft;
    return fail(does_not_fit(counting.hold().budget()));
  } catch (...) {
    abandon();
    throw;
  }
}

Expected<Rows, ClientError> PgClient::query_one(
    std::string_view text, const std::vector<std::optional<std::string>>& params) {
  Rows rows = TAVOLK_TRY(query(text, params));
  if (rows.size() != 1) return fail(with_text("query returned an unexpected number of rows"));
  return rows;
}

Expected<void, ClientError> PgClient::send_prepare(const char* text, const SendBounds& bounds) {
  if (PQsetnonblocking(conn_, 1) != 0 || PQsendPrepare(conn_, "", text, 0, nullptr) == 0) {
    ClientError error = error_of(nullptr);
    PQsetnonblocking(conn_, 0);
    return fail(std::move(error));
  }
  return flush_within(bounds);
}

Expected<void, ClientError> PgClient::send_query(const char* text, const SendBounds& bounds,
                                                 bool single_row) {
  if (PQsetnonblocking(conn_, 1) != 0 || PQsendQuery(conn_, text) == 0) {
    ClientError error = error_of(nullptr);
    PQsetnonblocking(conn_, 0);
    return fail(std::move(error));
  }
  if (single_row) PQsetSingleRowMode(conn_);
  return flush_within(bounds);
}

std::string limit_text(std::chrono::milliseconds length) {
  auto ms = length.count();
  if (ms != 0 && ms % 60000 == 0)
    return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

namespace {

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 1LL << 30));
}

}  // namespace

Expected<void, ClientError> PgClient::flush_within(const SendBounds& bounds) {
  auto stopped = [&](std::string text) {
    abandon();
    return fail(with_text(std::move(text)));
  };
  while (true) {
    int pending = PQflush(conn_);
    if (pending < 0) return fail(error_of(nullptr));
    if (pending == 0) {
      // What follows (reading the answer) waits as libpq always does.
      if (PQsetnonblocking(conn_, 0) != 0) return fail(error_of(nullptr));
      return {};
    }
    int timeout = milliseconds_until(bounds.deadline);
    if (timeout == 0)
      return stopped("The input did not reach the server within " + limit_text(bounds.limit) +
                     ": the connection stopped taking data. The console reconnects on the next "
                     "run.");
    pollfd waiting[2] = {{PQsocket(conn_), POLLIN | POLLOUT, 0}, {bounds.wake_fd, POLLIN, 0}};
    int ready = ::poll(waiting, bounds.wake_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stopped("waiting for the connection failed: " +
                     IoError::from_errno(errno).to_string());
    }
    if (bounds.wake_fd >= 0 && waiting[1].revents != 0)
      return stopped(
          "The run was cancelled before its input reached the server. The console reconnects on "
          "the next run.");
    // The server may answer before it has read everything (an error, a notice): libpq must
    // take that in for its output to move on.
    if ((waiting[0].revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0)
      return fail(error_of(nullptr));
  }
}

void PgClient::abandon() {
  if (conn_ == nullptr) return;
  // The TLS filter the meter counts in goes with the connection.
  if (reading_ != nullptr) reading_->detach();
  // libpq's goodbye would go into the same stalled connection; with the socket shut first it
  // fails at once.
  if (int socket = PQsocket(conn_); socket >= 0) ::shutdown(socket, SHUT_RDWR);
  PQfinish(conn_);
  conn_ = nullptr;
}

void PgClient::close() {
  if (conn_ == nullptr) return;
  PQfinish(conn_);
  conn_ = nullptr;
}

Settings connection_settings(const PostgresConnectParams& params) {
  Settings settings = params.settings;
  settings.emplace_back("client_encoding", "UTF8");
  if (params.tls == TlsMode::Require) {
    // verify-full: the chain against our trust store and the configured host name (which
    // stays the name also when hostaddr points at a tunnel).
    settings.emplace_back("sslmode", "verify-full");
    settings.emplace_back("sslrootcert", params.ca_file);
  } else {
    settings.emplace_back("sslmode", "disable");
  }
  // The user's own files never take part: no password file, no client certificate from
  // ~/.postgresql, no Kerberos ticket.
  settings.emplace_back("passfile", kNoFile);
  settings.emplace_back("sslcert", kNoFile);
  settings.emplace_back("sslkey", kNoFile);
  settings.emplace_back("gssencmode", "disable");
  return settings;
}

namespace {

// libpq stops before sending an empty password; the server's own verdict on it is what the
// user should read.
CoreError empty_password_verdict(const PostgresConnectParams& params) {
  auto target = login_target(params);
  if (!target) return target.error();
  auto login = password_login(*target, "");
  if (!login) return login.error();
  // PostgreSQL itself never stores a password that the empty one matches, so only a server
  // of another kind gets here.
  return CoreError::connection(
      "The server accepts an empty password for this user, which the PostgreSQL client "
      "library cannot send; give the user a password to connect.");
}

}  // namespace

Result<PgClient> postgres_connect(const PostgresConnectParams& params, std::string_view setup,
                                  const Interrupts& interrupts) {
  auto client = PgClient::open(connection_settings(params), interrupts);
  if (!client) {
    if (params.empty_password && client.error().text.find(kNoPasswordSupplied) != std::string::npos)
      return fail(empty_password_verdict(params));
    return fail(CoreError::connection(postgres_error_text(client.error())));
  }
  client->set_reply_limit(params.reply_limit);
  if (auto done = client->batch(setup); !done)
    return fail(CoreError::query(postgres_error_text(done.error())));
  if (params.read_only) {
    if (auto done = client->batch("SET default_transaction_read_only = on"); !done)
      return fail(CoreError::query(postgres_error_text(done.error())));
  }
  client->set_interrupts({});
  return std::move(*client);
}

void neutralise_libpq_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (variable.starts_with("PG")) names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace tavolk::postgres
