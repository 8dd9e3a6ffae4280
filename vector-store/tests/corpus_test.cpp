// The fuzz targets' seed corpora are real store files: every seed, prepared as its target
// prepares it, decodes (snapshots and pages) or replays (logs) without a fault, so that the
// fuzzer starts inside the decoders rather than at their first check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fuzz_inputs.hpp"
#include "tavolk/vector_store/wal.hpp"
#include "test_support.hpp"

namespace tavolk::vector_store {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

std::vector<std::pair<std::string, Bytes>> seeds(const char* target) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& entry : fs::directory_iterator(fs::path(TAVOLK_VECTOR_FUZZ_CORPUS) / target)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename().string(),
                     Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return out;
}

TEST(FuzzCorpus, SnapshotSeedsDecodeInEveryFormat) {
  std::set<std::uint32_t> versions;
  for (const auto& [name, bytes] : seeds("vector_snapshot")) {
    Bytes image = fuzz::snapshot_input(bytes);
    EXPECT_EQ(image, bytes) << name << " is not sealed as written";
    EXPECT_EQ(testing::decode_outcome(image), "ok") << name;
    versions.insert(load_u32(image.data() + 4));
  }
  EXPECT_EQ(versions, (std::set<std::uint32_t>{1, 2, 3}));
}

TEST(FuzzCorpus, PagedSeedsDecode) {
  auto all = seeds("vector_paged");
  EXPECT_FALSE(all.empty());
  for (const auto& [name, bytes] : all) {
    EXPECT_EQ(bytes.size() % kPageSize, 0u) << name;
    EXPECT_EQ(testing::decode_outcome(fuzz::paged_input(bytes)), "ok") << name;
  }
}

TEST(FuzzCorpus, LogSeedsReplayOverTheTargetsSnapshot) {
  std::uint64_t applied = 0;
  for (const auto& [name, bytes] : seeds("vector_wal")) {
    const Bytes log = fuzz::wal_input(bytes);
    EXPECT_EQ(log, bytes) << name << " is not sealed as written";
    auto replay = vector_replay_images(fuzz::wal_base_snapshot(), std::span(log));
    ASSERT_TRUE(replay) << name << ": " << replay.error().display();
    applied += replay->frames_applied;
  }
  EXPECT_GE(applied, 5u);
}

}  // namespace
}  // namespace tavolk::vector_store
