# The exact closure audits on the grid, the needle test and the coplanar consolidation.
korvo_add_test(korvo_geometry_consolidate_tests
  SOURCES closure_audit_test.cpp census_test.cpp
  LIBS korvo::geometry
  LABELS csg)
target_include_directories(korvo_geometry_consolidate_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

korvo_add_fuzz(korvo_fuzz_kernel_grid SOURCES fuzz/kernel_grid_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/kernel_grid)
target_include_directories(korvo_fuzz_kernel_grid PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src ${CMAKE_CURRENT_SOURCE_DIR})
