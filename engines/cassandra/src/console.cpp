#include "console.hpp"

#include <algorithm>
#include <array>

#include "session.hpp"
#include "tavolk/core/text.hpp"

namespace tavolk::cassandra {
namespace {

constexpr std::array<std::string_view, 30> kAllowedBeforeParen = {"count",
                                                                  "ttl",
                                                                  "writetime",
                                                                  "maxwritetime",
                                                                  "token",
                                                                  "now",
                                                                  "uuid",
                                                                  "currenttimestamp",
                                                                  "currentdate",
                                                                  "currenttime",
                                                                  "currenttimeuuid",
                                                                  "totimestamp",
                                                                  "todate",
                                                                  "tounixtimestamp",
                                                                  "min",
                                                                  "max",
                                                                  "sum",
                                                                  "avg",
                                                                  "cast",
                                                                  "intasblob",
                                                                  "blobasint",
                                                                  "bigintasblob",
                                                                  "blobasbigint",
                                                                  "textasblob",
                                                                  "blobastext",
                                                                  "intasbigint",
                                                                  "in",
                                                                  "where",
                                                                  "and",
                                                                  "or"};

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool word_start(char c) {
  return ascii_letter(c) || c == '_';
}
bool word_char(char c) {
  return word_start(c) || (c >= '0' && c <= '9');
}

constexpr std::string_view kStoppedText =
    "Stopped waiting for the query. Cassandra may finish executing it on the server.";

}  // namespace

std::optional<std::vector<CqlToken>> cassandra_tokenize(std::string_view in) {
  std::vector<CqlToken> tokens;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      ++i;
      continue;
    }
    if ((c == '-' || c == '/') && i + 1 < in.size() && in[i + 1] == c) {
      // The server ends a line comment at a carriage return as well as at a line feed; so
      // must we, or text after a lone CR would be hidden from the check yet run.
      auto end = in.find_first_of("\n\r", i + 2);
      i = end == std::string_view::npos ? in.size() : end;
      continue;
    }
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      auto end = in.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
      continue;
    }
    if (c == '$' && i + 1 < in.size() && in[i + 1] == '$') {
      // A $$...$$ string: a literal like a quoted one, so a quote inside it hides nothing.
      auto end = in.find("$$", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      tokens.push_back({std::string(in.substr(i, end + 2 - i)), true});
      i = end + 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < in.size()) {
        if (in[j] == c) {
          if (j + 1 < in.size() && in[j + 1] == c) {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) return std::nullopt;
      tokens.push_back({std::string(in.substr(i, j + 1 - i)), true});
      i = j + 1;
      continue;
    }
    if (word_start(c)) {
      std::size_t j = i;
      std::string word;
      while (j < in.size() && word_char(in[j])) {
        char w = in[j++];
        if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
        word.push_back(w);
      }
      tokens.push_back({std::move(word), false});
      i = j;
      continue;
    }
    std::size_t j = i;
    next_code_point(in, j);
    if (j <= i) j = i + 1;
    tokens.push_back({std::string(in.substr(i, j - i)), false});
    i = j;
  }
  return tokens;
}

Result<std::string> cassandra_console_statement(std::string_view input) {
  auto refuse = [] { return fail(CoreError::invalid_input(std::string(kReadOnlyText))); };
  auto tokens = cassandra_tokenize(input);
  if (!tokens) return refuse();
  if (!tokens->empty() && !tokens->back().quoted && tokens->back().text == ";") tokens->pop_back();
  if (tokens->empty() || tokens->front().quoted || tokens->front().text != "select")
    return refuse();
  for (const auto& token : *tokens) {
    if (!token.quoted && token.text == ";") return refuse();
  }
  for (std::size_t k = 1; k < tokens->size(); ++k) {
    const auto& paren = (*tokens)[k];
    if (paren.quoted || paren.text != "(") continue;
    const auto& before = (*tokens)[k - 1];
    if (before.quoted) {
      if (before.text.front() == '"') return refuse();
      continue;
    }
    if (!word_start(before.text.front())) continue;
    if (std::find(kAllowedBeforeParen.begin(), kAllowedBeforeParen.end(), before.text) ==
        kAllowedBeforeParen.end()) {
      return refuse();
    }
    if (k >= 2 && !(*tokens)[k - 2].quoted && (*tokens)[k - 2].text == ".") return refuse();
  }
  return std::string(trim_unicode_whitespace(input));
}

Result<json::Value> CassandraSession::run_console(const std::string& input) {
  return console_value_of(run_console_answer(input));
}

Result<ConsoleAnswer> CassandraSession::run_console_answer(const std::string& input) {
  if (input.size() > kMaxConsoleInput) {
    return fail(CoreError::invalid_input("CQL input exceeds 64 KiB"));
  }
  auto statement = TAVOLK_TRY(cassandra_console_statement(input));
  std::unique_lock guard(console_guard, std::try_to_lock);
  if (!guard.owns_lock()) return fail(CoreError::query("A Cassandra query is already running"));
  std::stop_source stop;
  {
    std::lock_guard lock(console_cancel_mutex);
    console_cancel = stop;
  }
  const auto start = Clock::now();
  ConsoleAnswerWriter answer(limits.query.json_bytes);
  auto written = cassandra_write_query(*connection, statement, kConsoleRowLimit, answer,
                                       limits.query, stop.get_token());
  {
    std::lock_guard lock(console_cancel_mutex);
    console_cancel.reset();
  }
  if (!written) {
    if (stop.stop_requested()) return fail(CoreError::query(std::string(kStoppedText)));
    return fail(std::move(written).error());
  }
  return answer.finish(std::nullopt, true,
                       std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

Result<void> CassandraSession::cancel_console() {
  std::optional<std::stop_source> stop;
  {
    std::lock_guard lock(console_cancel_mutex);
    stop = std::move(console_cancel);
    console_cancel.reset();
  }
  if (stop) stop->request_stop();
  return {};
}

}  // namespace tavolk::cassandra
