/*
 * Ties IFC types to kind numbers 0 to 21, and kind numbers to processor instances. The kind number
 * is the shared key: it is the row in the family table, the answer of builtin_family, the case in
 * create and the index into the slots, so all four must change together. A lookup tries the
 * explicit registrations first, then turns the type into a kind and fills that kind's slot on
 * first use. A registration writes the map and empties a slot once no type of its family can reach
 * it any more.
 */
#include "router/registry.hpp"

#include <fmt/format.h>

#include "processors/advanced_face/advanced.hpp"
#include "processors/alignment.hpp"
#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "processors/extrusion.hpp"
#include "processors/extrusion_tapered.hpp"
#include "processors/faceted/faceted.hpp"
#include "processors/faceted/surface_model.hpp"
#include "processors/sectioned_plan.hpp"
#include "processors/structural_edge.hpp"
#include "processors/structural_face.hpp"
#include "processors/surface.hpp"
#include "processors/swept/disk.hpp"
#include "processors/swept/revolved.hpp"
#include "processors/swept/surface_curve.hpp"
#include "processors/tessellated/polygonal.hpp"
#include "processors/tessellated/triangulated.hpp"

namespace korvo::geometry {

namespace processor_registry {

namespace {

using T = core::IfcType;

// The IFC types of each built-in kind, in the order its processor lists them.
const std::array<std::vector<core::IfcType>, ProcessorRegistry::kBuiltinKinds>& families() {
  // The row position is the kind number, so a row moved or inserted here shifts every later kind.
  // The static table is built once and stays for the process, which is what lets family hand out
  // spans into it.
  static const std::array<std::vector<core::IfcType>, ProcessorRegistry::kBuiltinKinds> table{{
      {T::IfcExtrudedAreaSolid},
      {T::IfcExtrudedAreaSolidTapered},
      {T::IfcTriangulatedFaceSet, T::IfcTriangulatedIrregularNetwork},
      {T::IfcPolygonalFaceSet},
      {T::IfcFacetedBrep, T::IfcFacetedBrepWithVoids},
      {T::IfcBooleanResult, T::IfcBooleanClippingResult},
      {T::IfcSweptDiskSolid},
      {T::IfcRevolvedAreaSolid},
      {T::IfcSurfaceCurveSweptAreaSolid, T::IfcFixedReferenceSweptAreaSolid},
      {T::IfcSectionedSolidHorizontal},
      {T::IfcAdvancedBrep, T::IfcAdvancedBrepWithVoids},
      {T::IfcBSplineSurfaceWithKnots, T::IfcRationalBSplineSurfaceWithKnots},
      {T::IfcShellBasedSurfaceModel},
      {T::IfcFaceBasedSurfaceModel},
      {T::IfcBlock},
      {T::IfcSphere},
      {T::IfcCsgSolid},
      {T::IfcAlignment},
      {T::IfcEdge, T::IfcEdgeCurve, T::IfcOrientedEdge},
      {T::IfcFaceSurface, T::IfcAdvancedFace},
      {T::IfcSurfaceOfLinearExtrusion},
      {T::IfcRightCircularCylinder, T::IfcRightCircularCone, T::IfcRectangularPyramid},
  }};
  return table;
}

}  // namespace

std::optional<std::size_t> builtin_family(const core::IfcType& type) noexcept {
  using K = core::IfcType::Kind;
  // The inverse of the family table: each type listed in row n must return n here.
  // IfcOrientedEdge, for example, stands in row 18 and returns 18. A type in only one of the two
  // places would be looked up and registered inconsistently.
  switch (type.kind()) {
    case K::IfcExtrudedAreaSolid: return 0;
    case K::IfcExtrudedAreaSolidTapered: return 1;
    case K::IfcTriangulatedFaceSet:
    case K::IfcTriangulatedIrregularNetwork: return 2;
    case K::IfcPolygonalFaceSet: return 3;
    case K::IfcFacetedBrep:
    case K::IfcFacetedBrepWithVoids: return 4;
    case K::IfcBooleanResult:
    case K::IfcBooleanClippingResult: return 5;
    case K::IfcSweptDiskSolid: return 6;
    case K::IfcRevolvedAreaSolid: return 7;
    case K::IfcSurfaceCurveSweptAreaSolid:
    case K::IfcFixedReferenceSweptAreaSolid: return 8;
    case K::IfcSectionedSolidHorizontal: return 9;
    case K::IfcAdvancedBrep:
    case K::IfcAdvancedBrepWithVoids: return 10;
    case K::IfcBSplineSurfaceWithKnots:
    case K::IfcRationalBSplineSurfaceWithKnots: return 11;
    case K::IfcShellBasedSurfaceModel: return 12;
    case K::IfcFaceBasedSurfaceModel: return 13;
    case K::IfcBlock: return 14;
    case K::IfcSphere: return 15;
    case K::IfcCsgSolid: return 16;
    case K::IfcAlignment: return 17;
    case K::IfcEdge:
    case K::IfcEdgeCurve:
    case K::IfcOrientedEdge: return 18;
    case K::IfcFaceSurface:
    case K::IfcAdvancedFace: return 19;
    case K::IfcSurfaceOfLinearExtrusion: return 20;
    case K::IfcRightCircularCylinder:
    case K::IfcRightCircularCone:
    case K::IfcRectangularPyramid: return 21;
    // Types without a built-in processor, such as IfcFace or IfcMappedItem, end here and can only
    // be served by an explicit registration.
    default: return std::nullopt;
  }
}

std::span<const core::IfcType> family(std::size_t kind) noexcept {
  // The array index below is unchecked, so 22 and above answer an empty span instead.
  if (kind >= ProcessorRegistry::kBuiltinKinds) return {};
  return families()[kind];
}

ProcessorHandle create(std::size_t kind, const core::IfcSchema& schema) {
  // The cases are grouped, not sorted; only the number matters. Kinds 0, 1 and 6 to 9 are
  // constructed with the schema, the rest without it.
  switch (kind) {
    case 0: return std::make_shared<processors::ExtrudedAreaSolidProcessor>(schema);
    case 2: return std::make_shared<processors::TriangulatedFaceSetProcessor>();
    case 3: return std::make_shared<processors::PolygonalFaceSetProcessor>();
    case 4: return std::make_shared<processors::FacetedBrepProcessor>();
    case 5: return std::make_shared<processors::BooleanClippingProcessor>();
    case 14: return std::make_shared<processors::BlockProcessor>();
    case 15: return std::make_shared<processors::SphereProcessor>();
    case 16: return std::make_shared<processors::CsgSolidProcessor>();
    case 17: return std::make_shared<processors::IfcAlignmentProcessor>();
    case 1: return std::make_shared<processors::ExtrudedAreaSolidTaperedProcessor>(schema);
    case 6: return std::make_shared<processors::SweptDiskSolidProcessor>(schema);
    case 7: return std::make_shared<processors::RevolvedAreaSolidProcessor>(schema);
    case 8: return std::make_shared<processors::SurfaceCurveSweptAreaSolidProcessor>(schema);
    case 9: return std::make_shared<processors::SectionedSolidHorizontalProcessor>(schema);
    case 18: return std::make_shared<processors::IfcEdgeProcessor>();
    case 20: return std::make_shared<processors::SurfaceOfLinearExtrusionProcessor>();
    case 10: return std::make_shared<processors::AdvancedBrepProcessor>();
    case 11: return std::make_shared<processors::BSplineSurfaceProcessor>();
    case 12: return std::make_shared<processors::ShellBasedSurfaceModelProcessor>();
    case 13: return std::make_shared<processors::FaceBasedSurfaceModelProcessor>();
    case 19: return std::make_shared<processors::IfcFaceSurfaceProcessor>();
    case 21: return std::make_shared<processors::UprightPrimitiveProcessor>();
    default: return nullptr;
  }
}

// Bypasses both the registrations and the slots, so two calls for the same type give two separate
// instances.
ProcessorHandle builtin_processor(const core::IfcType& type, const core::IfcSchema& schema) {
  const auto kind = builtin_family(type);
  if (!kind) return nullptr;
  return create(*kind, schema);
}

}  // namespace processor_registry

// The returned pointer refers to the stored handle itself, inside the map or the slot array. A
// caller that must outlast a registration has to copy the handle.
const ProcessorHandle* ProcessorRegistry::get(const core::IfcType& type, const core::IfcSchema& schema) {
  if (!type_map_.empty()) {
    // A registration wins over the built-in kind even when that kind's slot is already filled.
    if (const auto it = type_map_.find(type); it != type_map_.end()) return &it->second.handle;
  }
  const auto kind = processor_registry::builtin_family(type);
  if (!kind) return nullptr;
  ProcessorHandle& slot = slots_[*kind];
  // The schema matters only for the call that fills the slot; later calls get the existing
  // instance, whatever schema they pass.
  if (!slot) slot = processor_registry::create(*kind, schema);
  return slot ? &slot : nullptr;
}

void ProcessorRegistry::register_processor(ProcessorHandle processor, std::uint8_t mark) {
  const std::vector<core::IfcType> types = processor->supported_types();
  for (const core::IfcType& type : types) {
    // Each supported type gets its own entry sharing one instance, so for_each_processor visits
    // that instance once per type.
    type_map_.insert_or_assign(type, RegisteredProcessor{processor, mark});
    const auto kind = processor_registry::builtin_family(type);
    if (!kind) continue;
    // The slot may go only when each type of the family has a map entry, from this or an earlier
    // registration. With IfcBooleanResult alone registered, slot 5 stays, because
    // IfcBooleanClippingResult still resolves to it; once both are registered it is emptied.
    bool covered = true;
    for (const core::IfcType& member : processor_registry::family(*kind)) {
      if (!type_map_.contains(member)) {
        covered = false;
        break;
      }
    }
    // Drops only the registry's share; a caller holding a copy of the handle keeps the old
    // processor alive.
    if (covered) slots_[*kind].reset();
  }
}

// Looks at explicit registrations only; a type served by a built-in slot answers null here.
const RegisteredProcessor* ProcessorRegistry::registered(const core::IfcType& type) const {
  const auto it = type_map_.find(type);
  return it == type_map_.end() ? nullptr : &it->second;
}

}  // namespace korvo::geometry
