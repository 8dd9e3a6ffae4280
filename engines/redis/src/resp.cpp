#include "resp.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "text.hpp"

namespace tavolk::redis {

RespValue RespValue::of_integer(std::int64_t value) {
  RespValue v;
  v.kind = Kind::Integer;
  v.integer = value;
  return v;
}

RespValue RespValue::of_bulk(std::string bytes) {
  RespValue v;
  v.kind = Kind::Bulk;
  v.total = bytes.size();
  Utf8Validator check;
  check.feed(bytes);
  v.utf8_valid = check.valid();
  v.text = std::move(bytes);
  return v;
}

RespValue RespValue::of_simple(std::string text) {
  RespValue v;
  v.kind = text == "OK" ? Kind::Ok : Kind::Simple;
  v.text = std::move(text);
  return v;
}

RespValue RespValue::of_list(Kind kind, std::vector<RespValue> items) {
  RespValue v;
  v.kind = kind;
  v.total = kind == Kind::Map || kind == Kind::Attribute ? items.size() / 2 : items.size();
  v.items = std::move(items);
  return v;
}

namespace {

template <class Args>
void append_encoded(std::string& out, const Args& args) {
  std::size_t size = out.size() + 16;
  for (const auto& arg : args) size += arg.size() + 24;
  out.reserve(size);
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

}  // namespace

std::string encode_command(const std::vector<std::string>& args) {
  std::string out;
  append_encoded(out, args);
  return out;
}

void append_command(std::string& out, std::initializer_list<std::string_view> args) {
  append_encoded(out, args);
}

ReadLimits ReadLimits::whole() {
  ReadLimits limits;
  limits.keep_elements = std::numeric_limits<std::uint64_t>::max();
  limits.keep_bulk_bytes = std::numeric_limits<std::uint64_t>::max();
  limits.keep_total_bytes = 64ull << 20;
  limits.truncate = false;
  return limits;
}

ReadLimits ReadLimits::console() {
  ReadLimits limits;
  limits.keep_elements = 1000;
  limits.keep_bulk_bytes = 65536;
  limits.keep_total_bytes = 32ull << 20;
  limits.truncate = true;
  return limits;
}

ReadLimits ReadLimits::short_value(std::uint64_t text_bytes) {
  ReadLimits limits;
  limits.keep_elements = 0;
  limits.keep_bulk_bytes = text_bytes;
  limits.keep_line_bytes = text_bytes;
  limits.keep_total_bytes = text_bytes + 4 * sizeof(RespValue);
  limits.truncate = true;
  return limits;
}

void Utf8Validator::feed(std::string_view bytes) {
  if (failed_) return;
  for (unsigned char c : bytes) {
    if (need_ == 0) {
      if (c < 0x80) continue;
      lower_ = 0x80;
      upper_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lower_ = 0xA0;
        if (c == 0xED) upper_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lower_ = 0x90;
        if (c == 0xF4) upper_ = 0x8F;
      } else {
        failed_ = true;
        return;
      }
    } else {
      if (c < lower_ || c > upper_) {
        failed_ = true;
        return;
      }
      lower_ = 0x80;
      upper_ = 0xBF;
      --need_;
    }
  }
}

namespace {

// A simple string or error line is never longer than this; a longer one means the stream
// is not RESP.
constexpr std::size_t kMaxLine = 1 << 20;
// What one kept value costs against keep_total_bytes besides its bytes.
constexpr std::uint64_t kValueCost = sizeof(RespValue);
// Attributes nested in one another's pairs that a skipped reply may hold.
constexpr std::size_t kMaxSkippedAttributes = 4096;

struct FatalReply {
  std::string text;
};

// Simple strings, verbatim strings and error lines are text to the user; a server may
// send any bytes, so each invalid sequence becomes U+FFFD where the text is made.
std::string valid_text(std::string text) {
  if (is_valid_utf8(text)) return text;
  return to_valid_utf8(text);
}

}  // namespace

RespReader::RespReader(ByteSource& source) : source_(source), buffer_(64 * 1024) {}

void RespReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  end_ += source_.read_some(buffer_.data() + end_, buffer_.size() - end_);
}

char RespReader::next_byte() {
  if (begin_ == end_) fill();
  return buffer_[begin_++];
}

char RespReader::peek_byte() {
  if (begin_ == end_) fill();
  return buffer_[begin_];
}

std::string RespReader::read_line(std::size_t max) {
  std::string line;
  for (;;) {
    if (begin_ == end_) fill();
    const char* start = buffer_.data() + begin_;
    const char* found = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    std::size_t take = found ? static_cast<std::size_t>(found - start) + 1 : end_ - begin_;
    if (line.size() + take > max + 2) throw FatalReply{"a reply line is too long"};
    line.append(start, take);
    begin_ += take;
    if (found) break;
  }
  if (line.size() < 2 || line[line.size() - 2] != '\r')
    throw FatalReply{"a reply line does not end in CR LF"};
  line.resize(line.size() - 2);
  return line;
}

void RespReader::read_exact(char* data, std::size_t size) {
  while (size > 0) {
    if (begin_ == end_) fill();
    std::size_t take = std::min(size, end_ - begin_);
    if (data) {
      std::memcpy(data, buffer_.data() + begin_, take);
      data += take;
    }
    begin_ += take;
    size -= take;
  }
}

class ReplyParser {
 public:
  ReplyParser(RespReader& in, const ReadLimits& limits)
      : in_(in), limits_(limits), budget_(RequestBudget::current()) {}

  ReplyOutcome run() {
    ReplyOutcome outcome;
    try {
      RespValue value = parse(1);
      if (!error_.empty()) {
        outcome.error = std::move(error_);
        outcome.server_error = server_error_;
      } else {
        outcome.value = std::move(value);
      }
    } catch (const FatalReply& fatal) {
      outcome.error = "malformed reply from the server: " + fatal.text;
      outcome.fatal = true;
    }
    return outcome;
  }

  // Reads one value past without keeping it; only a broken framing is reported.
  ReplyOutcome skip_one() {
    ReplyOutcome outcome;
    try {
      skip(1);
    } catch (const FatalReply& fatal) {
      outcome.error = "malformed reply from the server: " + fatal.text;
      outcome.fatal = true;
    }
    return outcome;
  }

 private:
  static std::string nesting_text() {
    return "the reply is nested more than " + std::to_string(ReadLimits::kMaxDepth) +
           " levels deep";
  }

  void fail(std::string text, bool from_server) {
    if (!error_.empty()) return;
    error_ = std::move(text);
    server_error_ = from_server;
  }

  std::int64_t read_length() {
    // No real reply comes near 2^40 elements or bytes; a larger count is a broken stream.
    auto n = parse_int(in_.read_line(32));
    if (!n || *n < -1 || *n > (std::int64_t{1} << 40)) throw FatalReply{"a bad length"};
    return *n;
  }

  // Judges a value about to be kept: its bytes against the reply's limit, and the block that
  // holds them against what the request may still take (operator new charges it).
  void charge(std::uint64_t bytes) {
    kept_ += bytes + kValueCost;
    if (kept_ > limits_.keep_total_bytes) {
      fail(std::string(kReplyTooLarge), false);
    } else if (!fits(bytes)) {
      fail(std::string(kReplyDoesNotFit) + budget_.refusal(), false);
    }
  }

  bool fits(std::uint64_t bytes) const {
    return bytes <= std::numeric_limits<std::size_t>::max() - RespReader::kRoomToRead &&
           budget_.fits(static_cast<std::size_t>(bytes) + RespReader::kRoomToRead);
  }

  // Reads past `count` values without keeping them; depth plays no part here, so a reply
  // nested beyond any limit is still read to its end. Errors met on the way are noted. A push
  // where an attribute's value starts is read past as parse does, so that both end a reply
  // at the same byte.
  void skip(std::uint64_t count) {
    std::uint64_t pending = count;
    // For each attribute whose pairs are still being read, innermost last: what `pending`
    // is when the value it annotates starts. Values are counted one at a time, so `pending`
    // meets each of these on the way down.
    std::vector<std::uint64_t> annotated_at;
    while (pending > 0) {
      const bool annotated = !annotated_at.empty() && annotated_at.back() == pending;
      if (annotated) annotated_at.pop_back();
      char type = in_.next_byte();
      if (annotated && type == '>') {
        // Out of band: its elements are read past, and the annotated value still follows.
        std::int64_t n = read_length();
        keep_annotated_at(annotated_at, pending);
        if (n > 0) pending += static_cast<std::uint64_t>(n);
        continue;
      }
      --pending;
      switch (type) {
        case '-': {
          std::string text = in_.read_line(kMaxLine);
          fail(std::move(text), true);
          break;
        }
        case '+':
        case ':':
        case '_':
        case ',':
        case '#':
        case '(': in_.read_line(kMaxLine); break;
        case '$':
        case '=':
        case '!': {
          std::int64_t n = read_length();
          if (n < 0) break;
          if (type == '!') {
            std::string text(static_cast<std::size_t>(std::min<std::int64_t>(n, 4096)), '\0');
            in_.read_exact(text.data(), text.size());
            in_.read_exact(nullptr, static_cast<std::size_t>(n) - text.size());
            fail(std::move(text), true);
          } else {
            in_.read_exact(nullptr, static_cast<std::size_t>(n));
          }
          expect_crlf();
          break;
        }
        case '|': {
          std::int64_t n = read_length();
          keep_annotated_at(annotated_at, pending + 1);
          pending += 1 + (n > 0 ? 2 * static_cast<std::uint64_t>(n) : 0);
          break;
        }
        case '*':
        case '~':
        case '>':
        case '%': {
          std::int64_t n = read_length();
          if (n <= 0) break;
          std::uint64_t add = static_cast<std::uint64_t>(n);
          if (type == '%') add *= 2;
          pending += add;
          break;
        }
        default: throw FatalReply{"an unknown reply type"};
      }
    }
  }

  // Attributes inside the pairs of attributes, each level a few bytes on the wire: no server
  // nests them this deep, and past it the stream is taken as broken rather than held.
  static void keep_annotated_at(std::vector<std::uint64_t>& annotated_at, std::uint64_t at) {
    if (annotated_at.size() >= kMaxSkippedAttributes)
      throw FatalReply{"attributes are nested too deep"};
    annotated_at.push_back(at);
  }

  // A push between an attribute and the value it annotates is out of band, as one in front
  // of a reply is: taken as the value, it would leave that value to the next request.
  void drop_pushes() {
    while (in_.peek_byte() == '>') skip(1);
  }

  void expect_crlf() {
    char cr = in_.next_byte();
    char lf = in_.next_byte();
    if (cr != '\r' || lf != '\n') throw FatalReply{"a string does not end in CR LF"};
  }

  RespValue parse(std::size_t depth) {
    if (!error_.empty()) {
      skip(1);
      return {};
    }
    char type = in_.next_byte();
    RespValue v;
    switch (type) {
      case '+': {
        std::string line = in_.read_line(kMaxLine);
        bool cut = limits_.truncate && line.size() > limits_.keep_line_bytes;
        if (cut) line.resize(static_cast<std::size_t>(limits_.keep_line_bytes));
        v = RespValue::of_simple(valid_text(std::move(line)));
        v.cut = cut;
        charge(v.text.size());
        return v;
      }
      case '-': fail(in_.read_line(kMaxLine), true); return v;
      case ':': {
        auto number = parse_int(in_.read_line(32));
        if (!number) throw FatalReply{"a bad integer"};
        v.integer = *number;
        v.kind = RespValue::Kind::Integer;
        charge(0);
        return v;
      }
      case '_':
        if (!in_.read_line(0).empty()) throw FatalReply{"a bad null"};
        return v;
      case '#': {
        std::string line = in_.read_line(1);
        if (line != "t" && line != "f") throw FatalReply{"a bad boolean"};
        v.kind = RespValue::Kind::Boolean;
        v.boolean = line == "t";
        return v;
      }
      case ',': {
        // Out of range reads as infinity (or zero), as the server meant it.
        auto number = parse_float(in_.read_line(512));
        if (!number) throw FatalReply{"a bad double"};
        v.kind = RespValue::Kind::Double;
        v.number = *number;
        charge(0);
        return v;
      }
      case '(': {
        std::string line = in_.read_line(kMaxLine);
        std::size_t start = !line.empty() && (line[0] == '-' || line[0] == '+') ? 1 : 0;
        if (start == line.size() ||
            !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
          throw FatalReply{"a bad big number"};
        if (line[0] == '+') line.erase(0, 1);
        v.kind = RespValue::Kind::BigNumber;
        v.text = std::move(line);
        charge(v.text.size());
        return v;
      }
      case '$': return bulk();
      case '=': return verbatim();
      case '!': {
        std::int64_t n = read_length();
        if (n < 0) throw FatalReply{"a bad error length"};
        std::string text(static_cast<std::size_t>(std::min<std::int64_t>(n, kMaxLine)), '\0');
        in_.read_exact(text.data(), text.size());
        in_.read_exact(nullptr, static_cast<std::size_t>(n) - text.size());
        expect_crlf();
        fail(std::move(text), true);
        return v;
      }
      case '*': return list(RespValue::Kind::Array, depth);
      case '~': return list(RespValue::Kind::Set, depth);
      case '>': return list(RespValue::Kind::Push, depth);
      case '%': return pairs(RespValue::Kind::Map, depth);
      case '|': {
        // The annotated value counts one level deeper, so that a chain of attributes meets
        // the nesting cap like any other nesting.
        if (depth >= ReadLimits::kMaxDepth) fail(nesting_text(), false);
        RespValue attribute = pairs(RespValue::Kind::Attribute, depth);
        drop_pushes();
        RespValue annotated = parse(depth + 1);
        if (!error_.empty()) return {};
        attribute.annotated = std::make_shared<const RespValue>(std::move(annotated));
        return attribute;
      }
      default: throw FatalReply{"an unknown reply type"};
    }
  }

  RespValue bulk() {
    RespValue v;
    std::int64_t n = read_length();
    if (n < 0) return v;  // RESP2 null bulk string
    auto length = static_cast<std::uint64_t>(n);
    v.kind = RespValue::Kind::Bulk;
    v.total = length;
    std::uint64_t keep = std::min(length, limits_.keep_bulk_bytes);
    v.cut = keep < length;
    if (keep < length && !limits_.truncate) {
      fail(std::string(kStringTooLong), false);
      keep = 0;
    }
    charge(keep);
    if (!error_.empty()) keep = 0;
    v.text.resize(static_cast<std::size_t>(keep));
    in_.read_exact(v.text.data(), v.text.size());
    Utf8Validator check;
    check.feed(v.text);
    // The rest is read in pieces and only checked, so that "is it text" covers the whole
    // string while memory holds only what is kept.
    std::uint64_t rest = length - keep;
    char chunk[8192];
    while (rest > 0) {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(rest, sizeof chunk));
      in_.read_exact(chunk, take);
      check.feed(std::string_view(chunk, take));
      rest -= take;
    }
    v.utf8_valid = check.valid();
    expect_crlf();
    return v;
  }

  RespValue verbatim() {
    RespValue v;
    std::int64_t n = read_length();
    if (n < 4) throw FatalReply{"a bad verbatim string"};
    auto length = static_cast<std::uint64_t>(n);
    if (length > kMaxLine && !limits_.truncate) {
      fail(std::string(kStringTooLong), false);
      in_.read_exact(nullptr, static_cast<std::size_t>(length));
      expect_crlf();
      return v;
    }
    charge(length);
    if (!error_.empty()) {
      in_.read_exact(nullptr, static_cast<std::size_t>(length));
      expect_crlf();
      return v;
    }
    std::string all(static_cast<std::size_t>(length), '\0');
    in_.read_exact(all.data(), all.size());
    expect_crlf();
    if (all[3] != ':') throw FatalReply{"a bad verbatim string"};
    v.kind = RespValue::Kind::Verbatim;
    v.format = all.substr(0, 3);
    v.text = valid_text(all.substr(4));
    return v;
  }

  RespValue list(RespValue::Kind kind, std::size_t depth) {
    RespValue v;
    std::int64_t n = read_length();
    if (n < 0) return v;  // RESP2 null array
    auto count = static_cast<std::uint64_t>(n);
    v.kind = kind;
    v.total = count;
    if (kind == RespValue::Kind::Push && count > 0) {
      // The first element names the push kind; the data follows.
      RespValue first = parse(depth + 1);
      v.text = first.kind == RespValue::Kind::Bulk || first.kind == RespValue::Kind::Simple
                   ? first.text
                   : std::string();
      --count;
      v.total = count;
    }
    elements(v, count, 1, depth);
    return v;
  }

  RespValue pairs(RespValue::Kind kind, std::size_t depth) {
    RespValue v;
    std::int64_t n = read_length();
    if (n < 0) throw FatalReply{"a bad map length"};
    v.kind = kind;
    v.total = static_cast<std::uint64_t>(n);
    elements(v, v.total, 2, depth);
    return v;
  }

  // Reads `count` entries of `width` values each into v.items, keeping what the limits allow.
  void elements(RespValue& v, std::uint64_t count, std::uint64_t width, std::size_t depth) {
    charge(0);
    if (depth >= ReadLimits::kMaxDepth && count > 0) fail(nesting_text(), false);
    std::uint64_t keep = std::min(count, limits_.keep_elements);
    if (keep < count && !limits_.truncate) fail("the reply holds too many elements to read", false);
    // The elements' block is taken once, at its size, so that it never moves while it grows.
    // An aggregate whose elements alone would pass the reply's limit, or whose block would not
    // fit the request, cannot be kept whatever its elements hold.
    if (error_.empty() && kept_ + keep * width * kValueCost > limits_.keep_total_bytes)
      fail(std::string(kReplyTooLarge), false);
    if (error_.empty() && !fits(keep * width * sizeof(RespValue)))
      fail(std::string(kReplyDoesNotFit) + budget_.refusal(), false);
    if (!error_.empty()) {
      skip(count * width);
      return;
    }
    v.items.reserve(static_cast<std::size_t>(keep * width));
    for (std::uint64_t i = 0; i < keep * width; ++i) {
      v.items.push_back(parse(depth + 1));
      if (!error_.empty()) {
        skip(keep * width - i - 1);
        break;
      }
    }
    skip((count - keep) * width);
  }

  RespReader& in_;
  const ReadLimits& limits_;
  const RequestBudget budget_;
  std::string error_;
  bool server_error_ = false;
  std::uint64_t kept_ = 0;
};

namespace {

// Runs one reading; an allocation the request's budget refused ends it as fatal, since the
// reading stopped somewhere inside the reply. What it had read is freed by now; the text is
// small, and must not fail again.
template <class Reading>
ReplyOutcome refused_as_fatal(Reading reading) {
  try {
    return reading();
  } catch (const BudgetExceeded& refused) {
    RequestBudget::Soft soft;
    ReplyOutcome outcome;
    outcome.error = std::string(kReplyDoesNotFit) + refused.what();
    outcome.fatal = true;
    return outcome;
  }
}

}  // namespace

ReplyOutcome RespReader::read(const ReadLimits& limits) {
  return refused_as_fatal([&] { return ReplyParser(*this, limits).run(); });
}

ReplyOutcome RespReader::read_reply(const ReadLimits& limits) {
  while (peek_byte() == '>') {
    ReplyOutcome push = refused_as_fatal([&] { return ReplyParser(*this, limits).skip_one(); });
    if (push.fatal) return push;
  }
  return read(limits);
}

}  // namespace tavolk::redis
