#include "answer.hpp"

#include <algorithm>
#include <charconv>

#include "tavolk/core/json/write.hpp"

namespace tavolk::redis {
namespace {

// Quoting takes room for the rest of its text as it goes, a few bytes past what it will keep.
constexpr std::size_t kSlack = 64;
// Most answers are small: the whole cap is taken only once the text outgrows this.
constexpr std::size_t kFirstBlock = 64 << 10;

}  // namespace

AnswerText::AnswerText(std::size_t cap, bool reserve) : cap_(cap), reserve_(reserve) {
  if (reserve) out_.reserve(std::min(cap, kFirstBlock) + kSlack);
}

void AnswerText::make_room(std::size_t most) {
  if (reserve_ && out_.capacity() < out_.size() + most + kSlack) out_.reserve(cap_ + kSlack);
}

std::size_t AnswerText::room(std::size_t keep) const {
  const std::size_t used = out_.size();
  return used >= cap_ || keep >= cap_ - used ? 0 : cap_ - used - keep;
}

bool AnswerText::append(std::string_view piece, std::size_t keep) {
  if (piece.size() > room(keep)) return false;
  make_room(piece.size());
  out_.append(piece);
  return true;
}

bool AnswerText::quoted(std::string_view text, std::size_t keep) {
  std::size_t budget = room(keep);
  if (text.size() + 2 > budget) return false;
  // A byte writes as six at most.
  make_room(std::min(budget, 6 * text.size() + 2));
  return json::append_quoted_within(out_, text, budget);
}

bool AnswerText::integer(std::int64_t value, std::size_t keep) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return append(std::string_view(digits, static_cast<std::size_t>(end - digits)), keep);
}

bool AnswerText::unsigned_integer(std::uint64_t value, std::size_t keep) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return append(std::string_view(digits, static_cast<std::size_t>(end - digits)), keep);
}

std::string AnswerText::take() && {
  if (out_.capacity() > 2 * out_.size() + 4096) out_.shrink_to_fit();
  return std::move(out_);
}

std::string cut_text(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  // A continuation byte where the cut falls: the character it belongs to goes whole.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back)
    --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace tavolk::redis
