#include "alignment/curve_cache.hpp"

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "profiles/profile_processor.hpp"

namespace korvo::geometry::alignment_cache {

namespace {

struct DecoderCache {
  std::uint64_t owner = 0;
  std::uint64_t generation = 0;
  core::IdMap<Result<std::shared_ptr<const ParsedAlignment>>> alignments;
  core::IdMap<Result<std::shared_ptr<const std::vector<Point3>>>> samples;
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

Result<std::shared_ptr<const std::vector<Point3>>> sampled(const core::DecodedEntity& curve,
                                                           core::EntityDecoder& decoder) {
  if (const auto* hit = cache_for(decoder).samples.find(curve.id)) return *hit;
  static const core::IfcSchema schema;
  ProfileProcessor profiles(schema);
  profiles.prepare(TessellationQuality(2));
  auto points = profiles.get_curve_points_with_depth(curve, decoder, 0);
  Result<std::shared_ptr<const std::vector<Point3>>> out =
      points ? Result<std::shared_ptr<const std::vector<Point3>>>(
                   std::make_shared<const std::vector<Point3>>(std::move(*points)))
             : std::unexpected(std::move(points.error()));
  if (keepable(out)) cache_for(decoder).samples.insert_or_assign(curve.id, out);
  return out;
}

}  // namespace korvo::geometry::alignment_cache
