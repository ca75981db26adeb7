// Fuzz target: a small DATA section whose records go through the router's registry: every record
// with a processor is processed and lowered (with and without a rebase offset, its plan
// evaluated), signed for the item cache, and, when it reads as a half-space plan, used to clip and
// cap a box.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "program/constructor.hpp"
#include "router/content_hash.hpp"
#include "router/processor.hpp"

namespace geo = korvo::geometry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korvo::core::report_sink::set_receiver([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  text.append(reinterpret_cast<const char*>(data), size);
  text += "\nENDSEC;\nEND-ISO-10303-21;\n";
  korvo::core::EntityDecoder decoder(text);
  decoder.build_index();
  std::vector<std::uint32_t> ids;
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const korvo::core::ByteSpan&) {
    if (ids.size() < 64) ids.push_back(id);
  });
  geo::GeometryRouter router;
  router.enable_content_dedup_shared(geo::GeometryRouter::new_dedup_cache());
  router.enable_shared_brep_signature_cache(geo::GeometryRouter::new_brep_signature_cache());
  const geo::Mesh box = geo::processors::build_axis_aligned_box(1, 1, 1);
  for (const std::uint32_t id : ids) {
    auto item = decoder.decode_by_id(id);
    if (!item) continue;
    (void)router.admit_item_cache(*item, decoder, {0, 0, 0});
    if (auto plan = geo::processors::HalfSpacePlan::lower(*item, decoder)) (void)plan->clip(box);
    const auto processor = router.processor(item->ifc_type);
    if (!processor) continue;
    (void)processor->process(*item, decoder, router.schema(), router.quality());
    for (const auto& rebase : {std::optional<geo::Vector3>{}, std::optional<geo::Vector3>(geo::Vector3{1, 2, 3})}) {
      auto lowered = processor->lower_owned(*item, decoder, router.quality(), rebase);
      if (lowered && *lowered) (void)geo::program::execute::construct(**lowered);
    }
  }
  (void)router.take_current_csg_failures();
  return 0;
}
