#include "process_memory.hpp"

#include <malloc.h>

namespace tavolk::app {

void bound_heap_arenas() {
  mallopt(M_ARENA_MAX, kHeapArenas);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesBytes));
}

}  // namespace tavolk::app
