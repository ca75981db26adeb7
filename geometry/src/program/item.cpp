// The item control: one representation item through its processor, a construction plan or the
// boolean operand machine, one protocol step at a time.
#include <cmath>

#include <fmt/format.h>

#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/router/shared_items.hpp"
#include "mesh/fresh_arrays.hpp"
#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "processors/structural_face.hpp"
#include "program/constructor.hpp"
#include "program/item_support.hpp"
#include "router/finished_mesh.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::program {

namespace {

using diagnostics::ConstructionReports;

// Also the error for every item outside member faces when the router has refused the length unit,
// since no processor is looked up then.
Error unsupported_type(const core::DecodedEntity& item) {
  return Error::geometry(fmt::format("Unsupported representation type: {}", item.ifc_type.name()));
}

// What one source step gives.
struct Lowered {
  struct MeshOut {
    Mesh mesh;
    std::optional<Vec3d> object_frame;  // the origin of the frame the mesh was made in
  };
  struct Plan {
    // The plan can itself be an error, which is checked when the Planned step is built, apart from
    // the Error alternative below.
    Result<OwnedConstructor> plan;
  };
  struct Fallback {
    std::uint8_t source = ItemStep::kDirect;
    Vec3d origin{0.0, 0.0, 0.0};
  };
  std::variant<MeshOut, Error, Plan, Fallback> value;
};

double max_abs(const Vec3d& v) { return std::max({std::abs(v[0]), std::abs(v[1]), std::abs(v[2])}); }

// An error ends the item, while an empty optional means the processor offers no plan. That second
// case falls back to kDirect, where the item is meshed by process or by the boolean machine.
Lowered lower_without_frame(GeometryProcessor& processor, const core::DecodedEntity& item,
                            core::EntityDecoder& decoder, TessellationQuality quality) {
  auto lowered = processor.lower_owned(item, decoder, quality, std::nullopt);
  if (!lowered) return Lowered{std::move(lowered.error())};
  if (!*lowered) return Lowered{Lowered::Fallback{ItemStep::kDirect, {}}};
  return Lowered{Lowered::Plan{std::move(**lowered)}};
}

// Whether a far item is lowered in its own frame: the first vertex (metres) far out, and nearer to
// the frame origin than to the world origin.
bool far_from_world(const std::optional<Vec3d>& vertex, const Vec3d& frame_origin) {
  // A value of exactly 1000 is not far. The negated comparison also returns false when max_abs
  // gives NaN.
  if (!vertex || !(max_abs(*vertex) > 1000.0)) return false;
  const Vec3d diff{(*vertex)[0] - frame_origin[0], (*vertex)[1] - frame_origin[1], (*vertex)[2] - frame_origin[2]};
  // With the vertex at (5000, 0, 0) and the frame at (4990, 0, 0), 5000 is greater than 10 and the
  // result is true. With the frame at the world origin, 5000 is not greater than 5000 and the
  // result is false.
  return max_abs(*vertex) > max_abs(diff);
}

bool has_offset(const Vec3d& offset) { return offset[0] != 0.0 || offset[1] != 0.0 || offset[2] != 0.0; }

// What the automatic source read while choosing the item's frame (kept with a shared mesh).
struct FrameChoice {
  std::optional<Vec3d> first_vertex;
  // Tells a vertex that was looked for and not found from one that was not looked for. Under a
  // world offset, shared_hit accepts only entries where this is true.
  bool first_vertex_read = false;
  // Bars the mesh from being shared, since its plan was lowered for this one frame origin.
  bool framed = false;  // lowered in a frame of its own
};

// Makes a single attempt and names the next source if there is no plan. An unframed attempt falls
// back to kDirect; a framed one passes through kFramed and kLowering first. Each fallback becomes
// a new Ready step, so every attempt is a protocol step of its own.
Lowered execute_source(GeometryProcessor& processor, const ItemStep::Ready& ready, const core::DecodedEntity& item,
                       const Vec3d& frame_origin, GeometryRouter& router, core::EntityDecoder& decoder,
                       FrameChoice& choice) {
  const TessellationQuality quality = router.quality();
  switch (ready.source) {
    case ItemStep::kAutomatic: {
      const Vec3d offset = router.world_frame().offset;
      // Without a world offset the vertex is not read and the item is lowered plainly, however far
      // out it lies.
      if (has_offset(offset)) {
        const auto vertex = item_support::first_vertex_meters(router, item, decoder);
        choice.first_vertex = vertex;
        choice.first_vertex_read = true;
        if (far_from_world(vertex, frame_origin)) {
          choice.framed = true;
          const double scale = router.unit_scale();
          // The distance test works in metres, but lower_owned gets the origin in the item's own
          // length unit. With a scale of 0.001, an origin of 5 becomes 5000.
          const Vec3d local{frame_origin[0] / scale, frame_origin[1] / scale, frame_origin[2] / scale};
          auto lowered = processor.lower_owned(item, decoder, quality, Vector3{local[0], local[1], local[2]});
          if (!lowered) return Lowered{std::move(lowered.error())};
          // No plan in a frame does not rule out a plan without one, so this leads to a plain
          // lowering before direct meshing.
          if (!*lowered) return Lowered{Lowered::Fallback{ItemStep::kFramed, frame_origin}};
          return Lowered{Lowered::Plan{std::move(**lowered)}};
        }
      }
      return lower_without_frame(processor, item, decoder, quality);
    }
    case ItemStep::kFramed:
      // No processor meshes an item in a relative-to-centre frame of its own: lower it plainly.
      return Lowered{Lowered::Fallback{ItemStep::kLowering, {}}};
    case ItemStep::kLowering:
      return lower_without_frame(processor, item, decoder, quality);
    default: {
      // Direct meshing skips the plan stage and needs the decoder for the whole computation.
      // Boolean processors are diverted to their machine before a kDirect fallback gets this far.
      auto mesh = processor.process(item, decoder, router.schema(), quality);
      if (!mesh) return Lowered{std::move(mesh.error())};
      return Lowered{Lowered::MeshOut{std::move(*mesh), std::nullopt}};
    }
  }
}

ItemStep done(Result<Mesh> result, ConstructionReports reports) {
  return ItemStep{ItemStep::Done{std::move(result), std::move(reports), nullptr}};
}

// The item kinds whose finished mesh depends on nothing but the item's records and the router's unit
// scale and quality: the face sets that mapped representations repeat.
bool shareable_kind(const core::IfcType& type) noexcept {
  using K = core::IfcType::Kind;
  const K kind = type.kind();
  return kind == K::IfcPolygonalFaceSet || kind == K::IfcTriangulatedFaceSet;
}

// The shared mesh of the item when one fits the router and the frame the item would be lowered in;
// none when the item must be meshed here. The hit is the mesh's fields without its arrays, which
// the entry's arrays stand for until the occurrence copies them or is placed from them.
std::optional<std::pair<Mesh, std::shared_ptr<const SharedArrays>>> shared_hit(const router::SharedItemMeshes& store,
                                                                             const core::DecodedEntity& item,
                                                                             const Vec3d& frame_origin,
                                                                             GeometryRouter& router) {
  const auto entry = store.find(item.id);
  // The store is searched by item id alone, so an entry made under another unit scale or quality
  // has to be turned away here.
  if (!entry || entry->unit_scale != router.unit_scale() || entry->quality != router.quality().level()) {
    return std::nullopt;
  }
  if (has_offset(router.world_frame().offset)) {
    // The frame choice reads the first vertex: the entry must know it and lead to the plain frame.
    if (!entry->first_vertex_read || far_from_world(entry->first_vertex, frame_origin)) return std::nullopt;
  }
  const Mesh& shared = entry->mesh;
  Mesh fields;
  fields.instance_source = shared.instance_source;
  SharedArrays::adopt_fields(fields, shared);
  // This aliasing pointer refers to the arrays but owns the whole entry, so they stay valid for as
  // long as the occurrence holds it.
  return std::pair{std::move(fields), std::shared_ptr<const SharedArrays>(entry, &entry->arrays)};
}

}  // namespace

// From here on step_ holds a value except between an execute and its accept, and after the result
// has been taken. Both stage and execute rely on that gap to refuse a request.
ItemControl::ItemControl(core::DecodedEntity item, Vec3d frame_origin, bool member_face)
    : step_(ItemStep{ItemStep::Ready{}}), item_(std::move(item)), origin_(frame_origin), member_face_(member_face) {}

StageAnswer ItemControl::stage() const {
  if (!step_) return stage_error(ProgramError::Outstanding);
  return std::visit(
      [](const auto& s) -> StageAnswer {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ItemStep::Ready>) {
          // Only the low bit of the source is reported, so a Ready step gives kind 0 or 1 and
          // stays distinct from the 2 of a Planned step.
          return stage_kind(static_cast<std::uint8_t>(s.source & 1U));
        } else if constexpr (std::is_same_v<T, ItemStep::Planned>) {
          return stage_kind(2);
        } else if constexpr (std::is_same_v<T, ItemStep::Boolean>) {
          // execute finishes the machine in the same step that brings it to Finish, so a stored
          // step already at Finish has no request left to offer.
          if (!s.machine || s.machine->next() == BooleanMachine::Next::Finish) {
            return stage_error(ProgramError::Outstanding);
          }
          return stage_kind(s.machine->request_kind());
        } else {
          return stage_finished();
        }
      },
      step_->value);
}

// Takes the current step out, advances it once and returns the successor, which must come back
// through accept before the next call. Ready leads to Planned, Boolean, another Ready or Done;
// Planned leads to Done; Boolean repeats until Done. Failures of the geometry travel inside Done,
// and only a missing step gives a ProgramError.
std::expected<ItemStep, ProgramError> ItemControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  if (!step_) return std::unexpected(ProgramError::StaleRequest);
  ItemStep step = std::move(*step_);
  step_.reset();

  if (auto* ready = std::get_if<ItemStep::Ready>(&step.value)) {
    // Reports move along from step to step, so Done carries those of all earlier attempts as well.
    ConstructionReports reports = std::move(ready->reports);
    std::shared_ptr<GeometryProcessor> processor;
    // Tested before the length unit, so a member face gets its processor even when the router has
    // refused the unit.
    if (member_face_) {
      // The faces of structural members go through their own processor, never the registry's.
      processor = std::make_shared<processors::StructuralMemberFaceProcessor>();
    } else if (!router.length_unit_refused()) {
      processor = router.processor(item_.ifc_type);
    }
    if (!processor) return done(std::unexpected(unsupported_type(item_)), std::move(reports));
    const auto& store = router.shared_item_meshes();
    // Governs both reading the store and filling it. Member faces are left out because another
    // processor meshes them, and their result would be stored under the same item id. Later
    // sources and items that already have reports are left out too.
    const bool sharing = share_ && store && !member_face_ && ready->source == ItemStep::kAutomatic &&
                         reports.empty() && shareable_kind(item_.ifc_type) && !resource::is_active();
    if (sharing) {
      if (auto hit = shared_hit(*store, item_, origin_, router)) {
        ItemStep shared_step = done(std::move(hit->first), std::move(reports));
        // The mesh in this step lacks its arrays, so the pointer must travel with it. take_result
        // copies the arrays in, while take_shared_result passes the pointer on.
        std::get<ItemStep::Done>(shared_step.value).shared = std::move(hit->second);
        return shared_step;
      }
    }
    FrameChoice choice;
    // Compared again after the plan is evaluated. If the count is 4 here and 5 then, a record was
    // refused on the way and the mesh is not stored.
    const std::size_t refused_before = sharing ? decoder.refused_ids().size() : 0;
    auto [lowered, produced] = diagnostic_capture::capture(
        [&] { return execute_source(*processor, *ready, item_, origin_, router, decoder, choice); });
    reports.merge(produced);
    // Cleared for every source step, so that a note from an earlier attempt cannot be applied to a
    // different plan.
    miss_.reset();
    // Only a plan from the first, unframed attempt qualifies. After a fallback the source is no
    // longer automatic, so sharing stays off for the rest of the item.
    if (sharing && !choice.framed && std::holds_alternative<Lowered::Plan>(lowered.value)) {
      miss_ = SharedMiss{refused_before, choice.first_vertex, choice.first_vertex_read};
    }
    const double scale = router.unit_scale();
    return std::visit(
        [&](auto& outcome) -> ItemStep {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, Lowered::MeshOut>) {
            // The return value is only checked for an error; the mesh passed in is the one that
            // goes on.
            if (auto finished = router::processing::finish_item_mesh_checked(outcome.mesh, outcome.object_frame, scale);
                !finished) {
              return done(std::unexpected(std::move(finished.error())), std::move(reports));
            }
            return done(std::move(outcome.mesh), std::move(reports));
          } else if constexpr (std::is_same_v<T, Error>) {
            return done(std::unexpected(std::move(outcome)), std::move(reports));
          } else if constexpr (std::is_same_v<T, Lowered::Plan>) {
            if (!outcome.plan) return done(std::unexpected(std::move(outcome.plan.error())), std::move(reports));
            // The scale is kept with the plan, so the mesh is finished with the scale in force at
            // lowering even if the router's has changed by then.
            return ItemStep{ItemStep::Planned{Opaque<OwnedConstructor>(new OwnedConstructor(std::move(*outcome.plan))),
                                              std::move(reports), scale}};
          } else {
            if (outcome.source == ItemStep::kDirect) {
              // A boolean is not meshed in one call: its machine takes over and handles one
              // request per step. The number of failure records at this moment is kept as a mark,
              // so that a stop can remove what the run added.
              if (processors::BooleanClippingProcessor* state = item_support::boolean_state(*processor)) {
                return ItemStep{ItemStep::Boolean{std::make_unique<BooleanMachine>(item_, router.quality()),
                                                  std::move(reports), state->failures().records().size()}};
              }
            }
            // Back to Ready with the next source; the reports gathered so far go along.
            return ItemStep{ItemStep::Ready{outcome.source, outcome.origin, std::move(reports)}};
          }
        },
        lowered.value);
  }

  if (auto* planned = std::get_if<ItemStep::Planned>(&step.value)) {
    ConstructionReports reports = std::move(planned->reports);
    auto [mesh, produced] = diagnostic_capture::capture([&] { return execute::construct(*planned->plan); });
    reports.merge(produced);
    if (mesh) {
      if (auto finished = router::processing::finish_item_mesh_checked(*mesh, std::nullopt, planned->unit_scale); !finished) {
        // Replacing the mesh with the error also makes the sharing test below fail, so an
        // unfinished mesh is not stored.
        mesh = std::unexpected(std::move(finished.error()));
      }
    }
    if (miss_) {
      // Kept only when clean: a mesh, no report, no record refused on the way, settings unchanged.
      const auto& store = router.shared_item_meshes();
      if (store && mesh && !mesh->positions.empty() && reports.empty() && planned->unit_scale == router.unit_scale() &&
          decoder.refused_ids().size() == miss_->refused_before) {
        auto entry = std::make_shared<router::SharedItemMeshes::Entry>();
        // A copy, because the original moves into Done below. It is taken after finishing, so a
        // later hit can skip that work.
        entry->mesh = *mesh;
        entry->unit_scale = planned->unit_scale;
        entry->quality = router.quality().level();
        entry->first_vertex = miss_->first_vertex;
        entry->first_vertex_read = miss_->first_vertex_read;
        store->insert(item_.id, std::move(entry));
      }
      miss_.reset();
    }
    return done(std::move(mesh), std::move(reports));
  }

  if (auto* boolean = std::get_if<ItemStep::Boolean>(&step.value)) {
    ConstructionReports reports = std::move(boolean->reports);
    std::shared_ptr<GeometryProcessor> processor;
    if (!router.length_unit_refused()) processor = router.processor(item_.ifc_type);
    // The failure records live in the processor and not in the step, so the processor is looked up
    // again on each boolean step.
    processors::BooleanClippingProcessor* state = processor ? item_support::boolean_state(*processor) : nullptr;
    if (state == nullptr) {
      return done(std::unexpected(Error::geometry("the selected processor no longer records this boolean")),
                  std::move(reports));
    }
    if (auto stop = resource::check_current()) {
      // A stopped boolean leaves no trace of its partial run. With a mark of 3 and two records
      // added since, the list is cut back to 3.
      state->failures().truncate_to(boolean->failure_mark);
      return done(std::unexpected(Error(std::move(*stop))), std::move(reports));
    }
    BooleanMachine& machine = *boolean->machine;
    auto [stepped, produced] = diagnostic_capture::capture([&]() -> Result<std::optional<Mesh>> {
      // One request per call: the numerical kind works from the machine and the processor state
      // alone, while the source kind also needs the decoder.
      auto r = machine.next() == BooleanMachine::Next::Numerical ? machine.numerical(*state)
                                                                 : machine.source(*state, decoder);
      if (!r) return std::unexpected(std::move(r.error()));
      // An empty optional is not a failure; it says the machine has further requests. Reaching
      // Finish builds the mesh within this same call.
      if (machine.next() != BooleanMachine::Next::Finish) return std::optional<Mesh>{};
      auto mesh = machine.finish();
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      return std::optional<Mesh>(std::move(*mesh));
    });
    reports.merge(produced);
    if (!stepped) {
      // Only a stop rolls the records back. After any other error they stay, as the record of why
      // the boolean failed.
      if (stepped.error().is_stop()) state->failures().truncate_to(boolean->failure_mark);
      return done(std::unexpected(std::move(stepped.error())), std::move(reports));
    }
    if (!*stepped) {
      // The reports were moved out above, so they must be put back before the step returns with
      // its machine, or those of earlier operands would be lost.
      boolean->reports = std::move(reports);
      return step;
    }
    Mesh mesh = std::move(**stepped);
    if (auto finished = router::processing::finish_item_mesh_checked(mesh, std::nullopt, router.unit_scale()); !finished) {
      return done(std::unexpected(std::move(finished.error())), std::move(reports));
    }
    return done(std::move(mesh), std::move(reports));
  }

  return step;  // Done: unchanged
}

// Installs the step without checking it against the one that was executed. Unsupported types are
// recorded only on Done, whose reports cover the whole run, so intermediate steps do not record
// them repeatedly.
void ItemControl::accept(ItemStep step, GeometryRouter& router) {
  if (const auto* finished = std::get_if<ItemStep::Done>(&step.value)) {
    if (finished->reports.curve_capped) router.record_unsupported_item(core::IfcType::IfcBSplineCurveWithKnots);
    for (const core::IfcType& type : finished->reports.refused_faces) router.record_unsupported_item(type);
  }
  step_ = std::move(step);
}

// Also false while a step is out between execute and accept.
bool ItemControl::finished() const noexcept { return step_ && std::holds_alternative<ItemStep::Done>(step_->value); }

std::optional<Result<Mesh>> ItemControl::take_result() {
  auto taken = take_shared_result();
  if (!taken) return std::nullopt;
  // A shared result arrives without arrays, so they are copied from the entry here and the caller
  // gets a complete mesh. An error has nothing to fill.
  if (taken->second && taken->first) SharedArrays::copy_arrays(*taken->first, *taken->second->mesh);
  return std::move(taken->first);
}

// Hands over the mesh together with its shared arrays and avoids the copy; when the pointer is
// set, the caller must supply the arrays itself.
std::optional<std::pair<Result<Mesh>, std::shared_ptr<const SharedArrays>>> ItemControl::take_shared_result() {
  if (!finished()) return std::nullopt;
  auto& finished_step = std::get<ItemStep::Done>(step_->value);
  auto result = std::pair{std::move(finished_step.result), std::move(finished_step.shared)};
  // Emptying the step means the result can be taken only once. Afterwards finished is false and
  // execute reports a stale request.
  step_.reset();
  return result;
}

}  // namespace korvo::geometry::program
