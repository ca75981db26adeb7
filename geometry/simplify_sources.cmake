# Mesh simplification for the lightweight display of de-meshed elements.
target_sources(korvo_geometry PRIVATE
  src/simplify/simplify.cpp
)
