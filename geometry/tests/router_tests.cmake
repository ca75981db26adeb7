# Tests of the router and its item processors: face sets, faceted B-reps, booleans, half-spaces, CSG
# primitives, the clipping processor, frames, caches and diagnostics. Private headers are reachable.
korvo_add_test(korvo_geometry_items_tests
  SOURCES tessellated_test.cpp faceted_test.cpp boolean_test.cpp csg_test.cpp boolean_items_test.cpp
  LIBS korvo::geometry
  LABELS items)
target_include_directories(korvo_geometry_items_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

korvo_add_test(korvo_geometry_router_tests
  SOURCES router_test.cpp router_cache_test.cpp router_diagnostics_test.cpp
  LIBS korvo::geometry
  LABELS router)
target_include_directories(korvo_geometry_router_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)

# Small DATA sections through the registry for every item kind.
korvo_add_fuzz(korvo_fuzz_router_items SOURCES fuzz/router_items_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/router_items)
target_include_directories(korvo_fuzz_router_items PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
