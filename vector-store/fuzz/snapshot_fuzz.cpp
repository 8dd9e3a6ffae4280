// Any bytes, with the trailing CRC-32 made right, either decode or fail with a Corrupt or
// UnsupportedVersion error; never a crash, a hang or an allocation beyond the input's size.
#include <cstdint>
#include <cstdlib>

#include "fuzz_limits.hpp"

#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector_store/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavolk::testing::Bytes image(data, data + size);
  if (image.size() >= 16) tavolk::testing::reseal_snapshot(image);
  auto decoded = tavolk::vector_store::vector_decode_snapshot(image);
  if (!decoded) {
    auto kind = decoded.error().kind();
    if (kind != tavolk::vector_store::StoreError::Kind::Corrupt &&
        kind != tavolk::vector_store::StoreError::Kind::UnsupportedVersion) {
      std::abort();
    }
  }
  return 0;
}
