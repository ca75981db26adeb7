// Fuzz target: a small DATA section whose advanced B-reps, surface models, faces, edge loops and
// curves are lowered and evaluated through the advanced face code, with and without an offset.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/advanced_face/bspline.hpp"
#include "processors/advanced_face/advanced.hpp"
#include "processors/advanced_face/conics.hpp"
#include "processors/advanced_face/edge_loop.hpp"
#include "processors/advanced_face/face_bounds.hpp"
#include "processors/advanced_face/surfaces.hpp"
#include "processors/faceted/surface_model.hpp"
#include "processors/structural_face.hpp"
#include "program/constructor.hpp"

namespace geo = korvo::geometry;
namespace af = korvo::geometry::advanced_face;

// Nothing is compared here: each result is dropped, so a defect shows only as a crash, a sanitizer
// report or a timeout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static is initialised once per process, so the silent receiver is installed
  // on the first input and not again for later ones.
  static const bool quiet = [] {
    korvo::core::report_sink::set_receiver([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  // The explicit size keeps zero bytes inside the input, where a C-string append would stop at the
  // first one.
  text.append(reinterpret_cast<const char*>(data), size);
  text += "\nENDSEC;\nEND-ISO-10303-21;\n";
  korvo::core::EntityDecoder decoder(text);
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  // The cap bounds the work per input: at most 64 ids, each lowered with two offsets, give 128
  // rounds. Later ids are still visited but not kept.
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const korvo::core::ByteSpan&) {
    if (ids.size() < 64) ids.push_back(id);
  });
  const geo::TessellationQuality quality;
  geo::processors::ShellBasedSurfaceModelProcessor shells;
  geo::processors::StructuralMemberFaceProcessor member;
  for (const std::uint32_t id : ids) {
    auto item = decoder.decode_by_id(id);
    if (!item) continue;
    // Each entity goes to every lowering whatever its type, first with an empty optional, then
    // with (1, 2, 3). Evaluation follows only where lowering gave a result.
    for (const auto& offset : {std::optional<geo::Vector3>{}, std::optional<geo::Vector3>(geo::Vector3{1, 2, 3})}) {
      if (auto brep = af::advanced_plan::lower_brep(*item, decoder, quality, offset)) (void)brep->evaluate();
      if (auto surface = af::advanced_plan::lower_bspline_surface(*item, decoder, quality, offset)) {
        (void)surface->evaluate();
      }
      if (auto face = af::plan::lower_face(*item, decoder, quality, offset)) (void)face->evaluate();
      if (auto model = geo::processors::surface_model_plan::lower(
              *item, decoder, quality, offset, {item->ifc_type, "missing", "shell"})) {
        (void)model->evaluate();
      }
      (void)member.lower_owned(*item, decoder, quality, offset);
    }
    (void)af::bounds::face_regions(*item, decoder, quality);
    (void)af::edge_loop::extract_edge_loop_points(*item, decoder, quality);
    (void)af::edge_loop::sample_edge_curve_points_or_refuse(*item, false, decoder, quality);
    (void)af::polyline::try_sample_curve_polyline(*item, decoder, quality);
  }
  // These two calls take nothing from this input's locals; they act on state kept elsewhere, which
  // could otherwise carry over to the next input in the same process.
  af::bounds::clear_face_refused();
  (void)af::bspline::take_curve_capped();
  return 0;
}
