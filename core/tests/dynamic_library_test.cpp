#include "tavolk/core/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tavolk {
namespace {

TEST(DynamicLibrary, BindsTheFunctionsOfAnOpenedLibrary) {
  DynamicLibrary libc("libc.so.6", "libc");
  decltype(&::strlen) length = nullptr;
  libc.bind(length, "strlen");
  ASSERT_EQ(libc.failure(), "");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(DynamicLibrary, NamesTheFirstMissingFunction) {
  DynamicLibrary libc("libc.so.6", "libc");
  decltype(&::strlen) first = nullptr;
  decltype(&::strlen) second = nullptr;
  decltype(&::strlen) found = nullptr;
  libc.bind(first, "tavolk_no_such_function");
  libc.bind(second, "tavolk_nor_this_one");
  libc.bind(found, "strlen");
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(libc.failure(), "libc lacks tavolk_no_such_function");
}

TEST(DynamicLibrary, SaysWhyALibraryCouldNotBeOpened) {
  DynamicLibrary missing("libtavolk-no-such-library.so.0", "the missing library");
  decltype(&::strlen) slot = nullptr;
  missing.bind(slot, "strlen");
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(missing.failure().rfind("the missing library could not be loaded: ", 0), 0u)
      << missing.failure();
}

}  // namespace
}  // namespace tavolk
