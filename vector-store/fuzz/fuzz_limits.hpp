// The options every fuzz target of the store's readers starts with, put before the command
// line's own so that a limit given there still wins:
// - no single allocation above 16 MiB: the inputs are at most a few dozen KiB, and a reader
//   that sizes memory from a count in the file instead of from the bytes behind it shows up
//   as a crash instead of a slow run;
// - inputs up to `max_len` bytes, long enough for the target's seeds and their mutations
//   (format 3 images are several 4096-byte pages); left to itself, libFuzzer would cap
//   inputs at the longest seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavolk::vector_store::fuzz {

inline int initialize_options(int* argc, char*** argv, std::size_t max_len) {
  static std::vector<char*> arguments;
  static std::string limit = "-malloc_limit_mb=16";
  static std::string length;
  length = "-max_len=" + std::to_string(max_len);
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, {limit.data(), length.data()});
  arguments.push_back(nullptr);
  *argc += 2;
  *argv = arguments.data();
  return 0;
}

}  // namespace tavolk::vector_store::fuzz
