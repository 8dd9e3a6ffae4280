// Shared pieces of the vector store's tests: a temporary folder, file writing, and decoding
// shortcuts that turn a failure into its display text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector_store/collection.hpp"
#include "tavolk/vector_store/storage.hpp"

namespace tavolk::vector_store::testing {

namespace fs = std::filesystem;
using tavolk::testing::Bytes;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavolk-vector-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// The display of the decoder's failure, or "ok".
inline std::string decode_outcome(const Bytes& image) {
  auto decoded = vector_decode_snapshot(image);
  return decoded ? "ok" : decoded.error().display();
}

inline CollectionMap decode_ok(const Bytes& image) {
  auto decoded = vector_decode_snapshot(image);
  EXPECT_TRUE(decoded) << decoded.error().display();
  return decoded ? std::move(*decoded) : CollectionMap{};
}

// A collection built straight through build_collection from a test spec (format 2 record).
inline Collection collection_from(const tavolk::testing::VectorCollectionSpec& spec) {
  Bytes record = tavolk::testing::write_collection_record(spec, 2);
  SnapshotReader reader(record);
  auto collection = vector_decode_collection(reader, 2);
  if (!collection) {
    ADD_FAILURE() << collection.error().display();
    std::abort();
  }
  return std::move(*collection);
}

}  // namespace tavolk::vector_store::testing
