# The exact booleans: abutting weld, plane-weld lifts, surface tests, classification and the boolean
# drivers.
korvo_add_test(korvo_geometry_booleans_tests
  SOURCES booleans_weld_test.cpp booleans_classify_test.cpp booleans_driver_test.cpp
  LIBS korvo::geometry PkgConfig::GMP
  LABELS booleans)
target_include_directories(korvo_geometry_booleans_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
