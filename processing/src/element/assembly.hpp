// The two ends of a product's mesh session that deal with geometry content: the element plan (which
// requests a product gets), and the assembly of the router's replies into output mesh records and
// instance occurrences. `build_mesh_data` is the only constructor of MeshData.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "element/model_context.hpp"
#include "element/types.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::processing::element {

// What every output record of one element carries.
struct ElementInfo {
  const core::IfcType* type = nullptr;
  const ElementMeshMetadata* metadata = nullptr;
  std::uint32_t id = 0;
};

// Tag 1: a geometry item id; tag 2: a material id; tag 0 or value 0: neither.
struct TaggedId {
  std::uint8_t tag = 0;
  std::uint32_t value = 0;
};

// Backstop, weld, site-local test, frame block moved out, fields filled, site-local conversion.
[[nodiscard]] MeshData build_mesh_data(const ElementInfo& info, geometry::Mesh mesh, const Rgba& colour,
                                       std::optional<std::string> source_name, TaggedId tag, std::uint8_t role,
                                       const std::vector<double>* site_frame, std::optional<std::vector<float>> uvs,
                                       const std::vector<std::uint32_t>* known_degenerate = nullptr);

struct Plan {
  static constexpr std::uint8_t kNothing = 0;
  static constexpr std::uint8_t kTypeMaps = 1;
  static constexpr std::uint8_t kElement = 2;
  std::uint8_t kind = kNothing;
  std::uint8_t layer_mode = 0;  // 3 when the element is sliced into material layers
  bool plain = true;            // no opening of the element requires a subtraction
  std::vector<std::pair<std::uint32_t, std::uint8_t>> maps;
  Rgba colour;
};

[[nodiscard]] Plan plan_element(const ElementMeshJob& job, const OwnedMeshProductionData& extras,
                                core::EntityDecoder& decoder, geometry::GeometryRouter& router);

struct Body {
  static constexpr std::uint8_t kStyledSubMesh = 0;
  static constexpr std::uint8_t kElementPart = 1;
  static constexpr std::uint8_t kMapPart = 2;
  Rgba colour;
  const style::FullIndexedColours* indexed_map = nullptr;
  std::uint32_t item_id = 0;
  geometry::Mesh mesh;
  TaggedId tag;
  std::optional<geometry::TextureAttachment> texture;
  std::optional<std::string> source_name;
  std::optional<std::vector<float>> uvs;
  std::uint8_t body_kind = kElementPart;
  std::uint8_t role = 0;
  // The triangles the degenerate backstop drops from `mesh`, when the router decided them from the
  // representation's audit (see SubMesh::known_degenerate).
  std::shared_ptr<const std::vector<std::uint32_t>> known_degenerate;
};

void emit_body(Body body, const ElementInfo& info, const std::vector<double>* site_frame, std::vector<MeshData>& out);
void emit_palette(std::vector<style::SplitPart> palette, const Body& body_template, const ElementInfo& info,
                  const std::vector<double>* site_frame, std::vector<MeshData>& out);

struct Assembled {
  std::vector<MeshData> meshes;
  std::vector<instancing::RawInstanceOccurrence> occurrences;
};

// The styled sub-meshes of an element: meshes, and occurrences for sub-meshes standing for an
// instanced source.
[[nodiscard]] Assembled assemble_sub_meshes(geometry::SubMeshCollection sub_meshes, const ElementMeshJob& job,
                                            const Rgba& product_colour, std::uint8_t layer_mode,
                                            const OwnedMeshProductionData& extras, core::EntityDecoder& decoder);
// The placed parts of one representation map of a type.
void assemble_map_parts(std::vector<geometry::TypePart> parts, std::uint32_t map_id, std::uint8_t map_flag,
                        const ElementMeshJob& job, const Rgba& product_colour, const OwnedMeshProductionData& extras,
                        core::EntityDecoder& decoder, std::vector<MeshData>& out);
// The plain or opening-cut parts of an element.
void assemble_parts(std::vector<geometry::Mesh> parts, const ElementMeshJob& job, const Rgba& product_colour,
                    const OwnedMeshProductionData& extras, core::EntityDecoder& decoder, std::vector<MeshData>& out);

[[nodiscard]] ElementInfo info_of(const ElementMeshJob& job);

}  // namespace korvo::processing::element
