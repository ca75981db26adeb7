# The per-product geometry program: protocol, controls, boolean machine, budgets and layers.
korvo_add_test(korvo_geometry_program_tests
  SOURCES program_budget_test.cpp program_layers_test.cpp program_boolean_test.cpp program_control_test.cpp program_mapped_test.cpp
  LIBS korvo::geometry
  LABELS program)
target_include_directories(korvo_geometry_program_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
