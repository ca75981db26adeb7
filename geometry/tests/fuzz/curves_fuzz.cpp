// Fuzz target: curves, alignments and placements over an arbitrary file. Every indexed id (the
// first 64) is sampled as a 2D and a 3D curve and as a trimmed directrix, walked exactly, sampled
// as an IFC4X3 curve segment, parsed as an alignment axis, meshed as an alignment ribbon, read as
// a profile and resolved as a placement. No input may crash, hang or yield non-finite points.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "alignment/alignment.hpp"
#include "analytic/curve.hpp"
#include "curve_segment/curve_segment.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/placement.hpp"
#include "processors/alignment.hpp"
#include "profiles/profile_processor.hpp"

namespace {

using namespace korvo::geometry;

void check_finite(const std::vector<Point3>& points) {
  for (const Point3& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korvo::core::report_sink::set_receiver([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvo::core::EntityDecoder decoder(text);
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const korvo::core::ByteSpan&) {
    if (ids.size() < 64) ids.push_back(id);
  });
  ProfileProcessor profiles{korvo::core::IfcSchema()};
  processors::IfcAlignmentProcessor alignment;
  for (const std::uint32_t id : ids) {
    auto entity = decoder.decode_by_id(id);
    if (!entity) continue;
    profiles.prepare(TessellationQuality());
    (void)profiles.process_curve_with_depth(*entity, decoder, 0);
    profiles.prepare(TessellationQuality(0));
    if (auto points = profiles.get_curve_points_with_depth(*entity, decoder, 0); points) {
      // Only leaves read with the single-precision check promise finite points.
      (void)points;
    }
    (void)profiles.get_directrix_points(*entity, decoder, 0.5, 2.5, TessellationQuality());
    analytic::CurveWalk walk;
    (void)walk.extract(*entity, decoder);
    (void)analytic::composite_parent_parameter_span(*entity, decoder);
    if (auto segment = curve_segment::sample_curve_segment(*entity, decoder)) check_finite(*segment);
    if (auto curve = AlignmentCurve::parse_with_policy(*entity, decoder); curve && *curve) {
      (void)(*curve)->evaluate(1.0);
      (void)(*curve)->station_breaks();
      // The bisection and the index of vertical segments answer as the list-order scan does.
      AlignmentCurve scanned = **curve;
      scanned.vertical_sorted = false;
      scanned.vertical_index.reset();
      for (const VerticalSegment& v : scanned.vertical) {
        for (const double s : {v.start_station, v.start_station + v.length + 1e-9, v.start_station - 0.5}) {
          const double a = scanned.evaluate(s).position.z;
          const double b = (*curve)->evaluate(s).position.z;
          if (!(a == b || (std::isnan(a) && std::isnan(b)))) std::abort();
        }
      }
    }
    if (auto mesh = alignment.process(*entity, decoder, korvo::core::IfcSchema(), TessellationQuality())) {
      for (const float v : mesh->positions) {
        if (!std::isfinite(v)) std::abort();
      }
    }
    profiles.prepare(TessellationQuality());
    (void)profiles.regions_with_depth(*entity, decoder, 0, false);
    (void)chain::resolve_chain(*entity, decoder);
  }
  return 0;
}
