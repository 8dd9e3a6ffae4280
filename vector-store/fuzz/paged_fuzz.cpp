// Any bytes laid out as a paged snapshot (cut to whole pages, every page checksum and the
// root recomputed) either decode or fail with Corrupt; never a crash or an unbounded
// allocation.
#include <cstdint>
#include <cstdlib>

#include "fuzz_limits.hpp"

#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector_store/paged.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPage = tavolk::vector_store::kPageSize;
  if (size < kPage) return 0;
  std::size_t pages = size / kPage;
  tavolk::testing::Bytes image(data, data + pages * kPage);
  image.resize(pages * kPage + 4, 0);
  for (std::size_t i = 0; i < pages; ++i) tavolk::testing::reseal_page(image, i);
  tavolk::testing::reseal_root(image);
  auto decoded = tavolk::vector_store::vector_decode_paged_collections(image);
  if (!decoded && decoded.error().kind() != tavolk::vector_store::StoreError::Kind::Corrupt) {
    std::abort();
  }
  return 0;
}
