// The per-thread list of refused face types. Face readers that give up a face note its IFC type
// here and leave the face out; the diagnostics captures collect the notes per item and per face.
#pragma once

#include <span>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/error.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::advanced_face::bounds {

// Records a refused face type on this thread's list unless an equal type is listed already.
void note_face_refused(const core::IfcType& type);

// This thread's list, in the order first noted. Never read while a note is being made.
[[nodiscard]] std::span<const core::IfcType> face_refused();
// Moves the list out, leaving it empty.
[[nodiscard]] std::vector<core::IfcType> take_face_refused();
void clear_face_refused();

// Passes a result through; an error result first notes `type` as refused.
template <class R>
R noting_refusal(const core::IfcType& type, R&& result) {
  if (!result.has_value()) note_face_refused(type);
  return std::forward<R>(result);
}

// One item of a face's bound list resolved into its bound and loop entities. Every failure first
// notes the face's type as refused: the caller leaves the face out.
struct BoundLoop {
  core::DecodedEntity bound;
  core::DecodedEntity loop;
};
[[nodiscard]] Result<BoundLoop> resolve_bound_loop(const core::DecodedEntity& face, const core::AttributeValue& bound_item,
                                                   core::EntityDecoder& decoder);

}  // namespace korvo::geometry::advanced_face::bounds
