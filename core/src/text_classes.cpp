#include "tavolk/core/text_classes.hpp"

#include "tavolk/core/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace tavolk {
namespace {

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An ICU set from a pattern; an empty set when ICU cannot build it (no data), so that the
// classes built on it admit nothing rather than guess.
USet* open_set(const std::string& pattern) {
  std::vector<UChar> text(pattern.size() + 1);
  u_uastrcpy(text.data(), pattern.c_str());
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openPattern(text.data(), -1, &status);
  if (U_FAILURE(status)) {
    if (set != nullptr) uset_close(set);
    return uset_openEmpty();
  }
  return set;
}

// The characters beyond ASCII whose full upper-case, lower-case or case-folded form holds
// an ASCII letter, sorted. Only characters that change under some case mapping can; the full
// mappings of those few thousand are looked at one by one. Empty (and `complete` false) when
// ICU cannot make them.
struct CaseForms {
  std::vector<char32_t> list;
  bool complete = false;
};

CaseForms build_case_forms() {
  CaseForms forms;
  USet* changing = open_set(
      "[[[:Changes_When_Casemapped:][:Changes_When_Casefolded:]]"
      "-[\\u0000-\\u007f]]");
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* mapping = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  const std::int32_t ranges = uset_getItemCount(changing);
  for (std::int32_t r = 0; r < ranges && U_SUCCESS(status); ++r) {
    UChar32 first = 0, last = 0;
    uset_getItem(changing, r, &first, &last, nullptr, 0, &status);
    for (UChar32 c = first; c <= last; ++c) {
      char in[4];
      std::int32_t length = 0;
      U8_APPEND_UNSAFE(in, length, c);
      bool found = false;
      for (int kind = 0; kind < 3 && !found; ++kind) {
        char out[64];
        UErrorCode mapped = U_ZERO_ERROR;
        const std::int32_t n =
            kind == 0   ? ucasemap_utf8ToUpper(mapping, out, sizeof out, in, length, &mapped)
            : kind == 1 ? ucasemap_utf8ToLower(mapping, out, sizeof out, in, length, &mapped)
                        : ucasemap_utf8FoldCase(mapping, out, sizeof out, in, length, &mapped);
        // A mapping ICU cannot make counts as one that reaches ASCII.
        found = U_FAILURE(mapped) ||
                std::any_of(out, out + std::min<std::int32_t>(n, 64), ascii_letter);
      }
      if (found) forms.list.push_back(static_cast<char32_t>(c));
    }
  }
  forms.complete = U_SUCCESS(status) && uset_size(changing) > 0;
  if (mapping != nullptr) ucasemap_close(mapping);
  uset_close(changing);
  return forms;
}

const CaseForms& case_forms() {
  static const CaseForms built = build_case_forms();
  return built;
}

USet* build_plain_letters(std::optional<UnicodeVersion> as_of) {
  std::string pattern =
      "[[:L:]&[:NFKC_Quick_Check=Yes:]&[:Canonical_Combining_Class=0:]"
      "-[:Default_Ignorable_Code_Point:]-[:Cf:]-[\\u0000-\\u007f]";
  if (as_of)
    pattern += "&[:Age=" + std::to_string(as_of->major) + "." + std::to_string(as_of->minor) + ":]";
  pattern += "]";
  USet* set = open_set(pattern);
  const CaseForms& forms = case_forms();
  if (!forms.complete) uset_clear(set);
  for (char32_t c : forms.list) uset_remove(set, static_cast<UChar32>(c));
  uset_freeze(set);
  return set;
}

}  // namespace

bool is_zero_width_space(char32_t c) {
  return c == 0x180E || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

bool is_server_space(ServerSpace rule, char32_t c) {
  switch (rule) {
    case ServerSpace::UnicodeWhiteSpace: return is_unicode_whitespace(c);
    case ServerSpace::ClickHouseLexer:
      return (is_unicode_whitespace(c) && c != 0x1680) || is_zero_width_space(c);
    case ServerSpace::AnySeparator: return is_unicode_whitespace(c) || is_zero_width_space(c);
  }
  return false;
}

bool is_other_line_break(char32_t c) {
  return c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool is_format_or_ignorable(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_charType(code) == U_FORMAT_CHAR ||
         u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_nfkc_stable(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_getIntPropertyValue(code, UCHAR_NFKC_QUICK_CHECK) == UNORM_YES &&
         u_getCombiningClass(code) == 0;
}

bool has_ascii_case_form(char32_t c) {
  const auto& list = case_forms().list;
  return std::binary_search(list.begin(), list.end(), c);
}

PlainLetters::PlainLetters(std::optional<UnicodeVersion> as_of)
    : set_(build_plain_letters(as_of)) {}

PlainLetters::~PlainLetters() {
  uset_close(static_cast<USet*>(set_));
}

bool PlainLetters::contains(char32_t c) const {
  return c >= 0x80 && uset_contains(static_cast<const USet*>(set_), static_cast<UChar32>(c));
}

std::size_t PlainLetters::span(std::string_view text, std::size_t at) const {
  const std::string_view rest = text.substr(at, INT32_MAX);
  return static_cast<std::size_t>(uset_spanUTF8(static_cast<const USet*>(set_), rest.data(),
                                                static_cast<std::int32_t>(rest.size()),
                                                USET_SPAN_CONTAINED));
}

bool is_plain_letter(char32_t c) {
  static const PlainLetters letters;
  return letters.contains(c);
}

}  // namespace tavolk
