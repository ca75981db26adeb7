// korvo-probe product FILE '#ID': meshes one product the way a processing run does (a router set up
// with the file's length unit, no offset, tessellation level 2 and the run's shared caches, the
// product's frame parts inside its product scope) and prints the number of meshes, vertices and
// triangles, whether every mesh is closed, the total volume (null unless all are closed), the
// boolean failures of the product's report and the unsupported items by type; or the error text.
#include <charconv>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/router/router.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

int cmd_product(std::span<const std::string_view> args) {
  if (args.size() != 2) {
    std::fputs("usage: korvo-probe product FILE '#ID'\n", stderr);
    return 2;
  }
  std::string_view id_text = args[1];
  if (!id_text.empty() && id_text.front() == '#') id_text.remove_prefix(1);
  std::uint32_t id = 0;
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr != id_text.data() + id_text.size()) {
    std::fprintf(stderr, "korvo-probe product: not an entity id: %.*s\n", int(args[1].size()), args[1].data());
    return 2;
  }
  const auto file = open_input("product", args[0]);
  if (!file) return 1;

  namespace geo = korvo::geometry;
  korvo::core::EntityDecoder decoder(file->bytes());
  nlohmann::json out{{"id", id}};
  const auto fail = [&](const std::string& text) {
    out["error"] = text;
    std::puts(out.dump().c_str());
    return 1;
  };
  auto product = decoder.decode_by_id(id);
  if (!product) return fail(geo::Error(product.error()).message());

  geo::GeometryRouter router;
  router.set_unit_scale(decoder.length_unit_scale());
  router.set_rtc_offset({0.0, 0.0, 0.0});
  router.set_tessellation_quality(2);
  router.write_local_frame_mode(geo::GeometryRouter::kLocalFrameUnset);
  router.set_skip_small_cuts(false);
  router.set_instancing_batch_local(false);
  router.enable_content_dedup_shared(geo::GeometryRouter::new_dedup_cache());
  router.enable_shared_brep_signature_cache(geo::GeometryRouter::new_brep_signature_cache());
  router.enable_shared_mapped_item_cache(geo::GeometryRouter::new_mapped_item_cache());

  std::optional<geo::router::diagnostics::CsgFailureMap> failures;
  auto parts = router.with_product_csg_scope([&]() -> geo::Result<std::vector<geo::Mesh>> {
    router.settle_opaque_csg_failures();
    auto meshes = router.process_element_parts(*product, decoder);
    if (auto report = router.finish_product_csg_failures()) failures = std::move(*report);
    return meshes;
  });
  if (!parts) return fail(parts.error().message());

  out["type"] = std::string(product->ifc_type.name());
  std::size_t meshes = 0, vertices = 0, triangles = 0;
  bool closed = true;
  double volume = 0.0;
  for (const geo::Mesh& mesh : *parts) {
    if (mesh.positions.empty()) continue;
    ++meshes;
    vertices += mesh.vertex_count();
    triangles += mesh.triangle_count();
    closed = closed && geo::mesh_check::ClosureVerdict::for_mesh(mesh).closed();
    volume += geo::mesh_check::signed_volume(mesh);
  }
  out["meshes"] = meshes;
  out["vertices"] = vertices;
  out["triangles"] = triangles;
  out["closed"] = meshes > 0 && closed;
  out["volume"] = meshes > 0 && closed ? nlohmann::json(volume) : nlohmann::json(nullptr);
  nlohmann::json by_label = nlohmann::json::object();
  if (failures) {
    for (const auto& [key, list] : *failures) {
      for (const auto& failure : list) {
        auto& count = by_label[std::string(failure.reason.label())];
        count = count.is_null() ? 1 : count.get<int>() + 1;
      }
    }
  }
  out["failures"] = std::move(by_label);
  nlohmann::json unsupported = nlohmann::json::object();
  for (const auto& [name, count] : router.take_unsupported_items()) unsupported[name] = count;
  out["unsupported"] = std::move(unsupported);
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
