// The GLB exporter's entry: the size projection, the checks, the container, and the write pass that
// meshes the model a second time and writes every planned mesh straight to its place.
#include <fmt/format.h>

#include "korvo/exports/glb.hpp"
#include "korvo/processing/parallel_scan.hpp"

namespace korvo::exports {

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;

GlbFailure internal(std::string text) { return GlbFailure{std::nullopt, std::move(text)}; }

std::shared_ptr<const core::HashEntityIndex> build_index(std::string_view bytes) {
  return std::make_shared<const core::HashEntityIndex>(processing::parallel_scan::native::build(bytes));
}

}  // namespace

GlbSizeProjection projection_of(const BoundedGlbPlan& plan) {
  GlbSizeProjection p;
  p.total_bytes = plan.total_size;
  p.payload_bytes = plan.payload_size;
  p.counters = plan.counters;
  p.fits = plan.total_size < kLimit && plan.payload_size < kLimit;
  return p;
}

GlbSizeProjection project_glb_size(std::string_view bytes, const GltfOptions& options) {
  return projection_of(plan_bounded_glb(bytes, options, build_index(bytes), 0));
}

std::expected<GlbExport, GlbFailure> try_export_glb_streaming_bounded(std::string_view bytes,
                                                                     const GltfOptions& options) {
  return try_export_glb_streaming_bounded_impl(bytes, options, nullptr);
}

std::expected<GlbExport, GlbFailure> try_export_glb_streaming_bounded_impl(
    std::string_view bytes, const GltfOptions& options, std::shared_ptr<const core::HashEntityIndex> index) {
  if (options.textures) return std::unexpected(GlbFailure{ExportError::unsupported_option("textures", "bounded GLB"), {}});
  if (!index) index = build_index(bytes);
  BoundedGlbPlan plan = plan_bounded_glb(bytes, options, index, options.retain_budget);
  return export_planned_glb(bytes, options, std::move(index), std::move(plan));
}

std::expected<GlbExport, GlbFailure> export_planned_glb(std::string_view bytes, const GltfOptions& options,
                                                        std::shared_ptr<const core::HashEntityIndex> index,
                                                        BoundedGlbPlan plan) {
  if (options.textures) return std::unexpected(GlbFailure{ExportError::unsupported_option("textures", "bounded GLB"), {}});
  // 4-5. Nothing to write, or more than the container's 32-bit lengths hold.
  if (plan.counters.meshes == 0) return std::unexpected(GlbFailure{ExportError::no_render_geometry(), {}});
  if (plan.total_size >= kLimit || plan.payload_size >= kLimit) {
    return std::unexpected(GlbFailure{ExportError::too_large(plan.total_size), {}});
  }

  // 6. The whole file at its final size.
  auto [file, binary_start] = glb_container(plan.json, plan.payload_size);
  const RegionBases bases{binary_start, binary_start + plan.positions_region,
                          binary_start + plan.positions_region + plan.normals_region};
  const std::span<std::uint8_t> out(file);
  GlbExport result;
  result.counters = plan.counters;

  // 7. Single pass from the kept meshes.
  if (plan.kept) {
    for (const StreamedMeshMeta& rec : plan.records) {
      if (rec.slot.encoding == BakeSlot::kUnset) continue;
      const auto it = plan.kept->find(rec.key);
      if (it == plan.kept->end() || it->second.positions.size() != 3ull * rec.vertex_count ||
          it->second.indices.size() != rec.index_count ||
          !bake_mesh(out, bases, rec.slot, it->second.positions, it->second.normals, it->second.indices)) {
        return std::unexpected(internal(fmt::format("GLB single pass: kept shape for #{} does not match its plan",
                                                    rec.express_id)));
      }
    }
    result.bytes = std::move(file);
    return result;
  }

  // 8. The write pass: the same meshes again, each checked against its record.
  plan.kept.reset();
  const ElementFilter filter = ElementFilter::from(options);
  YUpScratch scratch;
  std::size_t counter = 0;
  std::optional<std::string> failure;
  processing::OnBatch sink([&](std::span<const processing::MeshData> meshes, std::size_t, std::size_t) {
    for (const processing::MeshData& mesh : meshes) {
      if (failure) return;
      if (!accept_mesh(mesh, filter, scratch)) continue;
      if (counter >= plan.records.size()) {
        failure = fmt::format("GLB streaming pass 2 saw more meshes than pass 1 ({}); the mesh stream is not deterministic",
                              counter);
        return;
      }
      const StreamedMeshMeta& rec = plan.records[counter];
      const std::size_t vertices = scratch.positions.size() / 3;
      const std::array<float, 4> colour{mesh.color.r, mesh.color.g, mesh.color.b, mesh.color.a};
      if (mesh.express_id != rec.express_id || vertices != rec.vertex_count || scratch.indices.size() != rec.index_count ||
          geom_color_key(scratch.positions, scratch.normals, scratch.indices, colour) != rec.key) {
        failure = fmt::format(
            "GLB streaming pass 2 diverged from pass 1 at mesh {} (expected #{} {}v/{}i, got #{} {}v/{}i); the mesh "
            "stream is not deterministic",
            counter, rec.express_id, rec.vertex_count, rec.index_count, mesh.express_id, vertices,
            scratch.indices.size());
        return;
      }
      if (rec.slot.encoding != BakeSlot::kUnset &&
          !bake_mesh(out, bases, rec.slot, scratch.positions, scratch.normals, scratch.indices)) {
        failure = fmt::format("export failed: mesh #{} does not fit its planned place", rec.express_id);
        return;
      }
      ++counter;
    }
  });
  {
    auto run = processing::process(bytes, glb_request(options, std::move(index)), sink);
    (void)run;
  }
  if (failure) return std::unexpected(internal(*failure));
  if (counter != plan.records.size()) {
    return std::unexpected(internal(fmt::format(
        "GLB streaming pass 2 saw {} meshes, pass 1 saw {}; the mesh stream is not deterministic", counter,
        plan.records.size())));
  }
  result.bytes = std::move(file);
  return result;
}

}  // namespace korvo::exports
