// An answer written as JSON text as it is made, never past its cap: the console's run and the
// views whose rows come from the server without a bound of their own (keys, clients, the
// memory sample). A small block serves a small answer; one that outgrows it takes the whole
// cap at once, so it moves no more while it grows and its unused pages are never touched. A
// piece that does not fit what is left is refused whole, so the answer stays well-formed and
// the caller decides what stands in for it.
//
// Thread safety: used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavolk::redis {

class AnswerText {
 public:
  // `reserve` false lets the text grow as strings grow, for answers known to be small.
  explicit AnswerText(std::size_t cap, bool reserve = true);

  std::size_t cap() const { return cap_; }
  std::size_t size() const { return out_.size(); }
  // Bytes that may still be written while `keep` stay free for what must come after.
  std::size_t room(std::size_t keep = 0) const;

  // Each appends when what it writes fits the room short of `keep`; otherwise it writes
  // nothing and answers false.
  bool append(std::string_view piece, std::size_t keep = 0);
  bool quoted(std::string_view text, std::size_t keep = 0);
  // A signed or unsigned integer, in decimal.
  bool integer(std::int64_t value, std::size_t keep = 0);
  bool unsigned_integer(std::uint64_t value, std::size_t keep = 0);

  // Cuts the text back to `size`, what it held before pieces that are taken back.
  void cut_to(std::size_t size) { out_.resize(size); }
  // The text so far.
  std::string_view text() const { return out_; }
  // The answer; a block much larger than its text is given back for one of the text's size.
  std::string take() &&;

 private:
  // Before a write of at most `most` bytes.
  void make_room(std::size_t most);

  std::string out_;
  std::size_t cap_;
  bool reserve_;
};

// `text` cut to its first `bytes` at most (never inside a character) and marked with "…" when
// it was longer: a stand-in of a bounded size where the whole text does not fit.
std::string cut_text(std::string_view text, std::size_t bytes);

}  // namespace tavolk::redis
