/*
 * Assembles a Collection from its separately decoded parts and derives statistics from the result.
 * A graph is filled node by node, with add_layer from layer 0 upward and then end_node.
 * build_collection checks the settings, indexes the ids and seals the graph, after which no node
 * may be added. The statistics walk the finished graph through its link lists and size the
 * metadata as compact JSON text, so the byte figures describe logical lists, not the memory the
 * sealed arrays take.
 */
#include "tavolk/vector_store/collection.hpp"

#include <algorithm>

#include "tavolk/core/json/write.hpp"

namespace tavolk::vector_store {
namespace {

// One list header (address, capacity, length) and one link, as the statistics count them.
constexpr std::uint64_t kListHeaderBytes = 24;
constexpr std::uint64_t kLinkBytes = 4;

// Wraps the text of an InvalidArgument error inside a Corrupt one, so a bad setting is reported as
// damage to the named collection.
StoreError named_invalid_argument(const std::string& name, std::string_view text) {
  return StoreError::corrupt("collection '" + name +
                             "': " + StoreError::invalid_argument(std::string(text)).display());
}

// Bytes of the text as a quoted JSON string: a, newline gives 2 + 1 + 2 = 5. The cast to unsigned
// char matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and fall into the
// six-byte case.
std::uint64_t quoted_length(std::string_view text) {
  std::uint64_t length = 2;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      length += 2;
    } else if (c < 0x20) {
      length += 6;  // \u00XX
    } else {
      length += 1;
    }
  }
  return length;
}

std::uint64_t number_length(const json::Number& number) {
  switch (number.kind()) {
    case json::Number::Kind::Unsigned: return std::to_string(number.as_unsigned()).size();
    case json::Number::Kind::Signed: return std::to_string(number.as_signed()).size();
    case json::Number::Kind::Double: return json::format_double(number.as_double(), false).size();
  }
  return 0;
}

}  // namespace

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "cosine";
    case Metric::L2: return "l2";
    case Metric::Dot: return "dot";
  }
  return "cosine";
}

void VectorStorage::vector_of(std::uint32_t node, std::vector<float>& out) const {
  out.resize(dim);
  // Widened before multiplying: node 5,000,000 at dim 1000 starts at 5,000,000,000, past the
  // 32-bit range.
  std::size_t base = static_cast<std::size_t>(node) * dim;
  if (quantization == Quantization::Int8) {
    float scale = scales[node];
    for (std::uint32_t j = 0; j < dim; ++j) out[j] = static_cast<float>(codes[base + j]) * scale;
  } else {
    std::copy_n(values.data() + base, dim, out.data());
  }
}

// Each offset array starts with a 0, so list i runs from entry i to entry i + 1 without a special
// case for the first.
Graph::Graph() : layer0_start_{0}, upper_start_{0}, node_upper_{0} {}

// The first call for a node stores its layer-0 list and each further call the next layer up, so
// the order of calls alone decides the layer; node_open_ tells the two cases apart.
void Graph::add_layer(std::span<const std::uint32_t> links) {
  if (!node_open_) {
    layer0_data_.insert(layer0_data_.end(), links.begin(), links.end());
    layer0_start_.push_back(layer0_data_.size());
    node_open_ = true;
    return;
  }
  upper_data_.insert(upper_data_.end(), links.begin(), links.end());
  upper_start_.push_back(upper_data_.size());
}

void Graph::end_node() {
  // Every node has its layer-0 list, possibly empty.
  if (!node_open_) layer0_start_.push_back(layer0_data_.size());
  node_open_ = false;
  // Records how many upper lists exist so far. With two upper layers on node 0 and none on node 1
  // the array reads 0, 2, 2, so node 1 gets an empty range.
  node_upper_.push_back(upper_start_.size() - 1);
}

// Replaces the offset lookup for layer 0 by fixed slots of one count word and room for the longest
// list, unless one long list would inflate the slots of all nodes.
void Graph::seal() {
  if (slot_ != 0) return;
  const std::uint64_t nodes = node_count();
  if (nodes == 0) return;
  std::uint64_t longest = 0;
  for (std::uint64_t i = 0; i < nodes; ++i)
    longest = std::max(longest, layer0_start_[i + 1] - layer0_start_[i]);
  // In words of 32 bits: the lists and their 64-bit offsets, against one slot per node.
  const std::uint64_t end_to_end = layer0_data_.size() + 2 * (nodes + 1);
  // With 4 nodes and 10 links, end_to_end is 10 + 2 × 5 = 20, or 5 words per node; slots are then
  // used only while longest + 1 is at most 5 × kLayer0SlotGrowth.
  if (longest + 1 > kLayer0SlotGrowth * end_to_end / nodes) return;
  const std::uint64_t slot = longest + 1;
  LargePageVector<std::uint32_t> slots(nodes * slot, 0);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    std::uint32_t* out = slots.data() + i * slot;
    // The count is needed because the zero padding is itself a valid node number: in slots of 4
    // words, links 7 and 9 are stored as 2, 7, 9, 0.
    out[0] = static_cast<std::uint32_t>(layer0_start_[i + 1] - layer0_start_[i]);
    std::copy(layer0_data_.begin() + static_cast<std::ptrdiff_t>(layer0_start_[i]),
              layer0_data_.begin() + static_cast<std::ptrdiff_t>(layer0_start_[i + 1]), out + 1);
  }
  layer0_data_ = std::move(slots);
  layer0_start_ = {};
  slot_ = slot;
}

void Graph::reserve(std::size_t nodes) {
  layer0_start_.reserve(nodes + 1);
  node_upper_.reserve(nodes + 1);
}

// Finds live records only, since build_collection leaves deleted nodes out of the index.
std::optional<std::uint32_t> Collection::find_id(std::string_view id) const {
  auto it = id_index_.find(id);
  if (it == id_index_.end()) return std::nullopt;
  return it->second;
}

// REQUIRES: `deleted` has an entry for every id; it is indexed without a check.
StoreResult<Collection> build_collection(std::string name, CollectionConfig config,
                                         VectorStorage vectors, std::vector<std::string> ids,
                                         std::vector<std::optional<json::Value>> metadata,
                                         std::vector<std::uint8_t> deleted, Graph graph) {
  if (config.dim < 1 || config.dim > kMaxDim) {
    return fail(
        named_invalid_argument(name, "dim must be between 1 and " + std::to_string(kMaxDim)));
  }
  if (config.m < kMinM || config.m > kMaxM) {
    return fail(named_invalid_argument(name, "m must be between 2 and 256"));
  }
  if (config.ef_construction < 1 || config.ef_construction > kMaxEf || config.ef_search < 1 ||
      config.ef_search > kMaxEf) {
    return fail(
        named_invalid_argument(name, "ef values must be integers between 1 and 4294967295"));
  }
  Collection collection;
  collection.ids_ = std::move(ids);
  collection.id_index_.reserve(collection.ids_.size());
  for (std::size_t i = 0; i < collection.ids_.size(); ++i) {
    // A deleted node may share its id with a live one: with "a" deleted at node 0 and live at node
    // 3, the index maps "a" to 3. Only two live nodes with one id are an error.
    if (deleted[i] != 0) continue;
    auto [it, inserted] =
        collection.id_index_.emplace(collection.ids_[i], static_cast<std::uint32_t>(i));
    if (!inserted) {
      return fail(StoreError::corrupt("collection '" + name + "': duplicate id '" +
                                      collection.ids_[i] + "'"));
    }
  }
  // Moved only now, because the error texts above still need the name.
  collection.name_ = std::move(name);
  collection.config_ = config;
  collection.vectors_ = std::move(vectors);
  collection.metadata_ = std::move(metadata);
  collection.deleted_ = std::move(deleted);
  collection.graph_ = std::move(graph);
  collection.graph_.seal();
  return collection;
}

// Counts each node on every layer it has, not just its top one: level counts 1, 1 and 3 with
// max_level 2 give 3, 1, 1. Deleted nodes count too.
std::vector<std::uint64_t> hnsw_level_histogram(const Graph& graph) {
  std::uint32_t n = graph.node_count();
  if (n == 0) return {};
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(graph.max_level) + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t levels = graph.level_count(i);
    // Without this, levels - 1 would wrap and the node would be counted on every layer.
    if (levels == 0) continue;
    std::uint32_t top = std::min(graph.max_level, levels - 1);
    for (std::uint32_t layer = 0; layer <= top; ++layer) ++counts[layer];
  }
  return counts;
}

// Returns one flag per node, not a total: 1 where a depth-first walk of layer 0 from the entry
// point arrives. Deleted nodes are walked through like others; without an entry point all flags
// stay 0. Link targets must be below node_count().
std::vector<std::uint8_t> hnsw_reachable_count(const Graph& graph) {
  std::vector<std::uint8_t> reached(graph.node_count(), 0);
  if (!graph.entry_point) return reached;
  std::vector<std::uint32_t> stack;
  reached[*graph.entry_point] = 1;
  stack.push_back(*graph.entry_point);
  while (!stack.empty()) {
    std::uint32_t node = stack.back();
    stack.pop_back();
    for (std::uint32_t next : graph.links(node, 0)) {
      if (reached[next] != 0) continue;
      // Marked when pushed, so a node enters the stack at most once and cycles end.
      reached[next] = 1;
      stack.push_back(next);
    }
  }
  return reached;
}

std::uint64_t compact_json_length(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::Null: return 4;
    case json::Value::Type::Bool: return value.as_bool() ? 4 : 5;
    case json::Value::Type::Number: return number_length(value.as_number());
    case json::Value::Type::String: return quoted_length(value.as_string());
    case json::Value::Type::Array: {
      const auto& items = value.as_array();
      // Two brackets and a comma between items: [1,true] is 2 + 1 + 1 + 4 = 8. For an empty array
      // size() - 1 would wrap, hence the test.
      std::uint64_t length = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const auto& item : items) length += compact_json_length(item);
      return length;
    }
    case json::Value::Type::Object: {
      const auto& object = value.as_object();
      std::uint64_t length = 2 + (object.empty() ? 0 : object.size() - 1);
      for (const auto& member : object) {
        length += quoted_length(member.first) + 1 + compact_json_length(member.second);
      }
      return length;
    }
  }
  return 0;
}

CollectionStats vector_collection_stats(const Collection& collection) {
  const Graph& graph = collection.graph();
  std::uint32_t n = graph.node_count();
  CollectionStats stats;
  stats.name = collection.name();
  const CollectionConfig& config = collection.config();
  stats.dim = config.dim;
  stats.m = config.m;
  stats.ef_construction = config.ef_construction;
  stats.ef_search = config.ef_search;
  stats.metric = config.metric;
  stats.quantization = config.quantization;

  std::vector<std::uint8_t> reached = hnsw_reachable_count(graph);
  std::uint64_t layer0_links = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Unreachable counts live nodes only, while the degree and byte figures include deleted ones.
    if (!collection.deleted(i) && reached[i] == 0) ++stats.unreachable;
    std::uint32_t levels = graph.level_count(i);
    if (levels > 0) layer0_links += graph.links(i, 0).size();
    // One header for the node's list of layers, then one per layer: lists of 4 and 2 links give 24
    // + (24 + 16) + (24 + 8) = 96 bytes.
    stats.graph_bytes += kListHeaderBytes;
    for (std::uint32_t layer = 0; layer < levels; ++layer) {
      stats.graph_bytes += kListHeaderBytes + kLinkBytes * graph.links(i, layer).size();
    }
    if (const auto& metadata = collection.metadata(i)) {
      stats.metadata_bytes += compact_json_length(*metadata);
    }
  }
  stats.avg_degree = n == 0 ? 0.0 : static_cast<double>(layer0_links) / static_cast<double>(n);
  stats.nodes_per_layer = hnsw_level_histogram(graph);
  stats.live = collection.live_count();
  stats.deleted = n - stats.live;
  const VectorStorage& vectors = collection.vectors();
  // Values and scales take four bytes each, codes one: an int8 vector of dim 128 counts 128 + 4 =
  // 132 bytes, against 512 as floats.
  stats.vector_bytes = 4 * vectors.values.size() + vectors.codes.size() + 4 * vectors.scales.size();
  return stats;
}

}  // namespace tavolk::vector_store
