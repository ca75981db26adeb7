# Advanced B-reps and their faces, B-spline surfaces, surface models, bounded half-spaces, B-rep
# operands with voids, texture maps and images, textured face sets, structural faces, the
# relative-to-centre detection and annotation fills.
target_sources(korvo_geometry PRIVATE
  src/router/rtc.cpp
  src/processors/advanced_face/bspline.cpp
  src/processors/advanced_face/curves.cpp
  src/processors/advanced_face/conics.cpp
  src/processors/advanced_face/edge_loop.cpp
  src/processors/advanced_face/face_bounds.cpp
  src/processors/advanced_face/surfaces.cpp
  src/processors/advanced_face/revolution.cpp
  src/processors/advanced_face/advanced.cpp
  src/processors/faceted/surface_model.cpp
  src/processors/structural_face.cpp
  src/processors/texture/raster.cpp
  src/processors/tessellated/textured.cpp
)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
target_link_libraries(korvo_geometry PRIVATE PNG::PNG JPEG::JPEG)
