// Fuzz target: the entity decoder over an arbitrary file: every indexed id decoded, strict and
// lenient, cached and uncached, plus a few spans that do not fit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"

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
    if (ids.size() < 256) ids.push_back(id);
  });
  for (const std::uint32_t id : ids) {
    auto a = decoder.decode_by_id(id);
    auto b = decoder.decode_by_id(id);
    if (a.has_value() != b.has_value()) std::abort();
  }
  korvo::core::EntityDecoder strict = korvo::core::EntityDecoder(text).with_strict_reals();
  for (const std::uint32_t id : ids) (void)strict.decode_by_id(id);
  (void)decoder.decode_at(size, size + 1);
  (void)decoder.decode_at_uncached(size / 2, size);
  (void)decoder.schema_version();
  // The decoder's services over the same file.
  (void)decoder.project_id();
  (void)decoder.length_unit_scale();
  (void)decoder.plane_angle_to_radians();
  for (const std::uint32_t id : ids) {
    (void)decoder.is_site_placement(id);
    (void)decoder.styled_item_ids(id);
    (void)decoder.grid_of_axis(id);
    (void)decoder.decode_string_by_id_transient(id, 0);
    if (auto e = decoder.decode_by_id(id); e && e->size() > 0) {
      (void)decoder.resolve_optional(*e, 0);
      (void)decoder.resolve_ref_list(*e->get(0));
    }
  }
  return 0;
}
