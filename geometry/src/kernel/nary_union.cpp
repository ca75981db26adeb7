/*
 * Unions all operands in one arrangement and, where the result does not stay closed, may try again
 * in another order. An attempt runs from mesh to soup, optional mutual weld, outward orientation,
 * exact union and back to a plane-tagged mesh. The operation is started once, in arrange, so
 * retries draw on the same budget; arrange_once called alone starts none.
 */
#include "kernel/nary_union.hpp"

#include <array>
#include <vector>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "kernel/mesh_bridge.hpp"
#include "kernel/plane_weld/promotion.hpp"

namespace korvo::geometry::kernel::nary_union {

Mesh arrange_once(std::span<const Mesh> meshes, bool mutual) {
  if (budget::tripped()) return Mesh{};
  std::vector<Soup> soups;
  soups.reserve(meshes.size());
  for (const Mesh& m : meshes) soups.push_back(mesh_bridge::mesh_to_tris(m));
  if (mutual) plane_weld::promotion::promote_operands_mutually(soups);
  // Orientation comes after the weld, so the volume's sign is taken from the corners as the weld
  // left them.
  for (Soup& s : soups) s = mesh_bridge::orient_outward(std::move(s));
  const arrangement::boolean::Conformity u = arrangement::boolean::union_all(soups);
  if (budget::tripped()) return Mesh{};
  return mesh_bridge::tris_to_mesh_impl(u.soup, true);
}

bool survives_consolidation_closed(const Mesh& mesh) {
  if (mesh.is_empty()) return false;
  const Mesh c = csg::consolidate_coplanar_with_unit_scale(mesh, 1.0);
  if (c.is_empty()) return false;
  const auto ledger = mesh_check::EdgeLedger::build(c, mesh_check::LedgerKey::quantum(1e-4),
                                                    mesh_check::ledger::CollapsePolicy::Stop);
  if (ledger.collapsed || ledger.edges.empty()) return false;
  for (const auto& kv : ledger.edges) {
    if (kv.second.forward != kv.second.backward) return false;
  }
  return true;
}

Mesh arrange(std::span<const Mesh> meshes, bool mutual) {
  mesh_bridge::start_operation();
  if (budget::tripped()) return Mesh{};
  Mesh first = arrange_once(meshes, mutual);
  if (budget::tripped()) return first;
  std::size_t tris = 0;
  for (const Mesh& m : meshes) tris += m.indices.size() / 3;
  // The size test also keeps meshes[0] to meshes[2] in range for the fixed orders below.
  if (meshes.size() != 3 || !mutual || tris > 1536) return first;
  if (survives_consolidation_closed(first)) return first;
  constexpr std::array<std::array<int, 3>, 5> kOrders{{{0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (const auto& order : kOrders) {
    const std::array<Mesh, 3> ms{meshes[order[0]], meshes[order[1]], meshes[order[2]]};
    // Once the budget has tripped an attempt gives an empty mesh, which fails the check, so the
    // loop runs out and the first result is returned.
    Mesh m = arrange_once(ms, true);
    if (survives_consolidation_closed(m)) return m;
  }
  return first;
}

}  // namespace korvo::geometry::kernel::nary_union
