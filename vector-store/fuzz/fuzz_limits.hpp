// Every fuzz target of the store's readers refuses any single allocation above 16 MiB: the
// inputs are at most a few dozen KiB, and a reader that sizes memory from a count in the
// file instead of from the bytes behind it shows up as a crash instead of a slow run.
#pragma once

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments;
  static char limit[] = "-malloc_limit_mb=16";
  arguments.assign(*argv, *argv + *argc);
  // Right after the program name, so that a limit given on the command line still wins.
  arguments.insert(arguments.begin() + 1, limit);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}
