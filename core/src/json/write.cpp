#include "tavolk/core/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavolk::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string format_double(double value, bool exponent_sign) {
  // Shortest round-trip digits first, then the layout: plain when the first significant
  // digit's power of ten lies in -5..15, else d[.ddd]e±x.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  int length = static_cast<int>(digits.size());
  if (value == 0) {
    out += "0.0";
  } else if (exponent >= 0 && exponent <= 15) {
    if (length <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - length), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else if (exponent < 0 && exponent >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    if (exponent < 0) {
      out += '-';
    } else if (exponent_sign) {
      out += '+';
    }
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

Writer::Writer(Style style) : style_(style) {
  out_.reserve(128);
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(frames_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (!frame.first) out_.push_back(',');
  frame.first = false;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::floating(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  out_ += format_double(value);
}

void Writer::number(const Number& value) {
  if (!value.text().empty()) {
    before_value();
    out_ += value.text();
    return;
  }
  switch (value.kind()) {
    case Number::Kind::Unsigned: unsigned_integer(value.as_unsigned()); break;
    case Number::Kind::Signed: signed_integer(value.as_signed()); break;
    case Number::Kind::Double: floating(value.as_double()); break;
  }
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  frames_.push_back({});
}

void Writer::key(std::string_view key) {
  Frame& frame = frames_.back();
  if (!frame.first) out_.push_back(',');
  frame.first = false;
  if (style_ == Style::Pretty) newline_indent();
  append_quoted(out_, key);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back({});
}

void Writer::end_array() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (!empty && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); break;
    case Value::Type::Bool: boolean(v.as_bool()); break;
    case Value::Type::Number: number(v.as_number()); break;
    case Value::Type::String: string(v.as_string()); break;
    case Value::Type::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Type::Object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

std::string write(const Value& value, Style style) {
  Writer writer(style);
  writer.value(value);
  return writer.take();
}

}  // namespace tavolk::json
