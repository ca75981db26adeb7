# Geometry resources, representation walk, diagnostics and instancing.
target_sources(korvo_geometry PRIVATE
  # Budgets and stops.
  src/resource/resource.cpp
  src/resource/mesh_accounting.cpp
  # Instancing and the instanced shard.
  src/instancing/wire.cpp
  src/instancing/wire_decode.cpp
  src/instancing/group.cpp
  src/instancing/verify.cpp
  src/instancing/dont_bake.cpp
  # Geometry fingerprint.
  src/geom_hash/geom_hash.cpp
  src/geom_accumulate/accumulate.cpp
  src/geom_surface/plane.cpp
)
target_sources(korvo_geometry PRIVATE
  # Diagnostic channels, captures and statistics transactions.
  src/processors/advanced_face/refusal_channels.cpp
  src/diagnostics/diagnostics.cpp
  src/processors/diagnostic_capture/capture.cpp
  src/telemetry_transaction/telemetry_transaction.cpp
)
target_sources(korvo_geometry PRIVATE
  # The router's structural acceptance and transformation operators.
  src/router/structural.cpp
)
target_sources(korvo_geometry PRIVATE
  src/router/transforms/operator.cpp
  # Representation selection, walk, product items and solid unwrapping.
  src/representation/selection.cpp
  src/representation/walk.cpp
  src/representation/product_items.cpp
  src/representation/mapping.cpp
  src/representation/solid_unwrap.cpp
)
target_sources(korvo_geometry PRIVATE
  # Void and material-layer relationship indexes.
  src/void_rels/void_rels.cpp
  src/void_index/void_index.cpp
  src/material_layer_index/material_layer_index.cpp
)
