// Giving freed heap pages back to the system. An answer, or a driver's reply behind it, is
// built from many small blocks and freed once it has gone out; glibc keeps those pages for
// itself unless told to give them back, so a process that once read a large reply would keep
// its peak for good.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>

namespace tavolk {

// An answer or reply of this size or more is followed by a trim; smaller ones leave too little
// behind to be worth the walk over the heap.
inline constexpr std::size_t kTrimAfterAnswerBytes = 1024 * 1024;

// Gives the heap's wholly free pages back to the system (malloc_trim).
void give_back_free_heap();

}  // namespace tavolk
