#include "console_answer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "json_text.hpp"
#include "results.hpp"
#include "tavolk/core/json/write.hpp"
#include "tavolk/core/text.hpp"
#include "transport.hpp"

namespace tavolk::clickhouse {

// Every name and cell is charged as its JSON text plus a comma. A cell of S bytes in the body
// (with the comma or bracket after it) takes at most 3 (S + 1): a byte that is not UTF-8
// becomes the three of U+FFFD, a one-digit number gains its quotes and comma, and a nested
// text's quotes and escapes at most double. So a table never outgrows three times its body.
std::size_t console_budget(std::string_view body) {
  return console_budget(body.size());
}

std::size_t console_budget(std::size_t body_bytes) {
  return 3 * body_bytes + 64;
}

namespace {

// The walk of one JSONCompact body. Every method answers false where the body leaves the
// shape the walk reads (or is broken): the caller then hands the body to the value reader,
// which decides, so the walk need only be exact where it answers true. The walk reads the
// text it was last shown (`see`) and no further; a body that arrives in pieces is shown again
// as it grows, and the rows go on from where they stopped.
class TableWalk {
 public:
  explicit TableWalk(ConsoleAnswerWriter& answer) : answer_(answer) {}

  void see(std::string_view text) { text_ = text; }
  std::size_t position() const { return pos_; }

  bool document() { return head() && rows() == Rows::Ended && tail(); }

  // The document up to its rows: '{', the members before "data" (meta among them), then
  // "data", ':' and the rows' '['.
  bool head() {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (peek() == '}') return false;  // neither meta nor data
    while (true) {
      std::string_view key;
      if (!member_name(key)) return false;
      if (key == "data") return meta_seen_ && take('[');
      if (!member(key)) return false;
      skip_space();
      if (!take(',')) return false;  // a document without data is the value reader's
    }
  }

  // Where rows() stopped: at the end of the text seen between two rows (More), after the
  // rows' ']' (Ended), or where the body leaves the shape (Left).
  enum class Rows { More, Ended, Left };

  // [cell, ...], ...]: the first rows become the table, every later one is checked and
  // counted; each must be as wide as meta. Goes on from where the last call stopped.
  Rows rows() {
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) return Rows::More;
      if (!row_next_) {
        if (take(',')) {
          row_next_ = true;
          continue;
        }
        return take(']') ? Rows::Ended : Rows::Left;
      }
      if (rows_ == 0 && take(']')) return Rows::Ended;
      if (!row(rows_ < kMaxResultRows)) return Rows::Left;
      ++rows_;
      row_next_ = false;
    }
  }

  // After the rows: the members after "data", '}', and only white space after it. Ends the
  // table's statement.
  bool tail() {
    while (true) {
      skip_space();
      if (take('}')) break;
      if (!take(',')) return false;
      std::string_view key;
      if (!member_name(key)) return false;
      if (key == "data" || !member(key)) return false;
    }
    skip_space();
    if (pos_ != text_.size()) return false;
    answer_.end_statement(written_, rows_ > kMaxResultRows, kConsoleStatementForm);
    return true;
  }

 private:
  // Nesting past this many levels is the value reader's to refuse: the document is level 1.
  static constexpr int kLevels = kJsonDepth;

  // A member's name and the ':' after it, with the white space around them.
  bool member_name(std::string_view& key) {
    skip_space();
    if (!plain_key(key)) return false;
    skip_space();
    if (!take(':')) return false;
    skip_space();
    return true;
  }

  // A member other than "data": meta once and before the rows, any other one checked.
  bool member(std::string_view key) {
    if (key != "meta") return skip_value(2);
    if (meta_seen_ || !meta()) return false;
    meta_seen_ = true;
    return true;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A string at pos_ (json_text.hpp).
  bool string_at(StringSource& found) { return string_source(text_, pos_, found); }

  // The text of a string source with escapes, decoded as the value reader decodes it. Bytes
  // that are not UTF-8 are left to the writer, which replaces each ill-formed sequence as
  // the reader does (an escape never continues a sequence).
  static void unescape(std::string_view source, std::string& out) {
    out.clear();
    append_unescaped(out, source);
  }

  // A member name that is plain text, since only such names are compared; one with escapes
  // goes to the value reader.
  bool plain_key(std::string_view& key) {
    StringSource found;
    if (!string_at(found) || found.escaped) return false;
    key = found.source;
    return true;
  }

  bool number_at(std::string_view& source) {
    const auto found = number_source(text_, pos_);
    if (found) source = *found;
    return found.has_value();
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Checks one value at `level` (a container opened here is that level) and moves past it.
  bool skip_value(int level) {
    std::string_view source;
    StringSource found;
    switch (peek()) {
      case '"': return string_at(found);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[':
      case '{': {
        if (level > kLevels) return false;
        const bool object = peek() == '{';
        ++pos_;
        skip_space();
        if (take(object ? '}' : ']')) return true;
        while (true) {
          skip_space();
          if (object) {
            if (!string_at(found)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
          }
          if (!skip_value(level + 1)) return false;
          skip_space();
          if (take(',')) continue;
          return take(object ? '}' : ']');
        }
      }
      default: return number_at(source);
    }
  }

  // [{"name": text, "type": text, ...}, ...]: each name becomes a column.
  bool meta() {
    if (!take('[')) return false;
    answer_.begin_statement();
    skip_space();
    if (take(']')) return true;
    while (true) {
      skip_space();
      if (!column()) return false;
      ++width_;
      skip_space();
      if (take(',')) continue;
      return take(']');
    }
  }

  bool column() {
    if (!take('{')) return false;
    bool named = false;
    bool typed = false;
    skip_space();
    if (take('}')) return false;
    while (true) {
      skip_space();
      std::string_view key;
      if (!plain_key(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (key == "name" || key == "type") {
        bool& seen = key == "name" ? named : typed;
        StringSource found;
        if (seen || peek() != '"' || !string_at(found)) return false;
        seen = true;
        if (key == "name") {
          if (found.escaped) unescape(found.source, cell_);
          if (!answer_.column(found.escaped ? std::string_view(cell_) : found.source)) return false;
        }
      } else if (!skip_value(4)) {
        return false;
      }
      skip_space();
      if (take(',')) continue;
      return take('}') && named && typed;
    }
  }

  // One row: written as the table's when `write`, else only checked.
  bool row(bool write) {
    if (!take('[')) return false;
    if (write) answer_.begin_row();
    std::size_t cells = 0;
    skip_space();
    if (!take(']')) {
      while (true) {
        skip_space();
        if (!(write ? cell() : skip_value(4))) return false;
        ++cells;
        skip_space();
        if (take(',')) continue;
        if (!take(']')) return false;
        break;
      }
    }
    if (cells != width_) return false;
    if (write) {
      answer_.end_row();
      ++written_;
    }
    return true;
  }

  static bool fits(json::QuotedWithin outcome) { return outcome != json::QuotedWithin::OverBudget; }

  // One cell at level 4: null, a text as itself, a number as its digits, a literal, or the
  // compact text of an array or object. What is already in the form core's writer gives a
  // cell (a text that needs no change, which most are, a number, a literal) is copied
  // straight through from the body; a text whose escapes the writer writes alike but for
  // "\/" (the server's escape of '/') is copied with that one change.
  bool cell() {
    std::string_view source;
    StringSource found;
    switch (peek()) {
      case '"':
        if (!string_at(found)) return false;
        if (found.plain) return answer_.quoted_cell(found.source);
        if (found.escaped && requoted(found.source, cell_)) return answer_.quoted_cell(cell_);
        if (!found.escaped) return fits(answer_.cell(found.source));
        unescape(found.source, cell_);
        return fits(answer_.cell(cell_));
      case 't': return literal("true") && answer_.quoted_cell("true");
      case 'f': return literal("false") && answer_.quoted_cell("false");
      case 'n': return literal("null") && answer_.null_cell();
      case '[':
      case '{': cell_.clear(); return compact(4, cell_) && answer_.quoted_cell(cell_);
      default: return number_at(source) && answer_.quoted_cell(source);
    }
  }

  // The source of a text with escapes as core's writer writes the text between quotes, when
  // each escape is one the writer writes the same way (\" \\ \b \f \n \r \t) or "\/"
  // (written "/"); false, `out` then anything, for a \u escape or a byte that is not UTF-8,
  // which the text's decoding handles.
  static bool requoted(std::string_view source, std::string& out) {
    out.clear();
    std::size_t i = 0;
    while (true) {
      const std::size_t run = json::plain_run_length(source.substr(i));
      out.append(source.substr(i, run));
      i += run;
      if (i == source.size()) return true;
      if (source[i] != '\\') return false;
      const char escape = source[i + 1];  // string_source checked every escape
      switch (escape) {
        case '/': out += '/'; break;
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          out += '\\';
          out += escape;
          break;
        default: return false;
      }
      i += 2;
    }
  }

  // The compact JSON text of the array or object at pos_, as core's writer writes its value
  // (texts quoted again, ill-formed UTF-8 as U+FFFD, numbers as their digits), written as
  // the writer writes that text between the quotes of a cell: each '"' and '\\' of it
  // escaped. A key given twice would leave the later value in the first one's place: the
  // value reader's to write.
  bool compact(int level, std::string& out) {
    if (level > kLevels) return false;
    const bool object = peek() == '{';
    ++pos_;
    out += object ? '{' : '[';
    skip_space();
    if (take(object ? '}' : ']')) {
      out += object ? '}' : ']';
      return true;
    }
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // each key's quoted text in out
    bool first = true;
    while (true) {
      skip_space();
      if (!first) out += ',';
      first = false;
      if (object) {
        const std::size_t start = out.size();
        if (!nested_text(out)) return false;
        keys.emplace_back(start, out.size() - start);
        skip_space();
        if (!take(':')) return false;
        out += ':';
        skip_space();
      }
      std::string_view source;
      switch (peek()) {
        case '"':
          if (!nested_text(out)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          out += "true";
          break;
        case 'f':
          if (!literal("false")) return false;
          out += "false";
          break;
        case 'n':
          if (!literal("null")) return false;
          out += "null";
          break;
        case '[':
        case '{':
          if (!compact(level + 1, out)) return false;
          break;
        default:
          if (!number_at(source)) return false;
          out += source;
      }
      skip_space();
      if (take(',')) continue;
      if (!take(object ? '}' : ']')) return false;
      out += object ? '}' : ']';
      return !object || distinct(out, keys);
    }
  }

  // Whether the keys (escaped quoted texts at these places in `text`: two are the same
  // exactly when their texts are) all differ. Sorted rather than
  // each compared with all before it, so that a map of many keys costs n log n.
  static bool distinct(const std::string& text,
                       std::vector<std::pair<std::size_t, std::size_t>>& keys) {
    const auto key = [&](const std::pair<std::size_t, std::size_t>& place) {
      return std::string_view(text).substr(place.first, place.second);
    };
    std::sort(keys.begin(), keys.end(),
              [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return std::adjacent_find(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
             return key(a) == key(b);
           }) == keys.end();
  }

  // A text inside an array or object, quoted into `out` as core's writer quotes it, each
  // '"' and '\\' of that escaped again for the cell around it.
  bool nested_text(std::string& out) {
    StringSource found;
    if (!string_at(found)) return false;
    if (found.plain) {
      out += "\\\"";
      out += found.source;
      out += "\\\"";
      return true;
    }
    std::string_view source = found.source;
    if (found.escaped) {
      unescape(source, text_scratch_);
      source = text_scratch_;
    }
    quoted_scratch_.clear();
    json::append_quoted(quoted_scratch_, source);
    for (char c : quoted_scratch_) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  ConsoleAnswerWriter& answer_;
  bool meta_seen_ = false;
  bool row_next_ = true;  // a row comes next (after '[' or ','), else ',' or ']'

  std::size_t width_ = 0;    // columns in meta
  std::size_t rows_ = 0;     // rows in data, up to the one past the table
  std::size_t written_ = 0;  // rows in the table
  // A cell's text when it is not a slice of the body, and a nested text's decoded and
  // quoted forms; all reused from cell to cell.
  std::string cell_;
  std::string text_scratch_;
  std::string quoted_scratch_;
};

}  // namespace

bool walk_console_table(std::string_view body, ConsoleAnswerWriter& answer) {
  TableWalk walk(answer);
  walk.see(body);
  return walk.document();
}

namespace {

// The value reader's table, for what the walk does not read alone.
Result<ConsoleAnswerWriter> table_of_values(std::string_view body) {
  const json::Value document = TAVOLK_TRY(read_document(body));
  ConsoleAnswerWriter from_value(console_budget(body));
  if (write_json_compact(document, from_value)) return from_value;
  // The writer's own room is more than any table of the body takes: what refused it is the
  // request, which had no room left for it beside the document.
  if (RequestBudget::current().active()) return fail(answer_does_not_fit());
  return fail(CoreError::query(kResponseTooLarge));
}

}  // namespace

Result<ConsoleAnswerWriter> console_table(std::string_view body) {
  ConsoleAnswerWriter answer(console_budget(body));
  if (walk_console_table(body, answer)) return answer;
  return table_of_values(body);
}

// While the body arrives its size is not known: the budget is that of the largest body read
// (only reserved: the pages the table never reaches are never touched).
struct ArrivingTable::Walk {
  explicit Walk(std::size_t budget) : answer(budget) {}
  ConsoleAnswerWriter answer;
  TableWalk walk{answer};
};

ArrivingTable::ArrivingTable() : ArrivingTable(console_budget(kMaxResponseBytes)) {}
ArrivingTable::ArrivingTable(std::size_t budget)
    : budget_(budget), walk_(std::make_unique<Walk>(budget)) {}
ArrivingTable::~ArrivingTable() = default;

void ArrivingTable::arrived(std::string_view body) {
  if (stage_ == Stage::Stopped || stage_ == Stage::RowsEnded) return;
  // Only what came since the last call is searched for its last line feed.
  const std::size_t from = searched_;
  searched_ = body.size();
  const std::size_t line_end = body.substr(from).rfind('\n');
  if (line_end == std::string_view::npos) return;
  seen_ = from + line_end + 1;
  walk_->walk.see(body.substr(0, seen_));
  if (stage_ == Stage::Head) {
    if (!walk_->walk.head()) {
      // A head cut off where the text seen ends is read again, whole, once more has come (a
      // few times at most: a server that sends it a byte at a time is walked at the end).
      const bool cut = walk_->walk.position() >= seen_;
      walk_ = std::make_unique<Walk>(budget_);
      if (!cut || ++head_tries_ >= kHeadTries) stage_ = Stage::Stopped;
      return;
    }
    stage_ = Stage::Rows;
  }
  switch (walk_->walk.rows()) {
    case TableWalk::Rows::More: return;
    case TableWalk::Rows::Ended: stage_ = Stage::RowsEnded; return;
    case TableWalk::Rows::Left: stage_ = Stage::Stopped; return;
  }
}

Result<ConsoleAnswerWriter> ArrivingTable::finish(std::string_view body) {
  if (stage_ == Stage::Head || stage_ == Stage::Stopped) return console_table(body);
  TableWalk& walk = walk_->walk;
  walk.see(body);
  if (stage_ == Stage::Rows && walk.rows() != TableWalk::Rows::Ended) return table_of_values(body);
  if (!walk.tail()) return table_of_values(body);
  return std::move(walk_->answer);
}

Result<std::string> view_table(std::string_view body) {
  ConsoleAnswerWriter table = TAVOLK_TRY(console_table(body));
  return std::move(table).finish_table();
}

}  // namespace tavolk::clickhouse
