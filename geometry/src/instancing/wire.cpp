// Encoder of the instanced shard: header, template table, instance records, then the position,
// normal and index pools, all little-endian.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {
namespace {

static_assert(std::endian::native == std::endian::little, "the shard writer copies native words");

constexpr std::array<float, 16> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Gives collated templates and singles one shape for the encoder. The occurrence list is borrowed
// from the collation, which must outlive this entry.
struct ShardTemplate {
  std::size_t mesh = 0;
  // Either the occurrences of a collated template or one single with the identity transform.
  const std::vector<InstanceOccurrence>* occurrences = nullptr;
  std::size_t single = 0;

  [[nodiscard]] std::size_t count() const { return occurrences ? occurrences->size() : 1; }
  // Calls f with a transform and a mesh index. The number of calls must equal count(), because the
  // buffer is sized from count() and filled through here.
  template <class F>
  void each(F&& f) const {
    if (occurrences) {
      for (const auto& occ : *occurrences) f(occ.transform, occ.mesh_index);
    } else {
      f(kIdentity, single);
    }
  }
};

class Writer {
 public:
  explicit Writer(std::size_t size) : out_(size) {}
  void u32(std::uint32_t v) { put(&v, 4); }
  void f32(float v) { put(&v, 4); }
  void f64(double v) { put(&v, 8); }
  template <class T>
  void span(std::span<const T> values) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) put(values.data(), values.size_bytes());
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // There is no bounds check, so the size given to the constructor must cover every later write.
  void put(const void* src, std::size_t n) {
    std::memcpy(out_.data() + at_, src, n);
    at_ += n;
  }
  std::vector<std::uint8_t> out_;
  std::size_t at_ = 0;
};

}  // namespace

// With no finishes, version 3 cannot be chosen, so the result is version 1 or 2.
std::expected<std::vector<std::uint8_t>, std::string> encode_refs(std::span<const InstanceMeshRef> refs,
                                                                  const Collated& collated) {
  return encode_refs_with_finishes(refs, collated, {});
}

// Checks the indices, sums the sizes and picks the version before allocating, so an error never
// leaves a half-written shard.
std::expected<std::vector<std::uint8_t>, std::string> encode_refs_with_finishes(
    std::span<const InstanceMeshRef> refs, const Collated& collated, std::span<const Finish> finishes) {
  std::vector<ShardTemplate> shard_templates;
  // Collated templates come first, then singles. The position in this list is the template index
  // that instance records store.
  shard_templates.reserve(collated.templates.size() + collated.singles.size());
  for (const auto& t : collated.templates) shard_templates.push_back(ShardTemplate{t.template_index, &t.occurrences, 0});
  for (std::size_t s : collated.singles) shard_templates.push_back(ShardTemplate{s, nullptr, s});

  // A collation always indexes its own batch; a foreign one is refused rather than read past.
  for (const auto& entry : shard_templates) {
    bool bad = entry.mesh >= refs.size();
    entry.each([&](const auto&, std::size_t m) { bad = bad || m >= refs.size(); });
    if (bad) {
      return std::unexpected(
          fmt::format("instanced shard: collation refers to a mesh outside the batch of {}", refs.size()));
    }
  }

  // The sums are 64-bit so that the limit test below sees the true totals, not wrapped ones.
  // Passing it also keeps the running u32 offsets from overflowing.
  std::uint64_t instances = 0;
  std::uint64_t pos = 0;
  std::uint64_t nrm = 0;
  std::uint64_t idx = 0;
  for (const auto& entry : shard_templates) {
    instances += entry.count();
    pos += refs[entry.mesh].positions.size();
    nrm += refs[entry.mesh].normals.size();
    idx += refs[entry.mesh].indices.size();
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (instances > kMax || shard_templates.size() > kMax || pos > kMax || nrm > kMax || idx > kMax) {
    return std::unexpected(fmt::format("instanced shard exceeds u32 wire limits (pos={} idx={}); chunk it", pos, idx));
  }

  auto finish_of = [&](std::size_t mesh) -> std::optional<Finish> {
    if (mesh < finishes.size()) return finishes[mesh];
    return std::nullopt;
  };
  // Only meshes that are placed count towards the version. A finish counts when at least one of
  // its two values is finite.
  bool any_finish = false;
  bool any_extra = false;
  for (const auto& entry : shard_templates) {
    entry.each([&](const auto&, std::size_t m) {
      if (auto f = finish_of(m); f && (std::isfinite((*f)[0]) || std::isfinite((*f)[1]))) any_finish = true;
      if (refs[m].extra_word) any_extra = true;
    });
  }
  // A base record is two words, four colour floats and sixteen transform floats, 88 bytes. Version
  // 2 adds one word for 92, and version 3 two more for 100, so a version 3 record carries the
  // extra word even when no mesh has one.
  const std::uint32_t version = any_finish ? 3 : (any_extra ? 2 : 1);
  const std::uint32_t stride = version == 3 ? 100 : (version == 2 ? 92 : 88);

  // This must match the writes below byte for byte. One template with two version 1 instances, 9
  // positions, 9 normals and 3 indices writes 32 + 48 + 2 * 88 + 4 * 21 = 340 bytes.
  const std::uint64_t total = kShardHeaderBytes + kShardTemplateBytes * shard_templates.size() + stride * instances +
                              4 * (pos + nrm + idx);
  Writer w(static_cast<std::size_t>(total));
  w.u32(kShardMagic);
  w.u32(version);
  w.u32(static_cast<std::uint32_t>(shard_templates.size()));
  w.u32(static_cast<std::uint32_t>(instances));
  w.u32(static_cast<std::uint32_t>(pos));
  w.u32(static_cast<std::uint32_t>(nrm));
  w.u32(static_cast<std::uint32_t>(idx));
  // Version 1 stores zero here; the decoder does not read this word for version 1 and takes 88.
  w.u32(version == 1 ? 0 : stride);

  // Offsets count elements, not bytes, and each pool starts at zero. Templates with 9 and 12
  // position floats get offsets 0 and 9.
  std::uint32_t pos_at = 0;
  std::uint32_t nrm_at = 0;
  std::uint32_t idx_at = 0;
  for (const auto& entry : shard_templates) {
    const auto& m = refs[entry.mesh];
    const auto np = static_cast<std::uint32_t>(m.positions.size());
    const auto nn = static_cast<std::uint32_t>(m.normals.size());
    const auto ni = static_cast<std::uint32_t>(m.indices.size());
    w.u32(pos_at);
    w.u32(np);
    w.u32(nrm_at);
    w.u32(nn);
    w.u32(idx_at);
    w.u32(ni);
    w.f64(m.origin[0]);
    w.f64(m.origin[1]);
    w.f64(m.origin[2]);
    pos_at += np;
    nrm_at += nn;
    idx_at += ni;
  }

  std::uint32_t template_index = 0;
  for (const auto& entry : shard_templates) {
    entry.each([&](const std::array<float, 16>& transform, std::size_t mesh) {
      // Id, colour and extra word come from the occurrence's own mesh; only the geometry is shared
      // with the template.
      const auto& m = refs[mesh];
      w.u32(template_index);
      w.u32(m.express_id);
      for (float c : m.colour) w.f32(c);
      for (float v : transform) w.f32(v);
      if (version >= 2) w.u32(m.extra_word.value_or(0));
      if (version == 3) {
        const auto f = finish_of(mesh);
        for (int k = 0; k < 2; ++k) {
          if (f && std::isfinite((*f)[k])) {
            w.f32((*f)[k]);
          } else {
            // The marker is written as a raw word, so its bits reach the shard without a float
            // conversion.
            w.u32(kShardFinishNone);
          }
        }
      }
    });
    ++template_index;
  }
  // Each pool is contiguous, hence three passes. They must walk the templates in the order of the
  // table above, or its offsets would point at the wrong data.
  for (const auto& entry : shard_templates) w.span(refs[entry.mesh].positions);
  for (const auto& entry : shard_templates) w.span(refs[entry.mesh].normals);
  for (const auto& entry : shard_templates) w.span(refs[entry.mesh].indices);
  return w.take();
}

}  // namespace korvo::geometry::instancing
