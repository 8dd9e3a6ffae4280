#include "tavolk/vector_store/metric.hpp"

namespace tavolk::vector_store {
namespace {

constexpr std::size_t kLanes = 8;

float fold_lanes(const float (&lanes)[kLanes]) {
  float sum = lanes[0];
  for (std::size_t j = 1; j < kLanes; ++j) sum += lanes[j];
  return sum;
}

}  // namespace

float dot_f32(const float* a, const float* b, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t blocks = n / kLanes * kLanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += a[i + j] * b[i + j];
  }
  float sum = fold_lanes(lanes);
  for (std::size_t i = blocks; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float l2_f32(const float* a, const float* b, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t blocks = n / kLanes * kLanes;
  for (std::size_t i = 0; i < blocks; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      float d = a[i + j] - b[i + j];
      lanes[j] += d * d;
    }
  }
  float sum = fold_lanes(lanes);
  for (std::size_t i = blocks; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  float sum = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    sum += (static_cast<float>(codes[i]) * scale) * q[i];
    sum += (static_cast<float>(codes[i + 1]) * scale) * q[i + 1];
  }
  if (i < n) sum += (static_cast<float>(codes[i]) * scale) * q[i];
  return sum;
}

float l2_int8(const float* q, const std::int8_t* codes, float scale, std::size_t n) {
  float sum = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    float d0 = q[i] - static_cast<float>(codes[i]) * scale;
    float d1 = q[i + 1] - static_cast<float>(codes[i + 1]) * scale;
    sum += d0 * d0;
    sum += d1 * d1;
  }
  if (i < n) {
    float d = q[i] - static_cast<float>(codes[i]) * scale;
    sum += d * d;
  }
  return sum;
}

}  // namespace tavolk::vector_store
