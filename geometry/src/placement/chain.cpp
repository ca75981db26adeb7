/*
 * Resolves placement chains into world frames or frames relative to another placement. climb
 * collects the links from the start towards the root without evaluating them, and the resolvers
 * then multiply the local frames from the root end down. resolve_chain reads and fills the
 * decoder's transform cache, while resolve_chain_relative and chain use full_climb, which bypasses
 * it because they need the whole chain. Composed products are checked against single precision
 * before they are cached or returned.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "placement/chain_walk.hpp"
#include "placement/grid_linear.hpp"

namespace korvo::geometry::placement {

using core::IfcType;

namespace {

Matrix4 from_array(const std::array<double, 16>& a) noexcept { return Matrix4{a}; }

std::optional<Matrix4> cached(core::EntityDecoder& decoder, std::uint32_t id) {
  if (auto m = decoder.get_placement_transform_cached(id)) return from_array(*m);
  return std::nullopt;
}

// An empty result is not yet an error: climb records the type and stops, and its callers turn that
// into a refusal.
std::optional<FrameKind> kind_of(const IfcType& type) noexcept {
  switch (type.kind()) {
    case IfcType::Kind::IfcLocalPlacement:
      return FrameKind::Local;
    case IfcType::Kind::IfcLinearPlacement:
      return FrameKind::Linear;
    case IfcType::Kind::IfcGridPlacement:
      return FrameKind::Grid;
    default:
      return std::nullopt;
  }
}

// Attribute positions of IFCGRIDPLACEMENT: IFC4X2 added PlacementRelTo in front. An unrecognised
// version counts as IFC4X3.
GridPlacementData grid_layout(core::EntityDecoder& decoder) {
  const auto version = decoder.schema_version();
  GridPlacementData data;
  if (version && (*version == core::SchemaVersion::Ifc2x3 || *version == core::SchemaVersion::Ifc4 ||
                  *version == core::SchemaVersion::Ifc4x1)) {
    // rel_to_index stays unset here, which is what later sends climb to look for the parent
    // through the grid.
    data.location_index = 0;
    data.ref_direction_index = 1;
  } else {
    data.rel_to_index = 0;
    data.location_index = 1;
    data.ref_direction_index = 2;
  }
  return data;
}

// Remembers the ids on the chain: a linear scan while short, a hash set from 16 links on.
class CycleGuard {
 public:
  // Call this once per link, before the link is appended. From 16 frames on, the test also inserts
  // the id, so a second call for the same link would report a cycle. The set is seeded from the
  // existing frames when the 17th link arrives, and each later call keeps it in step.
  bool repeated(std::uint32_t id, const chain_walk::Climb& climb) {
    if (climb.frames.size() < 16) {
      return std::any_of(climb.frames.begin(), climb.frames.end(),
                         [id](const chain_walk::Frame& f) { return f.placement.id == id; });
    }
    if (!built_) {
      for (const auto& f : climb.frames) ids_.insert(f.placement.id);
      built_ = true;
    }
    return !ids_.insert(id).second;
  }

 private:
  bool built_ = false;
  core::IdHashSet ids_;
};

}  // namespace

PlacementResult<chain_walk::Climb> chain_walk::climb(const core::DecodedEntity& start, core::EntityDecoder& decoder,
                                                     bool use_cache, bool skip_first) {
  Climb out;
  CycleGuard guard;
  core::DecodedEntity current = start;
  bool first = true;
  while (true) {
    // 1. A cached world matrix ends the walk.
    if (use_cache && !(first && skip_first)) {
      if (auto m = cached(decoder, current.id)) {
        // The cached matrix already includes this link's own frame, so the link is not appended;
        // appending it would apply that frame twice.
        out.base = *m;
        return out;
      }
    }
    first = false;

    // 2. The link's kind.
    const auto kind = kind_of(current.ifc_type);
    if (!kind) {
      // This returns as a success with only the links below the record in frames, so callers must
      // test unsupported before they use the result.
      out.unsupported.emplace(current.id, current.ifc_type);
      return out;
    }

    // 3. A placement met twice makes the chain endless.
    if (guard.repeated(current.id, out)) {
      (void)decoder.refuse_malformed(current.id);
      return std::unexpected(PlacementError::CyclicChain{current.id});
    }

    Frame frame{current, std::nullopt, std::nullopt, *kind};
    std::optional<core::DecodedEntity> parent;
    if (*kind == FrameKind::Linear && decoder.schema_version() == core::SchemaVersion::Ifc4x1) {
      // 4. In IFC4X1 a linear placement's first attribute is the curve it is measured along, not
      // a parent: the link is a root.
    } else if (*kind != FrameKind::Grid) {
      // 4. PlacementRelTo.
      auto rel = decoder.resolve_optional(current, 0);
      if (!rel) return std::unexpected(PlacementError(std::move(rel.error())));
      parent = std::move(*rel);
    } else {
      // 5. Grid placements: positions by schema version; the parent may come from the grid.
      GridPlacementData data = grid_layout(decoder);
      auto location = decoder.resolve_optional(current, data.location_index);
      if (!location) return std::unexpected(PlacementError(std::move(location.error())));
      // Only an intersection is kept. With a location of another type data.location stays empty,
      // so a schema without PlacementRelTo finds no axis below and the link becomes a root.
      if (*location && location->value().ifc_type.kind() == IfcType::Kind::IfcVirtualGridIntersection) {
        data.location = std::move(*location);
      }
      if (data.rel_to_index) {
        auto rel = decoder.resolve_optional(current, *data.rel_to_index);
        if (!rel) return std::unexpected(PlacementError(std::move(rel.error())));
        parent = std::move(*rel);
      } else {
        std::optional<std::uint32_t> axis;
        if (data.location) {
          // One axis is enough to identify the grid, so the first reference is used and the others
          // are ignored here.
          if (auto refs = data.location->get_refs(0); refs && !refs->empty()) axis = refs->front();
        }
        if (axis) {
          // Unlike a placement's own entry, the matrix stored under an axis id is that of the
          // grid's placement and excludes this link. The link is therefore still appended, and the
          // walk ends after it because parent stays empty. via_grid_axis is left unset, so
          // resolve_chain does not store the entry again.
          if (auto m = use_cache ? cached(decoder, *axis) : std::nullopt) {
            out.base = *m;
          } else {
            // Set before the grid lookup on purpose: if no grid is found or the grid has no
            // ObjectPlacement, this link is the root and resolve_chain stores the identity under
            // the axis.
            frame.via_grid_axis = *axis;
            if (auto grid_id = decoder.grid_of_axis(*axis)) {
              auto grid = decoder.decode_by_id(*grid_id);
              if (!grid) return std::unexpected(PlacementError(std::move(grid.error())));
              auto object_placement = decoder.resolve_optional(*grid, 5);
              if (!object_placement) return std::unexpected(PlacementError(std::move(object_placement.error())));
              parent = std::move(*object_placement);
            }
          }
        }
      }
      frame.grid = std::move(data);
    }

    // 6. Append the link and climb on.
    out.frames.push_back(std::move(frame));
    // No parent means the root has been reached. base is still the identity then, unless a grid
    // axis supplied a cached matrix.
    if (!parent) return out;
    current = std::move(*parent);
  }
}

PlacementResult<chain_walk::Climb> chain_detail::full_climb(const core::DecodedEntity& start,
                                                            core::EntityDecoder& decoder) {
  // A cache hit would cut the chain short, and resolve_chain_relative could then miss the common
  // link while chain would list only part of the links.
  auto climb = chain_walk::climb(start, decoder, false, false);
  if (!climb) return climb;
  if (climb->unsupported) {
    return std::unexpected(unsupported(decoder, climb->unsupported->first, climb->unsupported->second));
  }
  return climb;
}

// Gives the link's frame relative to its parent only; composing with the ancestors is left to the
// callers.
PlacementResult<Matrix4> chain_detail::frame_matrix(const chain_walk::Frame& frame, core::EntityDecoder& decoder) {
  const std::uint32_t id = frame.placement.id;
  switch (frame.kind) {
    case FrameKind::Local: {
      auto relative = decoder.resolve_optional(frame.placement, 1);
      if (!relative) return std::unexpected(PlacementError(std::move(relative.error())));
      // An absent RelativePlacement is an error, whereas an absent PlacementRelTo in climb merely
      // marks the root.
      if (!*relative) {
        (void)decoder.refuse_malformed(id);
        return std::unexpected(PlacementError::Missing{id, "RelativePlacement"});
      }
      auto axes = Axis2Placement::read(**relative, decoder);
      if (!axes) return std::unexpected(std::move(axes.error()));
      return axes->matrix();
    }
    case FrameKind::Linear:
      return linear::local_frame(frame.placement, decoder);
    case FrameKind::Grid:
      if (!frame.grid) {
        (void)decoder.refuse_malformed(id);
        return std::unexpected(PlacementError::Missing{id, "a resolvable grid intersection"});
      }
      return grid::local_frame(frame.placement, *frame.grid, decoder);
  }
  (void)decoder.refuse_malformed(id);
  return std::unexpected(PlacementError::UnsupportedRecord{id, frame.placement.ifc_type});
}

}  // namespace korvo::geometry::placement

namespace korvo::geometry::chain {

using placement::chain_detail::frame_matrix;
using placement::chain_detail::full_climb;

namespace {

// Whether every entry of a composed frame survives the narrowing to single precision that placed
// meshes go through (finite there, not only in double precision).
bool frame_fits_f32(const Matrix4& m) noexcept {
  // For example, 1e39 is finite as a double but exceeds the float maximum of about 3.4e38 and
  // becomes infinite. NaN entries fail as well.
  return std::all_of(m.m.begin(), m.m.end(), [](double v) {
    const float f = static_cast<float>(v);
    return std::isfinite(f);
  });
}

// The refusal of a composed frame that does not fit, naming the link that made it.
PlacementError beyond_f32(core::EntityDecoder& decoder, std::uint32_t id) {
  (void)decoder.refuse_malformed(id);
  return PlacementError::Invalid{id, "placement frame is non-finite or beyond f32 range"};
}

}  // namespace

// For a chain A, B, C with C as the root, the result is L(C)·L(B)·L(A). If B is already cached,
// climb returns only A with B's world matrix as base, and a single multiplication remains.
PlacementResult<Matrix4> resolve_chain(const core::DecodedEntity& start, core::EntityDecoder& decoder) {
  if (auto m = decoder.get_placement_transform_cached(start.id)) return Matrix4{*m};
  // The start was looked up just above, so skip_first avoids asking the cache for it a second
  // time.
  auto climb = placement::chain_walk::climb(start, decoder, true, true);
  if (!climb) return std::unexpected(std::move(climb.error()));
  if (climb->unsupported) {
    return std::unexpected(placement::unsupported(decoder, climb->unsupported->first, climb->unsupported->second));
  }
  Matrix4 m = climb->base;
  // frames runs from the start to the root, so it is read backwards: m must hold the parent's
  // world matrix before a link's local frame is multiplied on the right.
  for (auto it = climb->frames.rbegin(); it != climb->frames.rend(); ++it) {
    // The world matrix of the grid's ObjectPlacement (or the identity) serves every placement on
    // the same grid.
    if (it->via_grid_axis) decoder.cache_placement_transform(*it->via_grid_axis, m.m);
    // The axis entry has to be stored before this link's frame enters m; otherwise other
    // placements on the grid would inherit this placement's offset.
    auto local = frame_matrix(*it, decoder);
    if (!local) return std::unexpected(std::move(local.error()));
    m = m * *local;
    // Checked before caching, so a frame that does not fit is never stored. Ancestors resolved
    // earlier in the loop stay cached even when this link fails.
    if (!frame_fits_f32(m)) return std::unexpected(beyond_f32(decoder, it->placement.id));
    decoder.cache_placement_transform(it->placement.id, m.m);
  }
  return m;
}

namespace {

// I·L(links[count-1])·…·L(links[0]).
PlacementResult<Matrix4> product_below(const placement::chain_walk::Climb& climb, std::size_t count,
                                       core::EntityDecoder& decoder) {
  // Leaves out links[count] and everything above it, so the product maps from the start into the
  // frame of links[count]. A count of 0 gives the identity, and the full size gives the world
  // matrix.
  Matrix4 m;
  for (std::size_t i = count; i-- > 0;) {
    auto local = frame_matrix(climb.frames[i], decoder);
    if (!local) return std::unexpected(std::move(local.error()));
    m = m * *local;
    if (!frame_fits_f32(m)) return std::unexpected(beyond_f32(decoder, climb.frames[i].placement.id));
  }
  return m;
}

}  // namespace

// Shared ancestors are left out of both products, so a large common offset cannot cost precision.
// With object chain 5, 3, 1 and frame chain 7, 3, 1, the first common link is 3, n and v are both
// 1, and the result is inverse(L(7))·L(5).
PlacementResult<Matrix4> resolve_chain_relative(const core::DecodedEntity& object, const core::DecodedEntity& frame,
                                                core::EntityDecoder& decoder) {
  auto a = full_climb(object, decoder);
  if (!a) return std::unexpected(std::move(a.error()));
  if (frame.id == object.id) {
    if (!a->frames.empty()) {
      // The answer is the identity whatever this matrix holds; it is evaluated only so that an
      // unreadable placement still fails.
      auto local = frame_matrix(a->frames.front(), decoder);
      if (!local) return std::unexpected(std::move(local.error()));
    }
    return Matrix4::identity();
  }
  auto b = full_climb(frame, decoder);
  if (!b) return std::unexpected(std::move(b.error()));

  // The first common link, scanning the object's chain from the object upward.
  std::size_t n = a->frames.size();
  // Without a common link n and v keep the full chain lengths, so both products run up to their
  // roots and the two roots are taken to share one world space.
  std::size_t v = b->frames.size();
  bool found = false;
  for (std::size_t i = 0; i < a->frames.size() && !found; ++i) {
    for (std::size_t j = 0; j < b->frames.size(); ++j) {
      if (a->frames[i].placement.id == b->frames[j].placement.id) {
        n = i;
        v = j;
        found = true;
        break;
      }
    }
  }
  auto ma = product_below(*a, n, decoder);
  if (!ma) return ma;
  // The frame lies on the object's own chain, so ma is already relative to it and there is nothing
  // to invert.
  if (v == 0) return ma;
  auto mb = product_below(*b, v, decoder);
  if (!mb) return mb;
  if (mb->determinant() == 0.0) {
    return std::unexpected(PlacementError::Invalid{frame.id, "placement frame is not invertible"});
  }
  const auto inverse = mb->inverse();
  if (!inverse) return std::unexpected(PlacementError::Invalid{frame.id, "placement frame is not invertible"});
  const Matrix4 relative = *inverse * *ma;
  // Two factors that fit do not guarantee a product that fits, so the result is tested again.
  if (!frame_fits_f32(relative)) return std::unexpected(beyond_f32(decoder, object.id));
  return relative;
}

PlacementResult<std::optional<Matrix4>> resolve_object_placement(const core::DecodedEntity& product,
                                                                  core::EntityDecoder& decoder) {
  auto placement = decoder.resolve_optional(product, 5);
  if (!placement) return std::unexpected(PlacementError(std::move(placement.error())));
  // An absent placement is a success with an empty optional, so callers can tell an unplaced
  // product from one placed at the origin.
  if (!*placement) return std::optional<Matrix4>{};
  auto m = resolve_chain(**placement, decoder);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<Matrix4>{*m};
}

// Lists the start first and the root last. No frame is evaluated, so a chain can be listed even if
// one of its frames could not be computed.
PlacementResult<std::vector<Link>> chain(const core::DecodedEntity& start, core::EntityDecoder& decoder) {
  auto climb = full_climb(start, decoder);
  if (!climb) return std::unexpected(std::move(climb.error()));
  std::vector<Link> links;
  links.reserve(climb->frames.size());
  for (const auto& f : climb->frames) links.push_back({f.placement.id, f.kind});
  return links;
}

}  // namespace korvo::geometry::chain
