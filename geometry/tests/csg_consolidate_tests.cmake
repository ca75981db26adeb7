# The exact closure audits on the grid, the needle test and the coplanar consolidation.
korvo_add_test(korvo_geometry_consolidate_tests
  SOURCES closure_audit_test.cpp census_test.cpp consolidate_test.cpp
  LIBS korvo::geometry
  LABELS csg)
target_include_directories(korvo_geometry_consolidate_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# The two-triangle union shortcut against Clipper itself.
korvo_add_test(korvo_geometry_pair_union_tests
  SOURCES pair_union_test.cpp
  LIBS korvo::geometry PkgConfig::POLYCLIPPING
  LABELS csg)
target_include_directories(korvo_geometry_pair_union_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

korvo_add_fuzz(korvo_fuzz_kernel_grid SOURCES fuzz/kernel_grid_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/kernel_grid)
target_include_directories(korvo_fuzz_kernel_grid PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src ${CMAKE_CURRENT_SOURCE_DIR})

korvo_add_fuzz(korvo_fuzz_consolidate SOURCES fuzz/consolidate_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/consolidate)
target_include_directories(korvo_fuzz_consolidate PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src ${CMAKE_CURRENT_SOURCE_DIR})

# The clipping processor's booleans of random boxes against CGAL's exact corefinement (CGAL only as
# a test oracle).
find_package(CGAL QUIET)
if(CGAL_FOUND)
  korvo_add_test(korvo_geometry_csg_cgal_tests
    SOURCES csg_cgal_oracle_test.cpp
    LIBS korvo::geometry PkgConfig::GMP CGAL::CGAL
    LABELS cgal_oracle csg)
  target_include_directories(korvo_geometry_csg_cgal_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
  target_compile_options(korvo_geometry_csg_cgal_tests PRIVATE -Wno-maybe-uninitialized)
endif()
