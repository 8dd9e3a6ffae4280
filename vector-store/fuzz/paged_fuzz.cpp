// Any bytes laid out as a paged snapshot (cut to whole pages, every page checksum and the
// root recomputed) either decode or fail with Corrupt; never a crash or an unbounded
// allocation.
#include <cstdint>
#include <cstdlib>

#include "fuzz_inputs.hpp"
#include "fuzz_limits.hpp"

namespace fuzz = tavolk::vector_store::fuzz;

// 24 pages: a header, collection headers, nodes, a node in two chunks and free pages.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::initialize_options(argc, argv, 24 * tavolk::vector_store::kPageSize);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes image = fuzz::paged_input({data, size});
  if (image.empty()) return 0;
  auto decoded = tavolk::vector_store::vector_decode_paged_collections(image);
  if (!decoded && decoded.error().kind() != tavolk::vector_store::StoreError::Kind::Corrupt) {
    std::abort();
  }
  return 0;
}
