#include "alignment/curve_cache.hpp"

#include "curve_source/curve_source.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry::alignment_cache {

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

}  // namespace

const ArcLengthMap& ParsedAlignment::arc_lengths() const {
  if (!arc_lengths_) arc_lengths_ = std::make_shared<const ArcLengthMap>(ArcLengthMap::build(*curve_));
  return *arc_lengths_;
}

Result<std::shared_ptr<const ParsedAlignment>> parsed(const core::DecodedEntity& axis, core::EntityDecoder& decoder) {
  if (const auto* hit = cache_for(decoder).alignments.find(axis.id)) return *hit;
  auto curve = AlignmentCurve::parse_with_policy(axis, decoder);
  Result<std::shared_ptr<const ParsedAlignment>> out =
      curve ? Result<std::shared_ptr<const ParsedAlignment>>(std::make_shared<const ParsedAlignment>(std::move(*curve)))
            : std::unexpected(std::move(curve.error()));
  // Parsing may have changed the decoder's generation; the cache follows it.
  if (keepable(out)) cache_for(decoder).alignments.insert_or_assign(axis.id, out);
  return out;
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
  if (const auto* hit = cache_for(decoder).samples.find(curve.id)) return *hit;
  auto out = sample_once(curve, decoder);
  if (keepable(out)) cache_for(decoder).samples.insert_or_assign(curve.id, out);
  return out;
}

}  // namespace korvo::geometry::alignment_cache
