# Mesh simplification for the lightweight display of de-meshed elements.
target_sources(korvo_geometry PRIVATE
  src/simplify/simplify.cpp
)
# The texture index of a file (empty until textures are read).
target_sources(korvo_geometry PRIVATE
  src/processors/texture/texture_index.cpp
)
