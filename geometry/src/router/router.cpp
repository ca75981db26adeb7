// GeometryRouter: construction, settings, the processor registry and the single-item helpers.
#include "korvo/geometry/router/router.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "router/finished_mesh.hpp"
#include "router/processor.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace {

// One schema shared by the routers of the process. Routers keep its address, so it has to be a
// static object and not a member or a temporary.
const core::IfcSchema& process_schema() {
  static const core::IfcSchema schema;
  return schema;
}

}  // namespace

// The schema pointer must be set before anything else runs, since schema() and processor()
// dereference it without a check.
GeometryRouter::GeometryRouter() : state_(std::make_unique<router::RouterState>()) {
  state_->schema = &process_schema();
}

// The scale passes through set_unit_scale, so an unusable value yields a router with scale 1.0 and
// the refused flag set, not a failure the caller sees here.
GeometryRouter GeometryRouter::with_scale(double scale) {
  GeometryRouter router;
  router.set_unit_scale(scale);
  router.set_rtc_offset({0.0, 0.0, 0.0});
  router.set_tessellation_quality(TessellationQuality::kDefaultLevel);
  router.write_local_frame_mode(kLocalFrameUnset);
  router.set_skip_small_cuts(false);
  router.set_instancing_batch_local(false);
  return router;
}

GeometryRouter::GeometryRouter(GeometryRouter&&) noexcept = default;
GeometryRouter& GeometryRouter::operator=(GeometryRouter&&) noexcept = default;
GeometryRouter::~GeometryRouter() = default;

// Signals the change to the same owner that try_execution_lease asks for a lease.
void GeometryRouter::bump_epoch() { state_->owner.changed(); }

bool GeometryRouter::set_unit_scale(double scale) {
  bump_epoch();
  // The two comparisons turn away zero, negative numbers, infinity and NaN, for which the first
  // comparison is false. A millimetre file's 0.001 passes.
  if (scale > 0.0 && scale <= std::numeric_limits<double>::max()) {
    state_->unit_scale = scale;
    return true;
  }
  // Scale 1.0 keeps later arithmetic defined, while the flag records that the unit is not known. A
  // later valid scale does not clear the flag, and alignment_mesh gives no mesh while it is set.
  state_->unit_scale = 1.0;
  state_->length_unit_refused = true;
  return false;
}

void GeometryRouter::refuse_length_unit() {
  bump_epoch();
  state_->length_unit_refused = true;
}

void GeometryRouter::set_rtc_offset(const Vec3d& offset) {
  bump_epoch();
  state_->rtc_offset = offset;
}

void GeometryRouter::set_tessellation_quality(std::uint8_t level) {
  // Setting the current level again keeps the epoch and the caches.
  if (level == state_->quality) return;
  bump_epoch();
  state_->quality = level;
  // Cached mapped geometry belongs to the old quality level and must not be reused at the new one.
  // The two counted sets go with it, so a source or opening met again is not taken as already
  // counted.
  state_->local_mapped_cache.clear();
  state_->unsupported.counted_mapped_sources.clear();
  state_->unsupported.counted_openings.clear();
}

void GeometryRouter::set_skip_small_cuts(bool on) {
  if (on == state_->skip_small_cuts) return;
  state_->skip_small_cuts = on;
  // Must come before the registrations below: the processors about to be replaced hold their own
  // failure records, which would go away with them.
  drain_processor_failures();
  // The flag is fixed at construction, so a change means new processors instead of an update of
  // the old ones. The epoch is bumped inside register_with_origin.
  register_with_origin(std::make_unique<processors::BooleanClippingProcessor>(on), 1);
  register_with_origin(std::make_unique<processors::CsgSolidProcessor>(on), 1);
}

void GeometryRouter::set_instancing_batch_local(bool on) {
  bump_epoch();
  state_->instancing_batch_local = on;
}

void GeometryRouter::set_material_layer_index(std::shared_ptr<const material_layer_index::MaterialLayerIndex> index) {
  state_->material_layer_index = std::move(index);
}

void GeometryRouter::enable_output_instancing(std::shared_ptr<const OutputInstancingMap> map) {
  state_->output_instancing = std::move(map);
}

void GeometryRouter::enable_indexed_colour_split_guard(std::shared_ptr<const IdSet> guard) {
  state_->indexed_colour_split_guard = std::move(guard);
}

void GeometryRouter::write_local_frame_mode(std::uint8_t mode) noexcept { state_->local_frame_mode = mode; }
void GeometryRouter::write_indexed_colour_flag(bool on) noexcept { state_->indexed_colour_flag = on; }

std::optional<core::ExecutionLease> GeometryRouter::try_execution_lease() const {
  auto lease = state_->owner.try_lease();
  // A refused lease is reduced to an empty optional; the caller learns only that there is none.
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

double GeometryRouter::unit_scale() const noexcept { return state_->unit_scale; }
bool GeometryRouter::length_unit_refused() const noexcept { return state_->length_unit_refused; }
const Vec3d& GeometryRouter::rtc_offset() const noexcept { return state_->rtc_offset; }
TessellationQuality GeometryRouter::quality() const noexcept { return TessellationQuality(state_->quality); }
std::uint8_t GeometryRouter::local_frame_mode() const noexcept { return state_->local_frame_mode; }
bool GeometryRouter::skip_small_cuts() const noexcept { return state_->skip_small_cuts; }
bool GeometryRouter::instancing_batch_local() const noexcept { return state_->instancing_batch_local; }
bool GeometryRouter::indexed_colour_flag() const noexcept { return state_->indexed_colour_flag; }
const std::shared_ptr<const material_layer_index::MaterialLayerIndex>& GeometryRouter::material_layer_index()
    const noexcept {
  return state_->material_layer_index;
}
const std::shared_ptr<const OutputInstancingMap>& GeometryRouter::output_instancing() const noexcept {
  return state_->output_instancing;
}
const std::shared_ptr<const IdSet>& GeometryRouter::indexed_colour_split_guard() const noexcept {
  return state_->indexed_colour_split_guard;
}
const core::ExecutionOwner& GeometryRouter::execution_owner() const noexcept { return state_->owner; }
const core::IfcSchema& GeometryRouter::schema() const noexcept { return *state_->schema; }

ProcessorRegistry& GeometryRouter::registry() noexcept { return state_->registry; }

std::shared_ptr<GeometryProcessor> GeometryRouter::processor(const core::IfcType& type) {
  const ProcessorHandle* handle = state_->registry.get(type, *state_->schema);
  // Returns a copy of the handle, so the processor outlives a registration that replaces it during
  // the caller's work. A null result means the type has no processor.
  return handle ? *handle : nullptr;
}

void GeometryRouter::register_with_origin(std::unique_ptr<GeometryProcessor> processor, std::uint8_t mark) {
  // The registry expects the epoch to be bumped before its entries change.
  bump_epoch();
  state_->registry.register_processor(ProcessorHandle(std::move(processor)), mark);
}

std::optional<Mesh> GeometryRouter::alignment_mesh(const core::DecodedEntity& alignment,
                                                   core::EntityDecoder& decoder) {
  // With a refused unit the stored scale of 1.0 is only a fallback, so a mesh scaled by it would
  // have an unknown size.
  if (state_->length_unit_refused) return std::nullopt;
  const auto handle = processor(core::IfcType::IfcAlignment);
  if (!handle) return std::nullopt;
  auto mesh = handle->process(alignment, decoder, *state_->schema, quality());
  if (!mesh || mesh->positions.empty()) return std::nullopt;
  // No frame origin is passed, so the mesh gets its scale and the finiteness check but no local
  // bounds.
  if (!router::processing::finish_item_mesh_checked(*mesh, std::nullopt, state_->unit_scale)) return std::nullopt;
  return std::move(*mesh);
}

namespace router::processing {

void finish_item_mesh(Mesh& mesh, const std::optional<Vec3d>& object_frame_origin, double unit_scale) {
  // Runs before the scaling and bounds steps, so those see the mesh in its validated form.
  mesh.validate_indices();
  if (unit_scale != 1.0) {
    // Multiplies in double and narrows once, so the factor is not rounded to float first: 1500 at
    // scale 0.001 becomes 1.5.
    for (float& v : mesh.positions) v = static_cast<float>(static_cast<double>(v) * unit_scale);
  }
  // Must follow the scaling, because the origin is added to positions already in scaled units.
  if (object_frame_origin) publish_object_frame_bounds(mesh, *object_frame_origin);
}

Result<void> finish_item_mesh_checked(Mesh& mesh, const std::optional<Vec3d>& object_frame_origin, double unit_scale) {
  finish_item_mesh(mesh, object_frame_origin, unit_scale);
  // Checked after scaling because scaling itself can leave the float range: 3e38 times 1000 does
  // not fit. On an error the mesh has already been changed, so the caller must discard it.
  if (!std::all_of(mesh.positions.begin(), mesh.positions.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(Error::geometry("coordinates exceed mesh storage range"));
  }
  return {};
}

void publish_object_frame_bounds(Mesh& mesh, const Vec3d& origin) {
  if (mesh.positions.empty()) return;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::array<float, 3> lo{kInf, kInf, kInf};
  std::array<float, 3> hi{-kInf, -kInf, -kInf};
  // Ignores a trailing incomplete vertex: 10 floats give 9 to read.
  const std::size_t whole = mesh.positions.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; ++i) {
    const float v = mesh.positions[i];
    const std::size_t a = i % 3;
    // A NaN fails both comparisons and so leaves the bounds as they were.
    if (v < lo[a]) lo[a] = v;
    if (v > hi[a]) hi[a] = v;
  }
  std::array<float, 6> bounds{};
  for (std::size_t a = 0; a < 3; ++a) {
    // The origin is added in double, since a large origin would swallow small extents in float
    // arithmetic.
    const double low = static_cast<double>(lo[a]) + origin[a];
    const double high = static_cast<double>(hi[a]) + origin[a];
    // Rounds the low side down and the high side up, so the float box still encloses the double
    // one.
    float l = round_down_f32(low);
    float h = round_up_f32(high);
    // An axis with a real extent must not collapse to zero width in float. The high side then
    // moves to the next float above the low side, unless that is infinite or NaN.
    if (high > low && !(l < h)) {
      const float next = std::nextafter(l, kInf);
      if (!std::isinf(next) && !std::isnan(next)) h = next;
    }
    bounds[a] = l;
    bounds[a + 3] = h;
  }
  mesh.local_bounds = bounds;
}

}  // namespace router::processing

}  // namespace korvo::geometry
