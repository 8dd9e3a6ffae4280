// The character classes the console checkers read text by beyond ASCII: the white space each
// server's lexer skips, the line breaks some readers end a line at, the invisible characters,
// what NFKC leaves alone, and the letters that can only ever read as themselves. Each checker
// names the rule its server follows; a character it cannot place by these it refuses.
//
// A library of its own (tavolk::text_classes, on ICU), so that code without a checker does
// not bring ICU. Thread safety: pure functions; the tables are built once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavolk {

// White space as one server's lexer skips it. Every rule holds ASCII's tab, LF, VT, FF, CR
// and space; they differ beyond ASCII.
enum class ServerSpace : std::uint8_t {
  // Unicode's White_Space property (is_unicode_whitespace in text.hpp).
  UnicodeWhiteSpace,
  // ClickHouse's lexer skips exactly U+0085, U+00A0, U+180E, U+2000 to U+200A, U+2028,
  // U+2029, U+200B to U+200D, U+202F, U+205F, U+2060, U+3000 and U+FEFF beyond ASCII: the
  // zero-width spaces, but not U+1680.
  ClickHouseLexer,
  // White_Space and the zero-width spaces together: every character some reader splits
  // words at, for a server whose own list is not published.
  AnySeparator,
};
bool is_server_space(ServerSpace rule, char32_t c);

// The zero-width spaces: U+180E (White_Space until Unicode 6.3), U+200B (until 4.0.1),
// U+200C, U+200D, U+2060 and U+FEFF (the byte order mark). Invisible, and skipped as white
// space by some lexers though Unicode no longer counts them.
bool is_zero_width_space(char32_t c);

// Line breaks other than LF and CR that some runtimes end a line at: VT, FF, the C0
// separators U+001C to U+001F, U+0085, U+2028 and U+2029.
bool is_other_line_break(char32_t c);

// Format characters (general category Cf) and default-ignorable code points: invisible, so
// a reader may drop them, or split or join words at them.
bool is_format_or_ignorable(char32_t c);

// NFKC maps `c` to itself whatever stands around it: its NFKC quick check is Yes (no
// compatibility or canonical mapping, it never composes with what precedes it) and its
// combining class is 0 (nothing reorders it).
bool is_nfkc_stable(char32_t c);

// A character beyond ASCII whose full upper-case, lower-case or case-folded form holds an
// ASCII letter: the sharp s (SS), dotless i (I), dotted capital I (i), long s, the Kelvin
// sign, the Latin ligatures and a few more. A reader that matches keywords through case
// mappings may read a word holding one as a keyword.
bool has_ascii_case_form(char32_t c);

// A letter beyond ASCII that can only ever read as itself: general category L, NFKC-stable,
// neither a format character nor default-ignorable, and without an ASCII case form. A word
// of ASCII word characters and such letters is already in NFKC, and no case mapping or
// normalization turns it into an ASCII keyword.
bool is_plain_letter(char32_t c);

struct UnicodeVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
};

// The plain letters, or only those one Unicode version had assigned (for servers whose
// identifier rules name a version), frozen for fast look-ups from any thread. Building one
// takes about a millisecond: a checker keeps one for the life of the process.
class PlainLetters {
 public:
  explicit PlainLetters(std::optional<UnicodeVersion> as_of = std::nullopt);
  ~PlainLetters();
  PlainLetters(const PlainLetters&) = delete;
  PlainLetters& operator=(const PlainLetters&) = delete;

  bool contains(char32_t c) const;
  // The length in bytes of the run of these letters in `text` from `at` on; ill-formed
  // UTF-8 ends the run.
  std::size_t span(std::string_view text, std::size_t at) const;

 private:
  void* set_;  // an ICU USet, frozen
};

}  // namespace tavolk
