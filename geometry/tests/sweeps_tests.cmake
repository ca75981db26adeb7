# Tapered, swept, revolved and sectioned solids, extrusion surfaces and structural edges.
korvo_add_test(korvo_geometry_sweep_tests
  SOURCES tapered_extrusion_test.cpp swept_disk_test.cpp revolved_solid_test.cpp surface_extrusion_test.cpp
    structural_edge_test.cpp surface_curve_sweep_test.cpp
    sectioned_solid_test.cpp
  LIBS korvo::geometry
  LABELS sweeps)
target_include_directories(korvo_geometry_sweep_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
