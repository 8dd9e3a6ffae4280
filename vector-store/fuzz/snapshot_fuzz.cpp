// Any bytes, with their checksums made right (format 1 and 2 the trailing CRC-32, format 3
// every page and the root), either decode or fail with a Corrupt or UnsupportedVersion
// error; never a crash, a hang or an allocation beyond the input's size.
#include <cstdint>
#include <cstdlib>

#include "fuzz_inputs.hpp"
#include "fuzz_limits.hpp"
#include "tavolk/vector_store/storage.hpp"

namespace fuzz = tavolk::vector_store::fuzz;

// Room for a format 3 image of 24 pages.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::initialize_options(argc, argv, 24 * tavolk::vector_store::kPageSize + 4);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes image = fuzz::snapshot_input({data, size});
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
