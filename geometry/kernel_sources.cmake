# The exact kernel's number types and predicate ladder: implicit points, intervals, exact rationals,
# fixed-width integers, the fixed-point instances and the ladder's entry points.
target_sources(korvo_geometry PRIVATE
  src/kernel/interval.cpp
  src/kernel/rational.cpp
  src/kernel/fixed_int.cpp
  src/kernel/fixed/w256.cpp
  src/kernel/fixed/w512.cpp
  src/kernel/fixed/w1024.cpp
  src/kernel/fixed/f256.cpp
  src/kernel/fixed/f512.cpp
  src/kernel/fixed/f1024.cpp
  src/kernel/fixed/f2048.cpp
  src/kernel/fixed/level.cpp
  src/kernel/fixed/materialize.cpp
  src/kernel/predicates.cpp
  src/kernel/ladder_trace.cpp
  src/kernel/broadphase/bvh.cpp
  src/kernel/arrangement/mixed_broadphase.cpp
  src/kernel/interner.cpp
  src/kernel/near_band.cpp
  src/kernel/coplanar.cpp
  src/kernel/tritri.cpp
  src/kernel/retriangulate/mesh2d.cpp
  src/kernel/retriangulate/mesh_index.cpp
  src/kernel/retriangulate/triangulate.cpp
  src/kernel/retriangulate/earcut.cpp
  src/kernel/retriangulate_recover/recover.cpp
  src/kernel/arrangement/mixed.cpp
  src/kernel/arrangement/mod.cpp
  src/kernel/arrangement/binary.cpp
  src/kernel/mesh_bridge.cpp
  src/kernel/arrangement/surface.cpp
  src/kernel/arrangement/classify.cpp
  src/kernel/arrangement/boolean.cpp
  src/kernel/abutting/weld.cpp
  src/kernel/plane_weld/lift.cpp
  src/kernel/plane_weld/selection.cpp
  src/kernel/plane_weld/source_axes.cpp
  src/kernel/plane_weld/incidence.cpp
  src/kernel/plane_weld/transversal.cpp
  src/kernel/plane_weld/promotion.cpp
  src/kernel/abutting/merge.cpp
)
# The rational level computes with GMP's integers and rationals.
target_link_libraries(korvo_geometry PRIVATE PkgConfig::GMP)
