# The exact kernel's number types and predicate ladder, checked against GMP.
korvo_add_test(korvo_geometry_kernel_tests
  SOURCES kernel_fixed_int_test.cpp kernel_levels_test.cpp kernel_predicates_test.cpp
  LIBS korvo::geometry PkgConfig::GMP
  LABELS kernel)
target_include_directories(korvo_geometry_kernel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
