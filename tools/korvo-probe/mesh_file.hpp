// Triangle meshes from OFF and OBJ files for the probe's mesh commands. Faces of three or more
// corners are fanned from their first corner; OBJ takes `a/b/c` corner forms and negative (relative)
// indices. At most 2^24 vertices and 2^24 faces.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace probe::mesh_file {

// The mesh of a file, by its extension (.off, else OBJ); an error text for a missing or unreadable
// file, a bad header or count, a bad number or an index out of range.
[[nodiscard]] std::expected<korvo::geometry::Mesh, std::string> read(const std::string& path);
[[nodiscard]] std::expected<korvo::geometry::Mesh, std::string> parse_off(std::string_view text);
[[nodiscard]] std::expected<korvo::geometry::Mesh, std::string> parse_obj(std::string_view text);

// The connected components of a mesh (triangles sharing vertex indices), in order of their first
// triangle, each with the whole position list.
[[nodiscard]] std::vector<korvo::geometry::Mesh> split_components(const korvo::geometry::Mesh& mesh);

}  // namespace probe::mesh_file
