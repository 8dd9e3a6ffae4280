// The one JSON writer. Compact form for answers to the interface (no white space at all),
// pretty form for profile files (two-space indent, ": " after keys, no final line break).
// Strings escape only what JSON requires and are always valid UTF-8; doubles are written in their
// shortest round-trip form ("5.0", "0.00001", "1e-6", "1e+16"; NaN and infinities as null).
//
// Thread safety: a Writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavolk/core/json/value.hpp"

namespace tavolk::json {

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact);
  // Writes after the text already in `out`. A caller that knows about how long the text will be
  // reserves `out` first, so the text is written once into memory touched once.
  Writer(Style style, std::string out);

  void null();
  void boolean(bool value);
  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);
  void number(const Number& value);
  void string(std::string_view value);
  void value(const Value& value);

  void begin_object();
  // Starts a member; the next call writes its value.
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  // Helpers for the common "key then value" pair.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }

  const std::string& text() const;
  std::string take();

 private:
  void before_value();
  void newline_indent();

  Style style_;
  // The text is out_'s first end_ bytes; past them out_ holds room the writer grew ahead, cut
  // off whenever the text is looked at.
  mutable std::string out_;
  std::size_t end_ = 0;
  struct Frame {
    bool first = true;
  };
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// The value as text in the chosen form.
std::string write(const Value& value, Style style = Style::Compact);
// Appends the value's text to `out` (reserved by the caller to the size it expects, as above).
void write_to(std::string& out, const Value& value, Style style = Style::Compact);

// The shortest decimal text that reads back as `value`, laid out as the writer does.
// `exponent_sign` puts "+" before a positive exponent (the writer's form); without it the
// text matches how reader messages quote a floating-point number. Not for NaN or infinities.
std::string format_double(double value, bool exponent_sign = true);

// Appends `text` as a quoted JSON string. Each ill-formed UTF-8 sequence (as `utf8_sequence_at`
// delimits it) is written as U+FFFD, so what this writes always reads back.
void append_quoted(std::string& out, std::string_view text);
// Appends text as a quoted JSON string when the bytes written fit in budget, and takes them from
// it; otherwise leaves out and budget unchanged and returns false.
bool append_quoted_within(std::string& out, std::string_view text, std::size_t& budget);

// How append_quoted_within_checked ended.
enum class QuotedWithin {
  Written,     // the text was well-formed UTF-8 and is written
  Replaced,    // written, with U+FFFD for the ill-formed sequences the text held
  OverBudget,  // nothing written, the budget unchanged
};
// append_quoted_within that also tells, from the same pass, whether the text was UTF-8.
QuotedWithin append_quoted_within_checked(std::string& out, std::string_view text,
                                          std::size_t& budget);

// The length of the longest start of `text` that append_quoted copies as it is: well-formed
// UTF-8 without '"', '\\' or a control character, found 16 bytes at a time. A JSON string whose
// source between its quotes is such a run (the next byte its closing quote) reads as exactly
// that text, and the writer writes it back as exactly those bytes between quotes, so a reader
// that meets one can copy it through unchanged.
std::size_t plain_run_length(std::string_view text);

// Append numbers as the writer writes them: an unsigned integer in decimal, a double in its
// shortest round-trip form (NaN and infinities as null).
void append_unsigned(std::string& out, std::uint64_t value);
void append_double(std::string& out, double value);

}  // namespace tavolk::json
