// The vector engine's cases: store files the sweep writes (format 2 snapshots), dense where the
// views read them: the overview and index views list every collection by name, the recall view
// searches one collection (its largest sample) and reads every node's metadata size.
#include <fstream>
#include <string>

#include "sweep.hpp"
#include "tavolk/testing/test_ca.hpp"
#include "tavolk/testing/vector_files.hpp"
#include "tavolk/vector/vector.hpp"

namespace tavolk::bench::sweep {
namespace {

using testing::VectorCollectionSpec;

// A store file in a folder of its own, removed with it.
class StoreFile final : public Server {
 public:
  explicit StoreFile(std::vector<VectorCollectionSpec> collections)
      : path_((folder_.path() / "sweep.tvec").string()) {
    testing::VectorSnapshotSpec spec;
    spec.sequence = 1;
    spec.collections = std::move(collections);
    const testing::Bytes image = testing::write_vector_snapshot(spec);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }
  std::string where() const override { return path_; }

 private:
  testing::TempFolder folder_;
  std::string path_;
};

Result<std::unique_ptr<EngineSession>> open_store(const std::string& where) {
  return vector::VectorConnector().connect(
      ConnectionConfig{.name = "sweep", .engine = EngineKind::Vector, .path = where}, std::nullopt,
      std::nullopt);
}

// `count` collections of three nodes, named by `name` from their number.
std::vector<VectorCollectionSpec> many(std::size_t count,
                                       const std::function<std::string(std::size_t)>& name) {
  std::vector<VectorCollectionSpec> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(testing::ring_collection(name(i), 3));
  return out;
}

// One collection of 20,000 nodes whose metadata is `metadata`.
std::vector<VectorCollectionSpec> with_metadata(const std::string& metadata) {
  VectorCollectionSpec collection = testing::ring_collection("docs", 20000, 8);
  for (auto& node : collection.nodes) node.metadata = metadata;
  return {collection};
}

// The recall view searches its largest sample.
json::Value recall_params(const std::string& view) {
  return view == "recall" ? json::Value(json::Object{{"sample", 1000}}) : json::Value();
}

Case store_case(const char* shape, bool quick,
                std::function<std::vector<VectorCollectionSpec>()> make) {
  return Case{.engine = "vector",
              .shape = shape,
              .quick = quick,
              .serve = [make] { return std::make_unique<StoreFile>(make()); },
              .open = open_store,
              .params = recall_params};
}

std::vector<Case> vector_cases() {
  // The names of `count` collections: their number, then `fill` of `byte`.
  auto named = [](std::size_t count, std::size_t fill, char byte) {
    return [=] {
      return many(count,
                  [=](std::size_t i) { return std::to_string(i) + std::string(fill, byte); });
    };
  };
  std::string numbers = "[";
  for (int i = 0; i < 200; ++i) numbers += (i ? ",1e-400" : "1e-400");
  numbers += "]";
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  return {
      // 300 collections named by 64 KiB each.
      store_case(kLongNames, true, named(300, 64 * 1024, 'n')),
      // 300 collections named by 24 KiB of U+0001, each written as six bytes.
      store_case(kEscapes, false, named(300, 24 * 1024, '\x01')),
      // 30,000 collections of short names: the most rows per byte.
      store_case(kDenseObjects, false, named(30000, 0, 'c')),
      // Metadata of numbers that keep their text, and of arrays nested as deep as allowed.
      store_case(kKeptNumbers, false, [numbers] { return with_metadata(numbers); }),
      store_case(kDeep, false, [deep] { return with_metadata(deep); }),
  };
}

}  // namespace

TAVOLK_SWEEP_CASES(vector_cases);

}  // namespace tavolk::bench::sweep
