// Feeds arbitrary bytes to the RESP reply reader under both of its limit sets, reading
// replies until the input ends, and renders every reply the console would show.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "console.hpp"
#include "resp.hpp"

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

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void read_all(const std::uint8_t* data, std::size_t size, const tavolk::redis::ReadLimits& limits) {
  Input input(data, size);
  tavolk::redis::RespReader reader(input);
  try {
    for (;;) {
      auto outcome = reader.read(limits);
      if (outcome.value) (void)tavolk::redis::render_reply(*outcome.value);
      if (outcome.fatal) return;
    }
  } catch (const tavolk::redis::TransportFailure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_all(data, size, tavolk::redis::ReadLimits::whole());
  read_all(data, size, tavolk::redis::ReadLimits::console());
  return 0;
}
