#include "alignment/curve_cache.hpp"

#include <shared_mutex>
#include <string_view>

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/geometry/alignment_store.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry {

namespace alignment_store {

// What a run's decoders share. Only outcomes that left no refusal in the parsing decoder are kept:
// a later job taking one records exactly what parsing it would have recorded, nothing.
class Store {
 public:
  // Each kept alignment is charged its segments and the largest arc-length table it may grow
  // (ArcLengthMap steps at most 1/100000 of the curve), each sampled curve its points.
  static constexpr std::size_t kByteBudget = std::size_t{512} << 20;
  static constexpr std::size_t kArcTableCharge = 100'002 * 2 * sizeof(double);

  explicit Store(core::EntityDecoder& settings)
      : content_(settings.content()),
        strict_(settings.strict_reals()),
        length_scale_(settings.length_unit_scale()),
        angle_scale_(settings.plane_angle_to_radians()) {}

  // Whether the decoder reads the same bytes with the same settings as the store's decoders.
  bool serves(core::EntityDecoder& decoder) {
    const std::string_view content = decoder.content();
    return content.data() == content_.data() && content.size() == content_.size() &&
           decoder.strict_reals() == strict_ && decoder.length_unit_scale() == length_scale_ &&
           decoder.plane_angle_to_radians() == angle_scale_;
  }

  template <class T>
  std::optional<Result<std::shared_ptr<const T>>> find(std::uint32_t id) const {
    std::shared_lock lock(mutex_);
    const auto* hit = map<T>().find(id);
    if (hit == nullptr) return std::nullopt;
    return *hit;
  }

  template <class T>
  void keep(std::uint32_t id, const Result<std::shared_ptr<const T>>& value, std::size_t cost) {
    std::unique_lock lock(mutex_);
    if (map<T>().contains(id) || cost > kByteBudget - bytes_) return;
    bytes_ += cost;
    map<T>().insert_or_assign(id, value);
  }

  std::size_t kept() const {
    std::shared_lock lock(mutex_);
    return alignments_.size() + samples_.size();
  }

 private:
  template <class T>
  auto& map() const {
    if constexpr (std::is_same_v<T, alignment_cache::ParsedAlignment>) {
      return alignments_;
    } else {
      return samples_;
    }
  }

  std::string_view content_;
  bool strict_;
  double length_scale_;
  double angle_scale_;
  mutable std::shared_mutex mutex_;
  mutable core::IdMap<Result<std::shared_ptr<const alignment_cache::ParsedAlignment>>> alignments_;
  mutable core::IdMap<Result<std::shared_ptr<const alignment_cache::SampledCurve>>> samples_;
  std::size_t bytes_ = 0;
};

namespace {
thread_local std::shared_ptr<Store> t_store;
}  // namespace

std::shared_ptr<Store> make_store(core::EntityDecoder& settings) { return std::make_shared<Store>(settings); }

Scope::Scope(std::shared_ptr<Store> store) noexcept : previous_(std::exchange(t_store, std::move(store))) {}

Scope::~Scope() { t_store = std::move(previous_); }

std::size_t kept(const Store& store) { return store.kept(); }

}  // namespace alignment_store

namespace alignment_cache {

namespace {

struct DecoderCache {
  std::uint64_t owner = 0;
  std::uint64_t generation = 0;
  core::IdMap<Result<std::shared_ptr<const ParsedAlignment>>> alignments;
  core::IdMap<Result<std::shared_ptr<const SampledCurve>>> samples;
};

// The calling thread's cache, emptied when it meets another decoder (or the same one changed).
DecoderCache& cache_for(core::EntityDecoder& decoder) {
  thread_local DecoderCache cache;
  const std::uint64_t owner = decoder.owner().id();
  const std::uint64_t generation = decoder.owner().generation();
  if (cache.owner != owner || cache.generation != generation) {
    cache.alignments.clear();
    cache.samples.clear();
    cache.owner = owner;
    cache.generation = generation;
  }
  return cache;
}

template <class T>
bool keepable(const Result<T>& r) noexcept {
  return r.has_value() || !r.error().is_stop();
}

// The thread's run store when it serves this decoder.
alignment_store::Store* run_store(core::EntityDecoder& decoder) {
  alignment_store::Store* store = alignment_store::t_store.get();
  return store != nullptr && store->serves(decoder) ? store : nullptr;
}

std::size_t charge(const Result<std::shared_ptr<const ParsedAlignment>>& r) {
  std::size_t bytes = 256;
  if (!r || !*r || !(*r)->curve()) return bytes;
  const AlignmentCurve& curve = *(*r)->curve();
  bytes += curve.horizontal.size() * sizeof(HorizontalSegment) + curve.vertical.size() * sizeof(VerticalSegment);
  if (curve.gradient) bytes += sizeof(*curve.gradient);
  return bytes + alignment_store::Store::kArcTableCharge;
}

std::size_t charge(const Result<std::shared_ptr<const SampledCurve>>& r) {
  std::size_t bytes = 256;
  if (!r || !*r) return bytes;
  return bytes + (*r)->points.size() * sizeof(Point3) + (*r)->ends.size() * sizeof(double) +
         (*r)->segment.size() * sizeof(std::size_t);
}

// The outcome of `make` for the id: from the decoder's cache, else the run's store, else made and
// kept where it may be.
template <class T, class Make>
Result<std::shared_ptr<const T>> shared_once(
    std::uint32_t id, core::EntityDecoder& decoder,
    core::IdMap<Result<std::shared_ptr<const T>>> DecoderCache::*slot, Make&& make) {
  if (const auto* hit = (cache_for(decoder).*slot).find(id)) return *hit;
  alignment_store::Store* store = run_store(decoder);
  if (store != nullptr) {
    if (auto kept = store->find<T>(id)) {
      (cache_for(decoder).*slot).insert_or_assign(id, *kept);
      return std::move(*kept);
    }
  }
  const std::size_t refused_before = store != nullptr ? decoder.refused_ids().size() : 0;
  Result<std::shared_ptr<const T>> out = make();
  if (!keepable(out)) return out;
  // Making it may have changed the decoder's generation; the cache follows it.
  (cache_for(decoder).*slot).insert_or_assign(id, out);
  if (store != nullptr && decoder.refused_ids().size() == refused_before) store->keep<T>(id, out, charge(out));
  return out;
}

}  // namespace

const ArcLengthMap& ParsedAlignment::arc_lengths() const {
  std::call_once(arc_lengths_once_,
                 [this] { arc_lengths_ = std::make_shared<const ArcLengthMap>(ArcLengthMap::build(*curve_)); });
  return *arc_lengths_;
}

Result<std::shared_ptr<const ParsedAlignment>> parsed(const core::DecodedEntity& axis, core::EntityDecoder& decoder) {
  return shared_once<ParsedAlignment>(
      axis.id, decoder, &DecoderCache::alignments, [&]() -> Result<std::shared_ptr<const ParsedAlignment>> {
        auto curve = AlignmentCurve::parse_with_policy(axis, decoder);
        if (!curve) return std::unexpected(std::move(curve.error()));
        return std::make_shared<const ParsedAlignment>(std::move(*curve));
      });
}

namespace {

Result<std::shared_ptr<const SampledCurve>> sample_once(const core::DecodedEntity& curve,
                                                        core::EntityDecoder& decoder) {
  static const core::IfcSchema schema;
  ProfileProcessor profiles(schema);
  profiles.prepare(TessellationQuality(2));
  auto points = profiles.get_curve_points_with_depth(curve, decoder, 0);
  if (!points) return std::unexpected(std::move(points.error()));
  auto sample = std::make_shared<SampledCurve>();
  sample->points = std::move(*points);
  const std::vector<Point3>& p = sample->points;
  sample->admitted = curve_source::admit_f32_range(std::span<const Point3>(p)).has_value();
  if (sample->admitted) {
    // Accumulated in order, exactly as a walk from the first point would.
    double start = 0.0;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      const double len = (p[i + 1] - p[i]).norm();
      if (len < 1e-12) continue;
      start += len;
      sample->ends.push_back(start);
      sample->segment.push_back(i);
    }
  }
  return std::shared_ptr<const SampledCurve>(std::move(sample));
}

}  // namespace

Result<std::shared_ptr<const SampledCurve>> sampled(const core::DecodedEntity& curve, core::EntityDecoder& decoder) {
  return shared_once<SampledCurve>(curve.id, decoder, &DecoderCache::samples,
                                   [&] { return sample_once(curve, decoder); });
}

}  // namespace alignment_cache
}  // namespace korvo::geometry
