# The exact kernel's number types and predicate ladder: implicit points, intervals, exact rationals,
# fixed-width integers, the fixed-point instances and the ladder's entry points.
target_sources(korvo_geometry PRIVATE
  src/kernel/interval.cpp
  src/kernel/rational.cpp
  src/kernel/fixed_int.cpp
  src/kernel/fixed/level.cpp
  src/kernel/fixed/materialize.cpp
  src/kernel/predicates.cpp
)
# The rational level computes with GMP's integers and rationals.
target_link_libraries(korvo_geometry PRIVATE PkgConfig::GMP)
