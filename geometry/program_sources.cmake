# Sources of the per-product geometry program: protocol, interpreter, controls, boolean machine and
# logical budget, and the router services of mapped items, textured items, annotation fills and
# layer slicing that the program drives.
target_sources(korvo_geometry PRIVATE
  src/program/protocol.cpp
  src/program/program.cpp
  src/program/replies.cpp
  src/program/mapping_budget.cpp
  src/program/router_link.cpp
  src/program/item_support.cpp
  src/program/item.cpp
  src/program/inner_cache.cpp
  src/program/merged.cpp
  src/program/product.cpp
  src/program/mapping.cpp
  src/program/boolean.cpp
  src/program/openings/void_control.cpp
  src/program/layers.cpp
  src/program/styled.cpp
  src/router/layers/layers.cpp
  src/router/mapped.cpp
  src/router/annotation.cpp
  src/router/textured.cpp
  src/kernel/nary_union.cpp
  src/processors/boolean/bounded_prism.cpp
  src/processors/boolean/voids.cpp
)
