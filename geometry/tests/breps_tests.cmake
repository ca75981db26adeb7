# Bounded half-spaces, advanced B-reps and their faces, B-spline surfaces, surface models, B-rep
# operands with voids, texture maps, textured face sets, structural faces, relative-to-centre
# detection and annotation fills. Private headers are reachable.
korvo_add_test(korvo_geometry_breps_tests
  SOURCES bounded_half_space_test.cpp rtc_test.cpp advanced_brep_test.cpp surface_model_test.cpp structural_face_test.cpp annotation_fill_test.cpp brep_voids_test.cpp
    raster_test.cpp texture_index_test.cpp
  LIBS korvo::geometry
  LABELS breps)
target_include_directories(korvo_geometry_breps_tests PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
target_link_libraries(korvo_geometry_breps_tests PRIVATE PNG::PNG JPEG::JPEG)
# PNG and JPEG bytes through the image decoders.
korvo_add_fuzz(korvo_fuzz_raster SOURCES fuzz/raster_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/raster)
target_include_directories(korvo_fuzz_raster PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
# Small DATA sections through the advanced B-rep, face, edge and curve readers.
korvo_add_fuzz(korvo_fuzz_advanced_brep SOURCES fuzz/advanced_brep_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/advanced_brep)
target_include_directories(korvo_fuzz_advanced_brep PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
# Texture maps, their textures and the textured face sets they mesh.
korvo_add_fuzz(korvo_fuzz_texture_index SOURCES fuzz/texture_index_fuzz.cpp LIBS korvo::geometry
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/texture_index)
target_include_directories(korvo_fuzz_texture_index PRIVATE ${PROJECT_SOURCE_DIR}/geometry/src)
