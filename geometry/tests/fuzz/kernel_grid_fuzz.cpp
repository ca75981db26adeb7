// Fuzz target: the grid closure audit on small meshes read from the bytes. Whatever the input, it
// answers; a closed surface stays closed when its faces are reversed, with its volume negated, and
// the audit without the volume never fails where the audit with it passed.
#include <cstdint>
#include <cstdlib>

#include "exact_topology/kernel_grid.hpp"
#include "fuzz/mesh_bytes.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::geometry;
  const Mesh mesh = fuzz::mesh_from_bytes(data, size);
  const auto with = exact_topology::kernel_grid::analyze(mesh, true);
  const auto without = exact_topology::kernel_grid::analyze(mesh, false);
  if (with) {
    check(without.has_value());
    Mesh reversed = mesh;
    for (std::size_t t = 0; t + 2 < reversed.indices.size(); t += 3) std::swap(reversed.indices[t + 1], reversed.indices[t + 2]);
    const auto back = exact_topology::kernel_grid::analyze(reversed, true);
    check(back.has_value() && back->six_volume == with->six_volume.negated());
    for (int a = 0; a < 3; ++a) check(with->min[a] <= with->max[a]);
  }
  return 0;
}
