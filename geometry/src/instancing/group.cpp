// Instance grouping: a batch of meshes collated into verified templates, fall-back templates for
// members without geometry, and singles.
#include <cmath>
#include <unordered_map>

#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {
namespace {

// Element 4 * r + c goes to row r, column c, so the translation of a row-major input sits at
// indices 3, 7 and 11.
Matrix4 from_row_major(const RowMajorMatrix4& a) {
  Matrix4 m;
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) m(r, c) = a[4 * r + c];
  return m;
}

// The origin is taken off the translation column alone, so rotation and scale stay as composed.
// Member and template must be shifted by the same origin, because their matrices are combined into
// one relative transform.
Matrix4 shifted_world(const InstanceSource& source, const std::array<double, 3>& origin) {
  Matrix4 w = compose_world(source);
  for (std::size_t r = 0; r < 3; ++r) w(r, 3) -= origin[r];
  return w;
}

// Undoes the template's placement, then applies the member's. The narrowing to float comes after
// the product, so rounding enters once per element.
std::array<float, 16> relative_f32(const Matrix4& member_world, const Matrix4& template_inverse) {
  const Matrix4 rel = member_world * template_inverse;
  std::array<float, 16> out{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) out[4 * r + c] = static_cast<float>(rel(r, c));
  return out;
}

// The high half is multiplied before the xor. With a plain xor, every key whose two halves are
// equal would collapse to zero.
struct U128Hash {
  std::size_t operator()(unsigned __int128 v) const noexcept {
    const auto lo = static_cast<std::uint64_t>(v);
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    return static_cast<std::size_t>((lo ^ (hi * 0x9E3779B97F4A7C15ULL)) * 0x517CC1B727220A95ULL);
  }
};

}  // namespace

// The factors multiply from the right, so a point meets the second factor first and the base
// transform last. An absent factor acts as the identity.
Matrix4 compose_world(const InstanceSource& source) {
  Matrix4 w = from_row_major(source.base_transform);
  if (source.first_factor) w = w * from_row_major(*source.first_factor);
  if (source.second_factor) w = w * from_row_major(*source.second_factor);
  return w;
}

// Splits a group that was not accepted whole. With members 2, 5, 7 and 9, template 2 and only 7
// lacking geometry, the result is a template with occurrences 2 and 7, plus singles 5 and 9.
// Without an inverse, 7 cannot be placed and is counted instead, while 2, 5 and 9 become singles.
void fall_back(Collated& out, std::span<const InstanceMeshRef> refs, unsigned __int128 hash,
               std::span<const std::size_t> members, std::size_t template_index,
               const std::optional<Matrix4>& template_inverse, const std::array<double, 3>& origin) {
  std::size_t without_geometry = 0;
  for (std::size_t m : members) without_geometry += refs[m].has_geometry() ? 0 : 1;
  if (!template_inverse || without_geometry == 0) {
    out.unplaced += without_geometry;
    for (std::size_t m : members) {
      if (refs[m].has_geometry()) out.singles.push_back(m);
    }
    return;
  }
  InstanceTemplate t;
  t.representation_hash = hash;
  t.template_index = template_index;
  t.occurrences.reserve(without_geometry + 1);
  auto occurrence = [&](std::size_t m) {
    // Only grouped members carry a source.
    t.occurrences.push_back({relative_f32(shifted_world(*refs[m].source, origin), *template_inverse), m});
  };
  occurrence(template_index);
  for (std::size_t m : members) {
    if (!refs[m].has_geometry()) occurrence(m);
  }
  out.templates.push_back(std::move(t));
  // The template mesh already has its own occurrence, so listing it as a single too would place it
  // twice.
  for (std::size_t m : members) {
    if (m != template_index && refs[m].has_geometry()) out.singles.push_back(m);
  }
}

// Groups are walked in the order their hashes were first seen, not in map order, so the output
// order follows the batch.
Collated collate_refs(std::span<const InstanceMeshRef> refs, std::size_t min_group, const std::array<double, 3>& origin) {
  const std::size_t min = std::max<std::size_t>(min_group, 1);
  Collated out;
  std::unordered_map<unsigned __int128, std::vector<std::size_t>, U128Hash> groups;
  std::vector<unsigned __int128> order;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& r = refs[i];
    if (r.source && r.source->instanceable) {
      auto [it, inserted] = groups.try_emplace(r.source->representation_hash);
      if (inserted) order.push_back(r.source->representation_hash);
      it->second.push_back(i);
    } else if (r.has_geometry()) {
      out.singles.push_back(i);
    }
  }

  for (const auto hash : order) {
    const auto& members = groups[hash];
    std::optional<std::size_t> first;
    bool some_without_geometry = false;
    for (std::size_t m : members) {
      if (refs[m].has_geometry()) {
        if (!first) first = m;
      } else {
        some_without_geometry = true;
      }
    }
    // With no geometry in the group there is nothing to draw from, so every member counts as
    // unplaced.
    if (!first) {
      out.unplaced += members.size();
      continue;
    }
    const std::size_t t = *first;
    const auto& tmpl = refs[t];
    const Matrix4 template_world = shifted_world(*tmpl.source, origin);
    const std::optional<Matrix4> inverse = template_world.inverse();

    bool finite = true;
    // One NaN or infinity rejects the template for the whole group, since members without geometry
    // would be drawn from these very positions.
    for (float v : tmpl.positions) finite = finite && std::isfinite(v);
    if (!finite) {
      if (members.size() >= min || some_without_geometry) ++out.fallen_back;
      fall_back(out, refs, hash, members, t, std::nullopt, origin);
      continue;
    }
    // Too small to be worth verifying, but the inverse is passed on so that members without
    // geometry still get placed. With a minimum of 3, one member with geometry and one without
    // still give a template of two occurrences.
    if (members.size() < min) {
      fall_back(out, refs, hash, members, t, inverse, origin);
      continue;
    }
    if (!inverse) {
      fall_back(out, refs, hash, members, t, std::nullopt, origin);
      continue;
    }

    InstanceTemplate accepted;
    accepted.representation_hash = hash;
    accepted.template_index = t;
    accepted.occurrences.reserve(members.size());
    bool rejected = false;
    for (std::size_t m : members) {
      const auto& mesh = refs[m];
      if (m != t && mesh.has_geometry() && !mesh.source->second_factor) {
        // The sizes are compared first because std::equal reads as many template indices as the
        // member has.
        if (mesh.positions.size() != tmpl.positions.size() || mesh.indices.size() != tmpl.indices.size() ||
            !std::equal(mesh.indices.begin(), mesh.indices.end(), tmpl.indices.begin())) {
          rejected = true;
          break;
        }
        const auto rel = relative_f32(shifted_world(*mesh.source, origin), *inverse);
        if (!verify_pairing(tmpl.origin, tmpl.positions, mesh.origin, mesh.positions, rel)) {
          // One failed pairing drops the whole group. Occurrences gathered so far live in the
          // local template, so none of them reach the output.
          rejected = true;
          break;
        }
        accepted.occurrences.push_back({rel, m});
        continue;
      }
      accepted.occurrences.push_back({relative_f32(shifted_world(*mesh.source, origin), *inverse), m});
    }
    if (rejected) {
      ++out.fallen_back;
      fall_back(out, refs, hash, members, t, inverse, origin);
      continue;
    }
    out.templates.push_back(std::move(accepted));
  }
  return out;
}

}  // namespace korvo::geometry::instancing
