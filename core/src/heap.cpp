/*
 * Asks glibc to return free heap memory to the system.
 */
#include "tavolk/core/heap.hpp"

#include <malloc.h>

namespace tavolk {

void give_back_free_heap() {
  malloc_trim(0);
}

}  // namespace tavolk
