// Validating decoder of the instanced shard. Every value is read through a bounds check; any
// malformed input gives no result at all, never a partial one.
#include <cstring>
#include <limits>

#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  // The caller has checked that [at, at + 4) lies inside the input.
  [[nodiscard]] std::uint32_t u32(std::uint64_t at) const {
    std::uint32_t v;
    std::memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  [[nodiscard]] float f32(std::uint64_t at) const {
    float v;
    std::memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  [[nodiscard]] double f64(std::uint64_t at) const {
    double v;
    std::memcpy(&v, bytes_.data() + at, 8);
    return v;
  }
  [[nodiscard]] bool holds(std::uint64_t at, std::uint64_t n) const {
    return at <= bytes_.size() && n <= bytes_.size() - at;
  }
  template <class T>
  void copy(std::uint64_t at, std::uint64_t count, std::vector<T>& out) const {
    out.resize(count);
    std::memcpy(out.data(), bytes_.data() + at, count * sizeof(T));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Reads `count` 4-byte values starting at element `offset` of the pool that starts at byte
// `pool`; the range may run past its own pool but never past the input.
template <class T>
bool read_range(const Reader& r, std::uint64_t pool, std::uint64_t offset, std::uint64_t count, std::vector<T>& out) {
  if (count == 0) return true;
  std::uint64_t start = 0;
  std::uint64_t bytes = 0;
  if (!mul(offset, 4, start) || !add(pool, start, start) || !mul(count, 4, bytes)) return false;
  if (!r.holds(start, bytes)) return false;
  r.copy(start, count, out);
  return true;
}

}  // namespace

std::optional<DecodedInstanced> decode_instanced(std::span<const std::uint8_t> bytes) {
  const Reader r(bytes);
  if (r.size() < 8 || r.u32(0) != kShardMagic) return std::nullopt;
  const std::uint32_t version = r.u32(4);
  if (version == 0 || r.size() < 28) return std::nullopt;
  std::uint64_t stride = 88;
  if (version != 1) {
    if (r.size() < 32) return std::nullopt;
    stride = r.u32(28);
    if (stride == 0) stride = 88;
  }
  if (stride < 88 || stride % 4 != 0) return std::nullopt;

  const std::uint64_t templates = r.u32(8);
  const std::uint64_t instances = r.u32(12);
  const std::uint64_t pos_count = r.u32(16);
  const std::uint64_t nrm_count = r.u32(20);

  std::uint64_t records_at = 0;
  std::uint64_t record_bytes = 0;
  std::uint64_t h = 0;
  if (!mul(templates, kShardTemplateBytes, records_at) || !add(records_at, kShardHeaderBytes, records_at) ||
      !mul(stride, instances, record_bytes) || !add(records_at, record_bytes, h)) {
    return std::nullopt;
  }
  std::uint64_t nrm_pool = 0;
  std::uint64_t idx_pool = 0;
  if (!add(h, 4 * pos_count, nrm_pool) || !add(nrm_pool, 4 * nrm_count, idx_pool)) return std::nullopt;
  if (r.size() < h) return std::nullopt;

  // What the templates may claim is capped by what the input holds: each pool's claims together may
  // not exceed the words left behind the records. Valid shards tile their pools exactly; a crafted
  // shard whose templates all claim the same long range would otherwise grow the output with the
  // square of its size.
  const std::uint64_t words_left = (r.size() - h) / 4;
  std::uint64_t claimed[3] = {0, 0, 0};
  for (std::uint64_t t = 0; t < templates; ++t) {
    const std::uint64_t at = kShardHeaderBytes + t * kShardTemplateBytes;
    for (int pool = 0; pool < 3; ++pool) {
      claimed[pool] += r.u32(at + 8 * pool + 4);
      if (claimed[pool] > words_left) return std::nullopt;
    }
  }

  DecodedInstanced out;
  out.templates.resize(templates);
  for (std::uint64_t t = 0; t < templates; ++t) {
    const std::uint64_t at = kShardHeaderBytes + t * kShardTemplateBytes;
    auto& dt = out.templates[t];
    dt.origin = {r.f64(at + 24), r.f64(at + 32), r.f64(at + 40)};
    if (!read_range(r, h, r.u32(at), r.u32(at + 4), dt.positions) ||
        !read_range(r, nrm_pool, r.u32(at + 8), r.u32(at + 12), dt.normals) ||
        !read_range(r, idx_pool, r.u32(at + 16), r.u32(at + 20), dt.indices)) {
      return std::nullopt;
    }
  }

  out.instances.resize(instances);
  for (std::uint64_t k = 0; k < instances; ++k) {
    const std::uint64_t at = records_at + k * stride;
    auto& di = out.instances[k];
    di.template_index = r.u32(at);
    di.express_id = r.u32(at + 4);
    for (int c = 0; c < 4; ++c) di.colour[c] = r.f32(at + 8 + 4 * c);
    for (int e = 0; e < 16; ++e) di.transform[e] = r.f32(at + 24 + 4 * e);
    if (stride >= 92) {
      if (const std::uint32_t extra = r.u32(at + 88); extra != 0) di.extra_word = extra;
    }
  }
  return out;
}

}  // namespace korvo::geometry::instancing
