# Tests of placements, profiles and extrusions. Private headers of geometry/src are reachable.
# Vectors and matrices, tessellation quality, axis placements and placement chains.
korvo_add_test(korvo_geometry_placement_tests
  SOURCES math_test.cpp placement_test.cpp
  LIBS korvo::geometry
  LABELS placement)
target_include_directories(korvo_geometry_placement_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# Profile regions: parametric outlines, the profile front end, caps.
korvo_add_test(korvo_geometry_profile_tests
  SOURCES profile_parametric_test.cpp profile_cap_test.cpp profile_processor_test.cpp
  LIBS korvo::geometry
  LABELS profile)
target_include_directories(korvo_geometry_profile_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# The extrusion core and extruded area solids.
korvo_add_test(korvo_geometry_extrusion_tests
  SOURCES extrusion_core_test.cpp extrusion_solid_test.cpp
  LIBS korvo::geometry
  LABELS extrusion)
target_include_directories(korvo_geometry_extrusion_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
