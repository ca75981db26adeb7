// The arrays of a shared item mesh as its occurrences meet them on their way to being placed.
//
// A face set that a mapped representation repeats is meshed once (see router/shared_items.hpp); each
// occurrence would otherwise copy the mesh, transform the copy by the mapping (the same transform
// for every occurrence of most models), drop its thin triangles, look its weld up and place it into
// new arrays: the copy written twice and read four times more before its placed arrays are written.
// A sub-mesh that refers to these arrays instead carries none of its own until it is placed: each
// step is found once per arrays (the mapping's transform of them, their thin triangles dropped,
// their weld) and the placement reads the result directly, writing the placed arrays once.
//
// The derived arrays are kept with the arrays they come from for as long as any occurrence refers
// to them, within a byte budget for the process; past it, or for anything these steps do not cover,
// the occurrence takes a copy of its arrays and goes the ordinary way.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/mesh_weld.hpp"

namespace korvo::geometry {

struct SharedArrays {
  // The root of a kept mesh: its arrays are `root`'s (which outlives it).
  explicit SharedArrays(const Mesh* root) noexcept : mesh(root) {}
  // Derived arrays, held here.
  explicit SharedArrays(Mesh derived);
  ~SharedArrays();
  SharedArrays(const SharedArrays&) = delete;
  SharedArrays& operator=(const SharedArrays&) = delete;

  const Mesh* mesh;  // arrays and fields as a copy would hold them at this step

  // The arrays transformed as `transform_mesh_local` transforms a copy (none past the budget).
  [[nodiscard]] static std::shared_ptr<const SharedArrays> transformed(const std::shared_ptr<const SharedArrays>& self,
                                                                       const Matrix4& transform);
  // The arrays with their thin triangles dropped as `Mesh::drop_thin_triangles_inner(mode,
  // Mesh::kThinHeight)` drops them from a copy: `self` when that changes nothing (none past the
  // budget).
  [[nodiscard]] static std::shared_ptr<const SharedArrays> thinned(const std::shared_ptr<const SharedArrays>& self,
                                                                   std::uint8_t mode);
  // The weld of the arrays as `mesh_weld::weld_lookup` finds it for a copy; none when the arrays lack
  // normals (the lookup would make them) or past the budget.
  [[nodiscard]] const mesh_weld::WeldLookup* weld() const;

  // Makes `mesh` the copy the sub-mesh stands for: its arrays copied from `arrays` (fresh memory, as
  // placed copies are), and the reference dropped.
  static void materialize(SubMesh& sub);
  // Copies the arrays of `from` into `mesh` as fresh memory.
  static void copy_arrays(Mesh& mesh, const Mesh& from);
  // The fields of `mesh` other than its arrays and instance source, from `from`.
  static void adopt_fields(Mesh& mesh, const Mesh& from);

  // What the derived arrays of the process may hold together.
  static constexpr std::size_t kDerivedByteBudget = std::size_t{96} << 20;

 private:
  std::optional<Mesh> own_;
  mutable std::size_t charged_ = 0;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<Matrix4, std::shared_ptr<const SharedArrays>>> transformed_;
  // Per thin mode: unset until found; an empty pointer when dropping changes nothing.
  mutable std::array<std::optional<std::shared_ptr<const SharedArrays>>, 3> thinned_;
  mutable bool weld_found_ = false;
  mutable std::optional<mesh_weld::WeldLookup> weld_;
};

}  // namespace korvo::geometry
