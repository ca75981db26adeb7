# Sources of the per-product geometry program: protocol, interpreter, controls, boolean machine and
# logical budget.
target_sources(korvo_geometry PRIVATE
  src/program/protocol.cpp
  src/program/program.cpp
  src/program/replies.cpp
  src/program/mapping_budget.cpp
  src/program/router_link.cpp
  src/program/stub_controls.cpp
  src/router/layers/layers.cpp
)
