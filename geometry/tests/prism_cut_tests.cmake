# The prismatic opening cut: its building blocks, the cut of host triangles, and the finishing
# repairs. Private headers are reachable.
korvo_add_test(korvo_geometry_prism_cut_tests
  SOURCES prism_cut_parts_test.cpp prism_cut_cut_test.cpp prism_cut_finish_test.cpp prism_cut_detect_test.cpp
    prism_cut_driver_test.cpp prism_cut_verdict_test.cpp
  LIBS korvo::geometry
  LABELS prism_cut)
target_include_directories(korvo_geometry_prism_cut_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# A host and openings decoded from bytes through the prism strategy.
korvo_add_fuzz(korvo_fuzz_prism_cut SOURCES fuzz/prism_cut_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/prism_cut)
target_include_directories(korvo_fuzz_prism_cut PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# The prism rung on random hosts and prisms against CGAL's exact volumes (CGAL only as a test
# oracle) and against the last rung.
find_package(CGAL QUIET)
if(CGAL_FOUND)
  korvo_add_test(korvo_geometry_prism_cut_oracle_tests
    SOURCES prism_cut_oracle_test.cpp
    LIBS korvo::geometry PkgConfig::GMP CGAL::CGAL
    LABELS cgal_oracle prism_cut)
  target_include_directories(korvo_geometry_prism_cut_oracle_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
  target_compile_options(korvo_geometry_prism_cut_oracle_tests PRIVATE -Wno-maybe-uninitialized)
endif()
