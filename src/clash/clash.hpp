#pragma once
// The clash commands: element geometry gathered from a model's complete geometry cache entry or a
// fresh meshing run, clash sessions kept by number, rules run in them, and the flat binary replies
// ("PLCA", "BLCA", "RLCA", "GLCA").

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvo/clash/clash.hpp"
#include "korvo/core/id_hash.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/ipc.hpp"

namespace ostrel::clash {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kPrepareMagic = 0x41434C50;    // "PLCA"
inline constexpr std::uint32_t kBoundsMagic = 0x41434C42;     // "BLCA"
inline constexpr std::uint32_t kTrianglesMagic = 0x41434C47;  // "GLCA"
inline constexpr std::uint32_t kRuleMagic = 0x41434C52;       // "RLCA"
inline constexpr std::uint32_t kReplyVersion = 2;

// One model of a request.
struct ClashModelInput {
  std::string path;
  std::array<double, 3> origin_shift{0.0, 0.0, 0.0};
  std::optional<std::vector<std::uint32_t>> include;
};

// An element being gathered: its triangles (vertex numbers local to it) and box, in 32-bit floats.
struct ElementGeom {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  std::array<float, 3> min{kFloatMax, kFloatMax, kFloatMax};
  std::array<float, 3> max{-kFloatMax, -kFloatMax, -kFloatMax};

  static constexpr float kFloatMax = 3.40282347e+38F;
  // Appends the whole vertices of `positions` minus `shift` and the indices offset by the
  // element's earlier vertex count.
  void push_mesh(std::span<const float> positions, std::span<const std::uint32_t> indices,
                 const std::array<float, 3>& shift);
};

struct ElementBounds {
  std::array<float, 3> min{ElementGeom::kFloatMax, ElementGeom::kFloatMax, ElementGeom::kFloatMax};
  std::array<float, 3> max{-ElementGeom::kFloatMax, -ElementGeom::kFloatMax, -ElementGeom::kFloatMax};
  bool nonempty = false;
};

using ElementKey = std::pair<std::uint32_t, std::uint32_t>;  // model index, express id

// Elements by key in first-seen order. Express ids come from files, so the map's hash is seeded.
template <class T>
class KeyedElements {
 public:
  T& entry(std::uint32_t model, std::uint32_t express_id) { return elements[slot(model, express_id)]; }
  // The element's place in `elements`, added at the end when new.
  std::size_t slot(std::uint32_t model, std::uint32_t express_id) {
    const std::uint64_t key = (std::uint64_t{model} << 32) | express_id;
    auto [it, inserted] = index_.try_emplace(key, elements.size());
    if (inserted) {
      keys.emplace_back(model, express_id);
      elements.emplace_back();
    }
    return it->second;
  }

  std::vector<ElementKey> keys;
  std::vector<T> elements;

 private:
  struct Hash {
    std::uint64_t seed = korvo::core::id_map_seed();
    std::size_t operator()(std::uint64_t k) const noexcept {
      return static_cast<std::size_t>(korvo::core::seeded_id_hash(static_cast<std::uint32_t>(k), seed) ^
                                      korvo::core::seeded_id_hash(static_cast<std::uint32_t>(k >> 32), ~seed));
    }
  };
  std::unordered_map<std::uint64_t, std::size_t, Hash> index_;
};

using Accumulator = KeyedElements<ElementGeom>;
using BoundsAccumulator = KeyedElements<ElementBounds>;
using IncludeSet = korvo::core::IdHashSet;

// Gathering. `include` null: every element; an empty set: none.
// True when the model's complete cache entry served it (a damaged shard skipped), false when it
// must be re-meshed (no entry, or a shard file that cannot be read: then nothing was taken).
[[nodiscard]] bool ingest_from_cache(AppHandle& app, const ClashModelInput& model, std::uint32_t model_index,
                                     const IncludeSet* include, Accumulator& acc);
[[nodiscard]] std::optional<std::string> ingest_by_remesh(AppHandle& app, const ClashModelInput& model,
                                                          std::uint32_t model_index, const IncludeSet* include,
                                                          Accumulator& acc);
[[nodiscard]] bool bounds_from_cache(AppHandle& app, const ClashModelInput& model, std::uint32_t model_index,
                                     const IncludeSet* include, BoundsAccumulator& acc);
[[nodiscard]] std::optional<std::string> bounds_by_remesh(AppHandle& app, const ClashModelInput& model,
                                                          std::uint32_t model_index, const IncludeSet* include,
                                                          BoundsAccumulator& acc);

// The meshes of one shard's bytes that pass the checks, in record order; false when the shard
// itself fails them (too short, wrong magic or version, pools past its end).
struct ShardMesh {
  std::uint32_t express_id;
  std::span<const float> positions;
  std::span<const std::uint32_t> indices;
};
bool for_each_shard_mesh(std::span<const std::uint8_t> shard, const std::function<void(const ShardMesh&)>& fn);

// The session table.
struct SessionSlot {
  std::mutex lock;
  korvo::clash::session::ClashSession session;
};
struct SessionTable {
  std::mutex lock;
  std::map<std::uint32_t, std::shared_ptr<SessionSlot>> map;
};
[[nodiscard]] SessionTable& sessions();
[[nodiscard]] std::uint32_t next_session_id();

// The operations behind the five commands.
struct PrepareStats {
  std::uint32_t session = 0;
  std::size_t models = 0;
  std::size_t remeshed = 0;
  std::size_t elements = 0;
  std::size_t dropped_empty = 0;
  std::uint64_t tris = 0;
  double ms = 0.0;
};
[[nodiscard]] std::expected<Bytes, std::string> native_clash_prepare(AppHandle& app,
                                                                     const std::vector<ClashModelInput>& models,
                                                                     PrepareStats* stats = nullptr);
[[nodiscard]] std::expected<Bytes, std::string> native_clash_bounds(AppHandle& app,
                                                                    const std::vector<ClashModelInput>& models);
[[nodiscard]] std::expected<Bytes, std::string> native_clash_run_rule(
    std::uint32_t session_id, const std::vector<std::uint32_t>& group_a, const std::vector<std::uint32_t>& group_b,
    std::uint8_t mode, double tolerance, double clearance, bool report_touch,
    korvo::clash::session::RuleStats* stats = nullptr);
void native_clash_release(std::uint32_t session_id);
[[nodiscard]] std::expected<Bytes, std::string> native_clash_element_triangles(AppHandle& app,
                                                                              const ClashModelInput& model);
// The memory a session holds (none when it is unknown).
[[nodiscard]] std::optional<std::size_t> session_bytes(std::uint32_t session_id);

// The dispatcher's handlers.
Reply cmd_native_clash_prepare(Call& call);
Reply cmd_native_clash_bounds(Call& call);
Reply cmd_native_clash_run_rule(Call& call);
Reply cmd_native_clash_release(Call& call);
Reply cmd_native_clash_element_triangles(Call& call);

}  // namespace ostrel::clash

namespace ostrel::detail {

// An object {"path", "originShift", "include"} (repeated keys refused, unknown keys ignored) or an
// array [path, originShift, include] of one to three entries.
template <>
struct ArgType<clash::ClashModelInput> {
  static std::expected<clash::ClashModelInput, std::string> from(const ArgValue& place);
};

}  // namespace ostrel::detail
