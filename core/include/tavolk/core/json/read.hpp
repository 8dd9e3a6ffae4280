// Reading JSON: the parser and the typed readers of records.
//
// A record reader is written once against `Source` and runs in two modes:
// - file mode (`TextSource`): reads straight from the bytes of a document; every fault
//   carries the line and column where reading stopped;
// - argument mode (`ValueSource`): reads from a value already parsed (a command argument);
//   faults carry no position, and a few texts differ where the value was already whole
//   ("string or map", "fewer elements in array").
// Records may come as an object keyed by field names or as an array of field values in
// declaration order. Enumerations come as their name, or as an object whose one key is the
// name and whose value is null.
//
// Thread safety: a Source is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavolk/core/json/error.hpp"
#include "tavolk/core/json/value.hpp"
#include "tavolk/core/result.hpp"

namespace tavolk::json {

template <class T>
using Read = Expected<T, Error>;

// Nesting budgets: a budget of N refuses the Nth level. The data model's documents (the
// profile files, command arguments) fail when a 128th level opens; the settings recovery
// records, MongoDB console commands and Qdrant answers and cursors accept 128 levels and
// refuse the 129th. Other readers name their own budget.
inline constexpr int kDataDepth = 128;
inline constexpr int kRecordDepth = 129;

// Memory budgets: the most a document's tree may take, checked before any of it is allocated.
// A reader of a server's answer or of a file passes one; text of our own needs none.
inline constexpr std::size_t kNoMemoryBudget = std::numeric_limits<std::size_t>::max();
// The budget for the tree of a text of up to `cap` bytes, from the densest text there is for
// the tree it lays out (value_layout.hpp): an object of members `"":0`, five bytes with their
// comma, the one key given again and again. Its size is counted before the repeats are known,
// so each member counts as a Member (32 bytes), its share of the key index (fewer than four
// 4-byte slots a member, their count 8 bytes an object) and the byte of text the first pass
// bounds its key by: 49 bytes for 5 of text. Every other shape is thinner: `[0,0,…]` takes 8×,
// distinct one-letter keys fewer than 50 bytes for 6, a long text or an exact number less than
// twice its bytes. A well-formed text within the cap always fits.
inline constexpr std::size_t kDensestMemberText = 5;
inline constexpr std::size_t kDensestMemberTree = sizeof(Member) + 4 * sizeof(std::uint32_t) + 1;
constexpr std::size_t tree_budget_for(std::size_t cap) {
  // An object's slot count and the tree's rounding to 8 bytes.
  constexpr std::size_t kSlack = 16;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (cap / kDensestMemberText >= (kMax - kSlack) / kDensestMemberTree / 2) return kMax;
  return cap / kDensestMemberText * kDensestMemberTree +
         (cap % kDensestMemberText * kDensestMemberTree + kDensestMemberText - 1) /
             kDensestMemberText +
         kSlack;
}

// Parses one whole document into a value (value.hpp: the document's tree lives in an arena of
// its own, freed with the last value that holds it). A key given twice keeps the later value
// in the place of the first and is noted among the object's repeats, so that a record read
// from the value in argument mode still refuses it. A document whose tree would take more than
// `memory_budget` bytes is refused before anything is allocated for it, with an error whose
// `too_large` is set and whose message names the budget.
Read<Value> parse(std::string_view text, int depth_budget = kDataDepth,
                  std::size_t memory_budget = kNoMemoryBudget);

// parse() for a text the caller no longer needs, such as an answer's body: the text is freed
// once it is read, so that what the caller builds from the tree is not held beside it, and
// after a large one (kTrimAfterAnswerBytes) the freed pages go back to the system.
Read<Value> parse_and_free(std::string& text, int depth_budget, std::size_t memory_budget);

enum class Presence {
  Required,   // missing anywhere is "missing field" / "invalid length"
  Optional,   // may be missing from an object (absent); an array must still hold it
  Defaulted,  // may be missing from an object or from the end of an array
};

struct FieldSpec {
  std::string_view name;
  Presence presence;
};

struct RecordSpec {
  std::string_view expecting;  // "struct ConnectionConfig"
  std::span<const FieldSpec> fields;
  bool deny_unknown = false;  // unknown keys are refused rather than skipped
};

struct EnumSpec {
  std::span<const std::string_view> names;
};

namespace detail {
// The document read by the stepwise reader alone, as `parse` reads what its fast reader refuses;
// for checking that the two agree.
Read<Value> parse_by_steps(std::string_view text, int depth_budget);
// What the process keeps of freed documents' blocks for the documents read after them, in
// bytes: at most 4 MiB, however many threads read at once.
std::size_t cached_block_bytes() noexcept;
// The document read by the fast reader alone, or nothing where it refuses it (and `parse` hands
// it to the stepwise reader); for checking that it reads what it should itself.
std::optional<Value> parse_fast(std::string_view text, int depth_budget);
// The bytes the fast reader's first pass looks at in one step: the most the processor takes
// (64 with AVX-512, 32 with AVX2, else 16) unless a test chose fewer, to check that way too.
unsigned widest_block_look();
// REQUIRES: `bytes` is 16, 32 or 64 and at most widest_block_look(); no document is read
// meanwhile.
void set_block_look(unsigned bytes);
}  // namespace detail

class Source;
using FieldFn = std::function<Read<void>(std::size_t field, Source& source)>;
using ElementFn = std::function<Read<void>(Source& source)>;
using EntryFn = std::function<void(std::string key, std::string value)>;

// Which record the members beside the tag form for a variant of an internally tagged
// value, or nullptr when that variant takes none (they are then passed over).
using VariantRecordFn = std::function<const RecordSpec*(std::size_t variant)>;

class Source {
 public:
  virtual ~Source() = default;

  virtual Read<std::string> string(std::string_view expecting = "a string") = 0;
  // An integer without fraction or exponent in 0..max; `type` names the width ("u16").
  virtual Read<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view type) = 0;
  virtual Read<std::int64_t> signed_integer() = 0;
  // Any number, integers converted to the nearest double.
  virtual Read<double> floating() = 0;
  virtual Read<bool> boolean() = 0;
  // Consumes a null and answers true; before any other value consumes nothing and answers
  // false, so the caller reads the value itself.
  virtual Read<bool> null() = 0;
  // The position of the name in `spec.names`.
  virtual Read<std::size_t> enumeration(const EnumSpec& spec) = 0;
  // Reads a record, calling `field` once for each field present, with the source
  // positioned on its value. Defaults are the caller's: fields not called stay as they were.
  virtual Read<void> record(const RecordSpec& spec, const FieldFn& field) = 0;
  virtual Read<void> sequence(std::string_view expecting, const ElementFn& element) = 0;
  // An object whose values are all strings.
  virtual Read<void> string_map(std::string_view expecting, const EntryFn& entry) = 0;
  // An internally tagged value: an object whose member `tag` names the variant wherever it
  // stands among the keys (or an array whose first element does). The other members are
  // then read as the variant's record, `field` called as by `record`, so a fault in one of
  // them is reported at that value. Answers the variant's position in `variants`.
  virtual Read<std::size_t> tagged(std::string_view tag, const EnumSpec& variants,
                                   std::string_view expecting, const VariantRecordFn& rest,
                                   const FieldFn& field) = 0;
  virtual Read<Value> any() = 0;
  virtual Read<void> skip() = 0;

  Read<std::uint16_t> u16();
  Read<std::uint32_t> u32();
  Read<std::uint64_t> u64();
  // A text, or absent for null.
  Read<std::optional<std::string>> optional_string();
};

// An enumeration read by its names, as the enum value at the name's position.
template <class E, std::size_t N>
Read<E> read_enum(Source& in, const std::string_view (&names)[N]) {
  return static_cast<E>(TAVOLK_TRY(in.enumeration(EnumSpec{names})));
}

// File mode: reads from the bytes of one document.
class TextSource final : public Source {
 public:
  // `memory_budget` bounds each value read with any(), as for parse.
  explicit TextSource(std::string_view text, int depth_budget = kDataDepth,
                      std::size_t memory_budget = kNoMemoryBudget);

  // After the document's value: only white space may follow ("trailing characters").
  Read<void> end();

  Read<std::string> string(std::string_view expecting = "a string") override;
  Read<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view type) override;
  Read<std::int64_t> signed_integer() override;
  Read<double> floating() override;
  Read<bool> boolean() override;
  Read<bool> null() override;
  Read<std::size_t> enumeration(const EnumSpec& spec) override;
  Read<void> record(const RecordSpec& spec, const FieldFn& field) override;
  Read<void> sequence(std::string_view expecting, const ElementFn& element) override;
  Read<void> string_map(std::string_view expecting, const EntryFn& entry) override;
  Read<std::size_t> tagged(std::string_view tag, const EnumSpec& variants,
                           std::string_view expecting, const VariantRecordFn& rest,
                           const FieldFn& field) override;
  Read<Value> any() override;
  Read<void> skip() override;

 private:
  class Impl;
  friend class Impl;
  // any() at `start`, where an allocation past the request's budget throws.
  Read<Value> any_from(std::size_t start);
  friend Read<Value> detail::parse_by_steps(std::string_view text, int depth_budget);
  std::string_view text_;
  std::size_t index_ = 0;
  int depth_;
  std::size_t memory_budget_;
};

// Argument mode: reads from a value that was already parsed.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& value) : value_(value) {}

  Read<std::string> string(std::string_view expecting = "a string") override;
  Read<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view type) override;
  Read<std::int64_t> signed_integer() override;
  Read<double> floating() override;
  Read<bool> boolean() override;
  Read<bool> null() override;
  Read<std::size_t> enumeration(const EnumSpec& spec) override;
  Read<void> record(const RecordSpec& spec, const FieldFn& field) override;
  Read<void> sequence(std::string_view expecting, const ElementFn& element) override;
  Read<void> string_map(std::string_view expecting, const EntryFn& entry) override;
  Read<std::size_t> tagged(std::string_view tag, const EnumSpec& variants,
                           std::string_view expecting, const VariantRecordFn& rest,
                           const FieldFn& field) override;
  Read<Value> any() override;
  Read<void> skip() override;

 private:
  const Value& value_;
};

// Reads one whole document with `reader` in file mode: leading white space, the value,
// then nothing but white space.
template <class T, class Reader>
Read<T> read_document(std::string_view text, Reader&& reader, int depth_budget = kDataDepth,
                      std::size_t memory_budget = kNoMemoryBudget) {
  TextSource source(text, depth_budget, memory_budget);
  Read<T> value = reader(source);
  if (!value) return value;
  Read<void> end = source.end();
  if (!end) return fail(std::move(end).error());
  return value;
}

// Reads `value` with `reader` in argument mode.
template <class T, class Reader>
Read<T> read_value(const Value& value, Reader&& reader) {
  ValueSource source(value);
  return reader(source);
}

// Message builders shared by the readers of records.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_field(std::string_view name, std::span<const FieldSpec> fields);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error invalid_length(std::size_t length, std::string_view expecting);
Error custom_error(std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// How a message quotes a text: double quotes with escapes of control characters.
std::string debug_quoted(std::string_view text);

}  // namespace tavolk::json
