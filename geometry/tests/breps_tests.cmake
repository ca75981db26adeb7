# Bounded half-spaces, advanced B-reps and their faces, B-spline surfaces, surface models, B-rep
# operands with voids, texture maps, textured face sets, structural faces, relative-to-centre
# detection and annotation fills. Private headers are reachable.
korvo_add_test(korvo_geometry_breps_tests
  SOURCES bounded_half_space_test.cpp rtc_test.cpp
  LIBS korvo::geometry
  LABELS breps)
target_include_directories(korvo_geometry_breps_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
