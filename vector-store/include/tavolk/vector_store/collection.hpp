// A collection of the vector store: vectors of one dimension and one distance metric, each
// with a text id, optional JSON metadata and a deleted flag, and the HNSW graph that indexes
// them. Collections are built once by the snapshot decoders, through `build_collection`,
// and never change afterwards.
//
// Thread safety: a built Collection is immutable; any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavolk/core/json/value.hpp"
#include "tavolk/vector_store/error.hpp"
#include "tavolk/vector_store/large_pages.hpp"

namespace tavolk::vector_store {

enum class Metric : std::uint8_t { Cosine = 0, L2 = 1, Dot = 2 };
enum class Quantization : std::uint8_t { F32 = 0, Int8 = 1 };

// "cosine", "l2", "dot".
std::string_view metric_name(Metric metric);

// Limits a collection is checked against when it is built.
inline constexpr std::uint32_t kMaxDim = 65536;
inline constexpr std::uint32_t kMinM = 2;
inline constexpr std::uint32_t kMaxM = 256;
inline constexpr std::uint64_t kMaxEf = 4294967295;
// At most 17 layers: the level generator never draws a level above 16.
inline constexpr std::uint32_t kMaxLevel = 16;
// Layer 0 in slots may take up to twice the memory of its lists end to end (with their
// offsets): a regular graph's lists are most of them near the longest, and a lookup saved
// on every list a search walks is worth it; a graph with a few far longer lists keeps them end
// to end rather than leave most of every slot empty.
inline constexpr std::uint64_t kLayer0SlotGrowth = 2;

struct CollectionConfig {
  std::uint32_t dim = 0;
  std::uint64_t m = 0;
  std::uint64_t ef_construction = 0;
  std::uint64_t ef_search = 0;
  Metric metric = Metric::Cosine;
  Quantization quantization = Quantization::F32;
};

// The vector components of all nodes, each node's vector a slice at node × dim: `values`
// for f32 collections, `codes` with one `scales` entry per node for int8 ones. The components
// lie on large pages where they are large (large_pages.hpp).
struct VectorStorage {
  LargePageVector<float> values;
  LargePageVector<std::int8_t> codes;
  std::vector<float> scales;
  std::uint32_t dim = 0;
  Quantization quantization = Quantization::F32;

  // Number of stored vectors.
  std::size_t count() const {
    if (quantization == Quantization::Int8) return scales.size();
    return dim == 0 ? 0 : values.size() / dim;
  }
  // The node's vector as dim f32 components (int8: code × scale in single precision),
  // written over `out`.
  void vector_of(std::uint32_t node, std::vector<float>& out) const;
};

// The HNSW graph in flat arrays: every node's layer lists, layer 0 first. Built node by
// node through add_layer/end_node, then read only. Layer 0, which every search walks, lies in
// arrays of its own; once sealed (build_collection seals every graph), in slots of one size
// where that costs little memory, so that a node's list lies at a place computed from its
// number and can be asked for before it is needed without a lookup.
class Graph {
 public:
  Graph();

  // Appends the next layer list of the node being built. REQUIRES: not sealed.
  void add_layer(std::span<const std::uint32_t> links);
  // Closes the node being built; the next add_layer starts node node_count().
  void end_node();
  void reserve(std::size_t nodes);
  // Lays layer 0 out in slots of the longest list's size when they take at most
  // kLayer0SlotGrowth times the memory of the lists laid end to end; keeps the lists as they
  // are otherwise. The lists read the same either way.
  void seal();

  // Whether seal laid layer 0 out in slots.
  bool layer0_in_slots() const { return slot_ != 0; }

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(node_upper_.size() - 1); }
  std::uint32_t level_count(std::uint32_t node) const {
    return static_cast<std::uint32_t>(node_upper_[node + 1] - node_upper_[node]) + 1;
  }
  std::span<const std::uint32_t> links(std::uint32_t node, std::uint32_t layer) const {
    if (layer == 0) {
      if (slot_ != 0) {
        const std::uint32_t* slot = layer0_data_.data() + static_cast<std::size_t>(node) * slot_;
        return {slot + 1, slot[0]};
      }
      return {layer0_data_.data() + layer0_start_[node],
              layer0_data_.data() + layer0_start_[node + 1]};
    }
    std::uint64_t list = node_upper_[node] + layer - 1;
    return {upper_data_.data() + upper_start_[list], upper_data_.data() + upper_start_[list + 1]};
  }

  // Asks for what reaching the node's layer-0 list needs first, ahead of links() or
  // prefetch_links(): the list itself where layer 0 lies in slots, else where it lies.
  void prefetch_list_place(std::uint32_t node) const {
    if (slot_ != 0) {
      __builtin_prefetch(layer0_data_.data() + static_cast<std::size_t>(node) * slot_);
    } else {
      __builtin_prefetch(layer0_start_.data() + node);
    }
  }
  // Asks for the first cache line of the node's list on `layer`, ahead of its use.
  void prefetch_links(std::uint32_t node, std::uint32_t layer) const {
    __builtin_prefetch(links(node, layer).data());
  }

  std::optional<std::uint32_t> entry_point;
  std::uint32_t max_level = 0;
  std::uint64_t rng_state = 0;
  std::uint64_t m = 0;
  std::uint64_t ef_construction = 0;
  std::uint64_t ef_search = 0;

 private:
  // Unsealed, or sealed without slots (slot_ 0): node i's layer-0 list is
  // layer0_data_[layer0_start_[i] .. layer0_start_[i + 1]). In slots: node i's slot is
  // layer0_data_[i·slot_ .. (i + 1)·slot_), its first word the list's length, the list after
  // it, and layer0_start_ is empty.
  LargePageVector<std::uint32_t> layer0_data_;
  std::vector<std::uint64_t> layer0_start_;
  std::uint64_t slot_ = 0;
  // Upper list j holds upper_data_[upper_start_[j] .. upper_start_[j + 1]); node i owns the
  // upper lists node_upper_[i] .. node_upper_[i + 1] - 1, layer 1 first.
  std::vector<std::uint32_t> upper_data_;
  std::vector<std::uint64_t> upper_start_;
  std::vector<std::uint64_t> node_upper_;
  bool node_open_ = false;  // the node being built has its layer 0
};

class Collection {
 public:
  Collection(Collection&&) = default;
  Collection& operator=(Collection&&) = default;
  // The id index points into `ids`, so a copy would dangle.
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& name() const { return name_; }
  const CollectionConfig& config() const { return config_; }
  std::uint32_t dim() const { return config_.dim; }
  Metric metric() const { return config_.metric; }
  const VectorStorage& vectors() const { return vectors_; }
  const Graph& graph() const { return graph_; }
  std::uint32_t node_count() const { return graph_.node_count(); }
  const std::string& id(std::uint32_t node) const { return ids_[node]; }
  const std::optional<json::Value>& metadata(std::uint32_t node) const { return metadata_[node]; }
  bool deleted(std::uint32_t node) const { return deleted_[node] != 0; }
  // Number of nodes that are not deleted.
  std::size_t live_count() const { return id_index_.size(); }
  // The live node carrying `id`, if any.
  std::optional<std::uint32_t> find_id(std::string_view id) const;

 private:
  friend StoreResult<Collection> build_collection(std::string, CollectionConfig, VectorStorage,
                                                  std::vector<std::string>,
                                                  std::vector<std::optional<json::Value>>,
                                                  std::vector<std::uint8_t>, Graph);
  Collection() = default;

  std::string name_;
  CollectionConfig config_;
  VectorStorage vectors_;
  std::vector<std::string> ids_;
  std::vector<std::optional<json::Value>> metadata_;
  std::vector<std::uint8_t> deleted_;
  Graph graph_;
  // Live ids to node numbers; the keys view the strings of `ids_`.
  std::unordered_map<std::string_view, std::uint32_t> id_index_;
};

// Checks the parameters (dim, m, the two ef values) and that no two live nodes share an id,
// then takes ownership of every part. Fails with Corrupt "collection '<name>': ..." (the
// parameter faults carry the InvalidArgument display inside). The decoders guarantee the
// structural invariants (list lengths, links in range and on existing layers) beforehand.
StoreResult<Collection> build_collection(std::string name, CollectionConfig config,
                                         VectorStorage vectors, std::vector<std::string> ids,
                                         std::vector<std::optional<json::Value>> metadata,
                                         std::vector<std::uint8_t> deleted, Graph graph);

struct CollectionStats {
  std::string name;
  std::uint32_t dim = 0;
  std::uint64_t m = 0;
  std::uint64_t ef_construction = 0;
  std::uint64_t ef_search = 0;
  Metric metric = Metric::Cosine;
  Quantization quantization = Quantization::F32;
  std::uint64_t live = 0;
  std::uint64_t deleted = 0;
  std::vector<std::uint64_t> nodes_per_layer;
  double avg_degree = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t vector_bytes = 0;
  std::uint64_t graph_bytes = 0;
  std::uint64_t metadata_bytes = 0;
};

// One pass each over the nodes; cannot fail.
CollectionStats vector_collection_stats(const Collection& collection);
// Entry L = number of nodes that have a layer L; empty for an empty graph.
std::vector<std::uint64_t> hnsw_level_histogram(const Graph& graph);
// One flag per node: reached from the entry point over layer-0 links (deleted nodes are
// walked like any other). An explicit stack, so deep graphs cannot exhaust the call stack.
std::vector<std::uint8_t> hnsw_reachable_count(const Graph& graph);
// Bytes of the value written as compact JSON by the store's own rules: integers in decimal,
// other numbers in their shortest round-trip form, strings with only '"', '\' and control
// characters escaped.
std::uint64_t compact_json_length(const json::Value& value);

}  // namespace tavolk::vector_store
