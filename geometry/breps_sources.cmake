# Advanced B-reps and their faces, B-spline surfaces, surface models, bounded half-spaces, B-rep
# operands with voids, texture maps and images, textured face sets, structural faces, the
# relative-to-centre detection and annotation fills.
target_sources(korvo_geometry PRIVATE
  src/router/rtc.cpp
)
