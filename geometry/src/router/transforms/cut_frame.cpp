// Cut frames: the site placement frame in which a far site's hosts and openings are cut.
#include <cmath>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace router {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Elements 12 to 14 are the translation column. The linear part is left alone because it has no
// length unit.
void scale_translation(Matrix4& m, double scale) noexcept {
  if (scale == 1.0) return;
  m.m[12] *= scale;
  m.m[13] *= scale;
  m.m[14] *= scale;
}

bool all_finite(const Matrix4& m) noexcept {
  for (const double v : m.m) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The decoded ObjectPlacement (attribute 5) of a product: none for a missing or null attribute.
std::expected<std::optional<core::DecodedEntity>, core::Error> object_placement(const core::DecodedEntity& product,
                                                                               core::EntityDecoder& decoder) {
  if (product.size() <= 5) return std::optional<core::DecodedEntity>{};
  return decoder.resolve_optional(product, 5);
}

// A true result also means that the frame has just been set to none, so the caller no longer has a
// cut frame to work in. An unframed state or an empty list gives false and changes nothing.
template <class Meshes, class Get>
bool outgrown(CutFrame& frame, const Meshes& meshes, Get get) {
  if (!frame.framed() || meshes.empty()) return false;
  for (const auto& entry : meshes) {
    const Mesh& mesh = get(entry);
    // Rounds down to whole vertices, so 11 floats are read as 9 and a trailing partial vertex is
    // ignored.
    const std::size_t whole = mesh.positions.size() / 3 * 3;
    if (whole == 0) continue;
    constexpr float kFInf = std::numeric_limits<float>::infinity();
    std::array<float, 3> lo{kFInf, kFInf, kFInf};
    std::array<float, 3> hi{-kFInf, -kFInf, -kFInf};
    for (std::size_t i = 0; i < whole; ++i) {
      const float v = mesh.positions[i];
      // NaN fails both comparisons and leaves the bounds as they are. An axis with nothing but NaN
      // keeps its infinite bounds and so counts as outgrown below.
      if (v < lo[i % 3]) lo[i % 3] = v;
      if (v > hi[i % 3]) hi[i % 3] = v;
    }
    for (std::size_t a = 0; a < 3; ++a) {
      // The mesh origin is added in double, after the float extremes are found. With an origin of
      // 990 and values from -5 to 20 the range is 985 to 1010, which outgrows the frame; exactly
      // 1000 does not.
      const double low = static_cast<double>(lo[a]) + mesh.origin[a];
      const double high = static_cast<double>(hi[a]) + mesh.origin[a];
      if (std::fabs(low) > 1000.0 || std::fabs(high) > 1000.0) {
        frame.set_none();
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void CutFrame::choose(const core::DecodedEntity& product, bool allowed, GeometryRouter& router,
                      core::EntityDecoder& decoder) {
  // The choice is made once: a later call keeps the first decision, whether framed or none.
  if (!undecided()) return;
  // Deciding on none first means that each early return below leaves a settled state, and only the
  // last step replaces it.
  set_none();
  if (!allowed || router.current_cut_frame()) return;
  auto placement = object_placement(product, decoder);
  if (!placement || !*placement) return;
  auto links = chain::chain(**placement, decoder);
  if (!links || links->empty()) return;
  // The last link of the chain is the placement's root, and only a local placement can serve as
  // the frame.
  const chain::Link root_link = links->back();
  if (root_link.kind != FrameKind::Local) return;
  auto root = decoder.decode_by_id(root_link.id);
  if (!root) return;
  auto world = chain::resolve_chain(*root, decoder);
  if (!world) return;
  Matrix4 r = *world;
  scale_translation(r, router.unit_scale());
  // An identity root would give a frame equal to the world, and a non-finite or singular one
  // cannot be mapped back, so neither is used.
  if (r == Matrix4::identity() || !all_finite(r)) return;
  if (!r.inverse()) return;
  if (!decoder.is_site_placement(root_link.id)) return;
  auto relative = chain::resolve_chain_relative(**placement, *root, decoder);
  if (!relative) return;
  Matrix4 q = *relative;
  scale_translation(q, router.unit_scale());
  Framed framed;
  // A relative placement without a finite inverse still gives a frame, just without the map;
  // baking then sets neither local bounds nor a world transform.
  if (auto inverse = q.inverse(); inverse && all_finite(*inverse)) framed.object_frame_map = *inverse;
  framed.frame_to_world = r;
  // The relative placement applies first and the root second: a product 3 from a root at 500000
  // along x, neither rotated, lands at 500003.
  framed.product_world_placement = r * q;
  framed.world_offset = router.rtc_offset();
  framed.root_placement_id = root_link.id;
  set_framed(std::move(framed));
}

bool CutFrame::outgrown_by(std::span<const Mesh> meshes) {
  return outgrown(*this, meshes, [](const Mesh& m) -> const Mesh& { return m; });
}

bool CutFrame::outgrown_by(std::span<const Mesh* const> meshes) {
  return outgrown(*this, meshes, [](const Mesh* m) -> const Mesh& { return *m; });
}

CutFrameScope::CutFrameScope(GeometryRouter& router, const CutFrame::Framed& frame)
    : router_(&router), previous_(router.state().current_cut_frame) {
  RouterState& state = router.state();
  // Cached placements are relative to one root but keyed by placement id alone, so they must go
  // when the root changes. Entering the same root again keeps them.
  if (!(state.current_cut_frame && *state.current_cut_frame == frame.root_placement_id)) {
    state.frame_placement_cache.clear();
  }
  state.current_cut_frame = frame.root_placement_id;
}

// Puts back the frame found on entry, so scopes must end in the reverse order of their start, and
// the router must outlive them.
CutFrameScope::~CutFrameScope() {
  RouterState& state = router_->state();
  if (state.current_cut_frame != previous_) state.frame_placement_cache.clear();
  state.current_cut_frame = previous_;
}

std::array<double, 6> cut_frame::bounds_in(const Mesh& mesh, const Matrix4& matrix) {
  // Starts as an inverted box, so a mesh without a whole vertex returns infinite minima and
  // negative infinite maxima. Callers check for empty meshes first if they need a real box.
  std::array<double, 6> b{kInf, kInf, kInf, -kInf, -kInf, -kInf};
  const std::size_t whole = mesh.positions.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const Vec3d p{static_cast<double>(mesh.positions[i]) + mesh.origin[0],
                  static_cast<double>(mesh.positions[i + 1]) + mesh.origin[1],
                  static_cast<double>(mesh.positions[i + 2]) + mesh.origin[2]};
    const Vec3d q = transform_projective(matrix, p);
    for (std::size_t a = 0; a < 3; ++a) {
      if (q[a] < b[a]) b[a] = q[a];
      if (q[a] > b[a + 3]) b[a + 3] = q[a];
    }
  }
  return b;
}

}  // namespace router

std::optional<std::uint32_t> GeometryRouter::current_cut_frame() const noexcept { return state_->current_cut_frame; }

// The result is in file units; callers apply the unit scale. Without a current cut frame the
// placement is resolved in the world and this cache is not touched.
std::expected<std::optional<Matrix4>, PlacementError> GeometryRouter::placement_in_frame(
    const core::DecodedEntity& product, core::EntityDecoder& decoder) {
  if (!state_->current_cut_frame) return chain::resolve_object_placement(product, decoder);
  const std::uint32_t root_id = *state_->current_cut_frame;
  auto placement = router::object_placement(product, decoder);
  if (!placement) return std::unexpected(PlacementError(placement.error()));
  // Key 0 stands for products without a placement, which all share one answer within a frame.
  const std::uint32_t key = *placement ? (*placement)->id : 0;
  if (const auto it = state_->frame_placement_cache.find(key); it != state_->frame_placement_cache.end()) {
    return it->second;
  }
  auto root = decoder.decode_by_id(root_id);
  if (!root) return std::unexpected(PlacementError(root.error()));
  // A product without a placement sits at the world origin, so seen from the frame it is placed by
  // the inverse of the root: a root moved by 100 along x gives -100. Failures are returned without
  // being cached.
  if (!*placement) {
    auto world = chain::resolve_chain(*root, decoder);
    if (!world) return std::unexpected(world.error());
    auto inverse = world->inverse();
    if (!inverse) return std::unexpected(PlacementError::Invalid{root_id, "placement frame is not invertible"});
    state_->frame_placement_cache.emplace(0, *inverse);
    return *inverse;
  }
  auto relative = chain::resolve_chain_relative(**placement, *root, decoder);
  if (!relative) return std::unexpected(relative.error());
  state_->frame_placement_cache.emplace(key, *relative);
  return *relative;
}

void GeometryRouter::bake_root_frame_cut(Mesh& mesh, const router::CutFrame& frame) {
  const router::CutFrame::Framed* framed = frame.framed();
  std::optional<std::array<float, 6>> bounds;
  if (framed && framed->object_frame_map && !mesh.positions.empty()) {
    // The bounds must be taken before the mesh is transformed below, while its positions are still
    // in the cut frame. Minima round down and maxima round up, so the float box still encloses the
    // double one.
    const auto b = router::cut_frame::bounds_in(mesh, *framed->object_frame_map);
    bounds = std::array<float, 6>{router::round_down_f32(b[0]), router::round_down_f32(b[1]),
                                  router::round_down_f32(b[2]), router::round_up_f32(b[3]),
                                  router::round_up_f32(b[4]),   router::round_up_f32(b[5])};
  }
  const Matrix4 placement = framed ? framed->frame_to_world : Matrix4::identity();
  const router::WorldFrame world = world_frame();
  const bool local = use_local_frame(mesh, placement);
  world.transform_mesh_world_framed(mesh, placement, local);
  mesh.local_bounds = bounds;
  if (framed && framed->object_frame_map) {
    RowMajorMatrix4 r{};
    for (std::size_t row = 0; row < 4; ++row)
      for (std::size_t col = 0; col < 4; ++col) r[4 * row + col] = framed->product_world_placement(row, col);
    mesh.world_transform = r;
  } else {
    // Clears a transform left from earlier, which would not describe this placement.
    mesh.world_transform.reset();
  }
}

}  // namespace korvo::geometry
