# Sources of the curve readers and samplers, alignments, grid and linear placements and the
# alignment item processor.
target_sources(korvo_geometry PRIVATE
  src/curve_source/curve_source.cpp
  src/trimmed_curve/trimmed_curve.cpp
  src/analytic/curve.cpp
  src/analytic/helpers.cpp
  src/curve_segment/curve_segment.cpp
  src/profiles/curves.cpp
  src/profiles/curves_2d.cpp
  src/profiles/curves_3d.cpp
  src/profiles/simplify.cpp
  src/gradient/gradient.cpp
  src/alignment/alignment.cpp
  src/alignment/evaluate.cpp
  src/alignment/curve_cache.cpp
  src/alignment_arc_length/arc_length.cpp
  src/placement/grid.cpp
  src/placement/linear.cpp
  src/alignment_axis/alignment_axis.cpp
  src/processors/alignment_plan.cpp
  src/processors/alignment.cpp
  src/profiles/curve_sample.cpp
)
