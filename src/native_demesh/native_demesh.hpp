#pragma once
// Element de-meshing: chosen elements meshed alone by the pipeline and simplified into replacement
// meshes at levels 1 to 5, answered in each element's own placement frame and kept in a
// process-wide render cache. The edit log's wanted levels ("demeshed") are filled into that cache
// by one background worker.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/processing/process.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/ipc.hpp"
#include "panel_state/model_record.hpp"

namespace ostrel::native_demesh {

using korvo::processing::MeshData;
using panel_state::ModelRecord;

struct Simplified {
  MeshData mesh;  // for rendering
  std::array<float, 4> color{};
  std::vector<double> positions;  // element placement frame, file length unit
  std::vector<std::uint32_t> indices;
  std::uint32_t id = 0;
  std::uint32_t tris_before = 0;
  std::uint32_t tris_after = 0;
  std::uint8_t level = 0;
};

struct Pass {
  std::vector<Simplified> simplified;
  std::vector<std::pair<std::uint32_t, std::string>> skipped;
};

// The model record that owns a global id (the first whose offset < id <= offset + maxExpressId).
[[nodiscard]] const ModelRecord* owner(const std::vector<ModelRecord>& models, std::int64_t id);

// Simplifies the local ids (duplicates allowed) of the model given by its bytes.
[[nodiscard]] std::expected<Pass, std::string> simplify(std::string_view bytes, std::span<const std::uint32_t> ids,
                                                        std::uint8_t level, std::uint8_t quality);

// The `native_demesh` command's work: one object per model that owns some of the ids.
[[nodiscard]] std::expected<json, std::string> native_demesh(AppHandle& app, std::span<const std::int64_t> ids,
                                                            std::uint8_t level);

using DesiredKey = std::pair<std::string, std::uint8_t>;  // (path, level)
using DesiredMap = std::map<DesiredKey, std::vector<std::uint32_t>>;

// The rows' (path, id, level) not in the render cache yet, grouped by (path, level).
[[nodiscard]] DesiredMap push_desired(const std::vector<ModelRecord>& models,
                                      std::span<const std::pair<std::int64_t, std::uint8_t>> rows);

// Records the rows of "demeshed" and queues what the render cache lacks for the refill worker.
void reconcile(const std::vector<ModelRecord>& models, const json& demeshed);

// ---- inspection (tests)

[[nodiscard]] bool render_cached(const std::string& path, std::uint32_t id, std::uint8_t level);
[[nodiscard]] std::vector<std::pair<std::int64_t, std::uint8_t>> last_rows();
// Blocks until the refill worker has nothing queued and is not working.
void wait_refill_idle();
// Pipeline runs the refill worker has started so far.
[[nodiscard]] std::uint64_t refill_runs();

Reply cmd_native_demesh(Call& call);

}  // namespace ostrel::native_demesh
