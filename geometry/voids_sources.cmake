# Opening cutting: the cutters and frames of openings, malformed cutters, cutter synthesis, the
# rectangular cut, the strategies of the cut ladder, and the ladder itself.
target_sources(korvo_geometry PRIVATE
  src/router/voids/cutter.cpp
  src/router/voids/switches.cpp
  src/rect_fast/rect_fast.cpp
  src/bool2d/bool2d.cpp
  src/router/voids/geom/opening_frame.cpp
  src/router/voids/geom/frame_rotate.cpp
  src/router/voids/probe/rectangular.cpp
  src/router/voids/hygiene.cpp
  src/router/voids/probe/extruded.cpp
  src/router/voids/probe/source.cpp
  src/router/voids/bool2d_path.cpp
  src/router/voids/geom/parity.cpp
  src/router/voids/sweep.cpp
  src/router/voids/post.cpp
  src/router/voids/synthesis/merge.cpp
  src/router/voids/synthesis/exit_cap.cpp
  src/router/voids/strategy/exact/tail.cpp
  src/router/voids/coaxial_union.cpp
  src/router/voids/admission.cpp
  src/router/voids/malformed_opening_repair.cpp
  src/router/voids/aabb_clip.cpp
  src/router/voids/synthesis/membrane.cpp
  src/router/voids/synthesis/host_vertices.cpp
  src/router/voids/strategy/param_rect.cpp
  src/router/voids/strategy/bool2d.cpp
  src/router/voids/strategy/prism.cpp
  src/router/voids/frame_snap.cpp
  src/router/voids/geom/local_frame.cpp
  src/router/voids/strategy/wall_local_frame.cpp
  src/router/voids/prism_cut/driver.cpp
  src/program/openings/context.cpp
  src/program/openings/effects.cpp
  src/program/openings/execution.cpp
  src/program/opening/probe.cpp
)
