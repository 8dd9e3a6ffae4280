// The heap rules of a process that runs the back end (the program and the test host): its
// arenas bounded once at the top of main, and its free pages given back after large answers.
//
// Thread safety: bound_heap_arenas once, from main, while the process has one thread.
#pragma once

#include <cstddef>

#include "tavolk/core/heap.hpp"

namespace tavolk::app {

// glibc gives each thread that allocates while the others hold the heap an arena of its
// own, up to eight per core, and an arena keeps its peak for the life of the process. The
// blocking pool's 64 threads each run console and view requests in turn, so every one of
// them would keep the peak of the largest answer it ever built: hundreds of MiB after an
// hour of queries. The back end's threads mostly wait on servers, and each has its own
// cache of small blocks in front of the arena, so one arena serves them without
// contention worth the memory: two kept 4-8 MiB more after 150 console runs.
inline constexpr int kHeapArenas = 1;

// A block this large or larger (a console answer, reserved from its 8 MiB budget) gets pages
// of its own, which go back to the system the moment it is freed. Set once, the threshold
// also stays put: glibc would otherwise raise it to the largest block ever freed, and the
// next answers would then be carved from the heap, whose freed pages stay resident until a
// trim, and trims run while the answer they follow is still being sent.
inline constexpr std::size_t kOwnPagesBytes = 1024 * 1024;

// Bounds the heap's arenas to kHeapArenas and gives blocks of kOwnPagesBytes or more pages
// of their own.
void bound_heap_arenas();

// A console run or view builds many small blocks for its answer (cells, rows, the value tree)
// and frees them once the answer has gone out: answers of kTrimAfterAnswerBytes or more are
// followed by give_back_free_heap.
using tavolk::give_back_free_heap;
using tavolk::kTrimAfterAnswerBytes;

}  // namespace tavolk::app
