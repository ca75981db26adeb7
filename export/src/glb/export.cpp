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
  // the records are baked side by side, a wave at a time; the first failure in record order is the
  // one reported. After each wave the blocks of kept meshes that no later record needs are given
  // back, so the memory of the kept meshes goes as the file's comes.
  if (plan.kept) {
    KeptMeshes& kept = *plan.kept;
    const std::vector<StreamedMeshMeta>& records = plan.records;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> chosen;  // records that carry a glTF mesh, in order
    std::vector<std::size_t> last_use(kept.blocks(), kNone);
    for (std::size_t r = 0; r < records.size(); ++r) {
      if (records[r].slot.encoding == BakeSlot::kUnset) continue;
      if (const auto b = kept.block_of(records[r].key)) last_use[*b] = chosen.size();
      chosen.push_back(r);
    }
    // Blocks in the order they fall free; those no record bakes from go at once.
    std::vector<std::size_t> by_last_use;
    for (std::size_t b = 0; b < last_use.size(); ++b) {
      if (last_use[b] == kNone) {
        kept.release(b);
      } else {
        by_last_use.push_back(b);
      }
    }
    std::sort(by_last_use.begin(), by_last_use.end(),
              [&](std::size_t a, std::size_t b) { return last_use[a] < last_use[b]; });
    std::size_t released = 0;
    const auto bake_one = [&](std::size_t r) {
      const StreamedMeshMeta& rec = records[r];
      const auto mesh = kept.find(rec.key);
      return mesh && mesh->positions.size() == 3ull * rec.vertex_count && mesh->indices.size() == rec.index_count &&
             bake_mesh(out, bases, rec.slot, mesh->positions, mesh->normals, mesh->indices);
    };
    // A wave holds about one block's worth of meshes, in chunks small enough to spread over the pool.
    constexpr std::size_t kChunk = 16;
    const std::uint64_t wave_bytes = kept.block_bytes();
    std::size_t next = 0;
    while (next < chosen.size()) {
      std::size_t end = next;
      std::uint64_t in_wave = 0;
      while (end < chosen.size() && (end == next || in_wave < wave_bytes)) {
        const StreamedMeshMeta& rec = records[chosen[end]];
        in_wave += 24ull * rec.vertex_count + 4ull * rec.index_count;
        ++end;
      }
      const std::size_t chunks = (end - next + kChunk - 1) / kChunk;
      std::vector<std::size_t> first_bad(chunks, kNone);
      processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
        const std::size_t stop = std::min(end, next + (c + 1) * kChunk);
        for (std::size_t n = next + c * kChunk; n < stop; ++n) {
          if (!bake_one(chosen[n])) {
            first_bad[c] = chosen[n];
            return;
          }
        }
      });
      for (const std::size_t r : first_bad) {
        if (r != kNone) {
          return std::unexpected(internal(fmt::format("GLB single pass: kept shape for #{} does not match its plan",
                                                      records[r].express_id)));
        }
      }
      for (; released < by_last_use.size() && last_use[by_last_use[released]] < end; ++released) {
        kept.release(by_last_use[released]);
      }
      next = end;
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
