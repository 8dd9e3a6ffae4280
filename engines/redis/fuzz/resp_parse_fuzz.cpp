// Feeds arbitrary bytes to the RESP reply reader under each of its limit sets, reading
// replies until the input ends (values as they come, and replies as the client reads them,
// push frames dropped), and renders every reply the console would show. A reply ends at the
// same byte whatever the limits keep of it (a push between an attribute and its value is
// read past alike when the reply is kept and when it is skipped), and no reply is a push,
// also behind attributes. A rendering, and every error text as the client hands it on, must
// be valid UTF-8: the console's output is kept in the query history. Under the limits of a short
// reply (TYPE, PTTL) nothing of an aggregate is kept, and the type text a view makes of it is valid
// and short (a string cut to 64 bytes and its length; a double as its digits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client.hpp"
#include "console.hpp"
#include "resp.hpp"
#include "tavolk/core/text.hpp"
#include "views.hpp"

namespace {

class Input final : public tavolk::redis::ByteSource {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read_some(char* out, std::size_t size) override {
    if (at_ == size_) {
      throw tavolk::redis::TransportFailure{tavolk::redis::TransportFailure::Kind::Dropped, "end"};
    }
    // Small pieces, so that refills happen inside lines and strings.
    std::size_t take = std::min({size, size_ - at_, std::size_t{13}});
    std::memcpy(out, data_ + at_, take);
    at_ += take;
    return take;
  }
  std::size_t delivered() const { return at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Reads replies until the input ends or its framing breaks; answers where each reply that
// kept the stream in step ended.
std::vector<std::size_t> read_all(const std::uint8_t* data, std::size_t size,
                                  const tavolk::redis::ReadLimits& limits, bool replies) {
  using Kind = tavolk::redis::RespValue::Kind;
  Input input(data, size);
  tavolk::redis::RespReader reader(input);
  std::vector<std::size_t> ends;
  try {
    for (;;) {
      auto outcome = replies ? reader.read_reply(limits) : reader.read(limits);
      const tavolk::redis::RespValue* value = outcome.value ? &*outcome.value : nullptr;
      while (value && value->kind == Kind::Attribute && value->annotated)
        value = value->annotated.get();
      if (replies && value && value->kind == Kind::Push) __builtin_trap();
      if (outcome.value && !tavolk::is_valid_utf8(tavolk::redis::render_reply(*outcome.value)))
        __builtin_trap();
      if (outcome.value && limits.keep_elements == 0) {
        if (!outcome.value->items.empty()) __builtin_trap();
        auto type = tavolk::redis::type_text(*outcome.value);
        if (type && (!tavolk::is_valid_utf8(*type) || type->size() > 512)) __builtin_trap();
      }
      tavolk::redis::RespError error(tavolk::redis::RespError::Kind::Server, outcome.error);
      if (!tavolk::is_valid_utf8(error.text)) __builtin_trap();
      if (outcome.fatal) return ends;
      ends.push_back(input.delivered() - reader.buffered());
    }
  } catch (const tavolk::redis::TransportFailure&) {
  }
  return ends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool replies : {false, true}) {
    const std::vector<std::size_t> ends[] = {
        read_all(data, size, tavolk::redis::ReadLimits::whole(), replies),
        read_all(data, size, tavolk::redis::ReadLimits::console(), replies),
        read_all(data, size, tavolk::redis::ReadLimits::short_value(64), replies),
    };
    // Reading a value checks its framing more closely than reading past it, so a stream may
    // break sooner under one set of limits: the replies both read end alike.
    for (const auto& other : ends)
      for (std::size_t i = 0; i < std::min(ends[0].size(), other.size()); ++i)
        if (ends[0][i] != other[i]) __builtin_trap();
  }
  return 0;
}
