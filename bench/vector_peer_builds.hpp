// hnswlib compiled three times for the benchmarks: as Debian builds it (no -march: its SSE
// kernels), for this processor (-march=native: AVX, AVX-512 where the processor has them), and
// with -mavx2 -mfma (what -march=native gives on a processor with AVX2 and no AVX-512: its AVX
// kernels), the peer of our AVX2 kernels. Each build lives in a translation unit of its own
// (vector_peer_build.cpp), its hnswlib in an unnamed namespace, and is reached only through
// this interface, so that no two share a function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavolk::bench {

// Read access to an hnswlib index's graph, whichever build it comes from: what
// export_graph (vector_bench_data.hpp) reads.
template <class Index>
class IndexGraph {
 public:
  explicit IndexGraph(const Index& index) : index_(index) {}
  std::size_t node_count() const { return index_.cur_element_count; }
  const float* vector(std::uint32_t node) const {
    return reinterpret_cast<const float*>(index_.getDataByInternalId(node));
  }
  std::size_t label(std::uint32_t node) const { return index_.getExternalLabel(node); }
  int level(std::uint32_t node) const { return index_.element_levels_[node]; }
  std::span<const std::uint32_t> links(std::uint32_t node, int level) const {
    auto* list = index_.get_linklist_at_level(node, level);
    return {reinterpret_cast<const std::uint32_t*>(list + 1), index_.getListCount(list)};
  }
  std::uint32_t entry_point() const { return index_.enterpoint_node_; }
  std::uint32_t max_level() const { return static_cast<std::uint32_t>(index_.maxlevel_); }

 private:
  const Index& index_;
};

// One index of one build.
class HnswPeer {
 public:
  virtual ~HnswPeer() = default;
  virtual void set_ef(std::size_t ef) = 0;
  // The labels of the k nearest points, nearest first, into `labels`.
  virtual void search(const float* query, std::size_t k, std::vector<std::size_t>& labels) = 0;
  // hnswlib's own index file, which either build loads.
  virtual void save(const std::string& path) const = 0;

  virtual std::size_t node_count() const = 0;
  virtual const float* vector(std::uint32_t node) const = 0;
  virtual std::size_t label(std::uint32_t node) const = 0;
  virtual int level(std::uint32_t node) const = 0;
  virtual std::span<const std::uint32_t> links(std::uint32_t node, int level) const = 0;
  virtual std::uint32_t entry_point() const = 0;
  virtual std::uint32_t max_level() const = 0;
};

// The l2 space, or the inner product one (1 − dot, for dot and cosine).
enum class PeerSpace : std::uint8_t { L2, InnerProduct };

struct PeerBuild {
  const char* name;   // "debian", "native" or "avx2"
  const char* flags;  // the flags it was compiled with: "no -march", "-march=native", ...
  // count × dim values, point i under label i, built on `threads` threads.
  std::unique_ptr<HnswPeer> (*build)(const float* values, std::size_t count, std::size_t dim,
                                     PeerSpace space, std::size_t m, std::size_t ef_construction,
                                     unsigned threads);
  std::unique_ptr<HnswPeer> (*load)(const std::string& path, std::size_t dim, PeerSpace space);
};

extern const PeerBuild kPeerAsDebian;  // no -march
extern const PeerBuild kPeerNative;    // -march=native
extern const PeerBuild kPeerAvx2;      // -mavx2 -mfma

}  // namespace tavolk::bench
