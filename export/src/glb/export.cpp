// The GLB exporter's entry: the size projection, the checks, the container, and the write pass that
// meshes the model a second time and writes every planned mesh straight to its place.
#include <algorithm>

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

  // 7. Single pass from the kept meshes. Every chosen record owns its own bytes of the payload, so
  // the records are baked side by side; the first failure in record order is the one reported.
  if (plan.kept) {
    const std::vector<StreamedMeshMeta>& records = plan.records;
    constexpr std::size_t kChunk = 256;
    const std::size_t chunks = (records.size() + kChunk - 1) / kChunk;
    std::vector<std::size_t> first_bad(chunks, records.size());
    processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
      const std::size_t end = std::min(records.size(), (c + 1) * kChunk);
      for (std::size_t r = c * kChunk; r < end; ++r) {
        const StreamedMeshMeta& rec = records[r];
        if (rec.slot.encoding == BakeSlot::kUnset) continue;
        const auto it = plan.kept->find(rec.key);
        if (it == plan.kept->end() || it->second.positions.size() != 3ull * rec.vertex_count ||
            it->second.indices.size() != rec.index_count ||
            !bake_mesh(out, bases, rec.slot, it->second.positions, it->second.normals, it->second.indices)) {
          first_bad[c] = r;
          return;
        }
      }
    });
    for (const std::size_t r : first_bad) {
      if (r < records.size()) {
        return std::unexpected(internal(fmt::format("GLB single pass: kept shape for #{} does not match its plan",
                                                    records[r].express_id)));
      }
    }
    result.bytes = std::move(file);
    return result;
  }

  // 8. The write pass: the same meshes again, each checked against its record. A batch is made
  // ready on the pool, checked in delivery order on this thread, and its chosen records are baked
  // side by side (each owns its own bytes of the payload).
  plan.kept.reset();
  const ElementFilter filter = ElementFilter::from(options);
  std::vector<PreparedMesh> prepared;
  std::vector<std::pair<std::size_t, std::size_t>> to_bake;  // (mesh in batch, record)
  std::size_t counter = 0;
  std::optional<std::string> failure;
  processing::OnBatch sink([&](std::span<const processing::MeshData> meshes, std::size_t, std::size_t) {
    if (failure) return;
    prepare_batch(meshes, filter, prepared);
    to_bake.clear();
    std::optional<std::string> mismatch;
    for (std::size_t i = 0; i < meshes.size() && !mismatch; ++i) {
      const processing::MeshData& mesh = meshes[i];
      const PreparedMesh& ready = prepared[i];
      if (!ready.accepted) continue;
      if (counter >= plan.records.size()) {
        mismatch = fmt::format(
            "GLB streaming pass 2 saw more meshes than pass 1 ({}); the mesh stream is not deterministic", counter);
        break;
      }
      const StreamedMeshMeta& rec = plan.records[counter];
      const std::size_t vertices = ready.scratch.positions.size() / 3;
      if (mesh.express_id != rec.express_id || vertices != rec.vertex_count ||
          ready.scratch.indices.size() != rec.index_count || ready.key != rec.key) {
        mismatch = fmt::format(
            "GLB streaming pass 2 diverged from pass 1 at mesh {} (expected #{} {}v/{}i, got #{} {}v/{}i); the mesh "
            "stream is not deterministic",
            counter, rec.express_id, rec.vertex_count, rec.index_count, mesh.express_id, vertices,
            ready.scratch.indices.size());
        break;
      }
      if (rec.slot.encoding != BakeSlot::kUnset) to_bake.emplace_back(i, counter);
      ++counter;
    }
    std::vector<char> baked(to_bake.size(), 0);
    processing::parallel_scan::pool_parallel_for(to_bake.size(), [&](std::size_t k) {
      const auto [i, r] = to_bake[k];
      const YUpScratch& s = prepared[i].scratch;
      baked[k] = bake_mesh(out, bases, plan.records[r].slot, s.positions, s.normals, s.indices) ? 1 : 0;
    });
    // A mesh that did not fit comes before any mismatch found after it.
    for (std::size_t k = 0; k < to_bake.size(); ++k) {
      if (baked[k] == 0) {
        failure = fmt::format("export failed: mesh #{} does not fit its planned place",
                              plan.records[to_bake[k].second].express_id);
        return;
      }
    }
    if (mismatch) failure = std::move(mismatch);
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
