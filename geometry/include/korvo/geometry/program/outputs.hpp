// What the controls of a geometry program finish with, and the records of mapped occurrences and
// instancing templates that the router answers the mapping control with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/budget.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/type_part.hpp"
#include "korvo/geometry/texture_attachment.hpp"

namespace korvo::geometry::program {

// A textured mesh of a face set, with two texture coordinates per vertex.
struct TexturedMesh {
  Mesh mesh;
  std::vector<float> uvs;
};

// One part of a type's representation map: mesh, texture coordinates and texture (empty
// coordinates and no texture for untextured parts); the router's finish_type_map makes them.
using TypePart = geometry::TypePart;

// What a finished mapping control yields.
struct MappingOutput {
  struct Parts {
    std::vector<Mesh> meshes;
  };
  struct SubMeshes {
    std::vector<SubMesh> sub_meshes;
  };
  struct TypeParts {
    std::vector<TypePart> parts;
  };
  std::variant<Parts, SubMeshes, TypeParts> value;
};

// What a finished product (or void, or styled) control yields: one mesh per placed frame part, or
// sub-meshes in the order their items were met.
struct ProductOutput {
  struct Parts {
    std::vector<Mesh> meshes;
  };
  struct SubMeshes {
    std::vector<SubMesh> sub_meshes;
  };
  std::variant<Parts, SubMeshes> value;
};

// The router's answer to a mapped occurrence (the error travels beside it).
struct MappedOccurrence {
  // The source must be expanded: its representation and resolved items, already priced.
  struct Expand {
    std::uint32_t source_id = 0;
    std::optional<Matrix4> transform;  // translation in metres
    core::DecodedEntity representation;
    std::vector<core::DecodedEntity> items;
  };
  // The router holds the source's mesh: place it, do not expand again.
  struct Cached {
    std::uint32_t source_id = 0;
    std::optional<Matrix4> transform;
    std::shared_ptr<const Mesh> mesh;
  };
  // The logical budget refused the source's items.
  struct Refused {
    LogicalRefusal refusal;
  };
  std::variant<Expand, Cached, Refused> value;
};

// The router's answer to a mapped occurrence inside a styled product.
struct StyledSource {
  std::optional<Matrix4> transform;
  core::DecodedEntity representation;
  bool dont_bake = false;               // the source stays an instancing template
  std::optional<std::uint32_t> item_id;  // the representation's single item, when it was decoded
  std::uint32_t source_id = 0;
};

// The right to build an instancing template (or a bare registration of one in progress).
struct TemplateClaim {
  bool first = false;                        // this caller builds the template
  std::optional<resource::Reservation> reservation;  // held against the template's account
  std::uint32_t key = 0;
};

}  // namespace korvo::geometry::program
