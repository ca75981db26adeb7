// Fuzz target: the probe's OFF and OBJ mesh readers (first byte picks the format) and the split
// into connected components. A mesh read must have every index in range, and the components must
// hold every triangle once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto mesh = data[0] & 1 ? probe::mesh_file::parse_off(text) : probe::mesh_file::parse_obj(text);
  if (!mesh) return 0;
  const std::size_t nv = mesh->positions.size() / 3;
  for (const std::uint32_t i : mesh->indices) {
    if (i >= nv) std::abort();
  }
  std::size_t tris = 0;
  for (const auto& part : probe::mesh_file::split_components(*mesh)) {
    for (const std::uint32_t i : part.indices) {
      if (i >= part.positions.size() / 3) std::abort();
    }
    tris += part.indices.size() / 3;
  }
  if (tris != mesh->indices.size() / 3) std::abort();
  return 0;
}
