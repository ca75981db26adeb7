// korvo-probe placement FILE '#ID': resolves a placement (or a product's ObjectPlacement) to its
// world matrix and prints the chain's links from the placement to the root with their kinds and
// the matrix (16 numbers, column by column); or the error text.
#include <charconv>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/placement.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

// A kind outside the three cases is printed as "Local".
const char* kind_name(korvo::geometry::FrameKind kind) {
  switch (kind) {
    case korvo::geometry::FrameKind::Local:
      return "Local";
    case korvo::geometry::FrameKind::Linear:
      return "Linear";
    case korvo::geometry::FrameKind::Grid:
      return "Grid";
  }
  return "Local";
}

// Decides how cmd_placement reads the given entity: these three types are used directly, and any
// other is taken for a product whose placement must be looked up.
bool is_placement(const korvo::core::IfcType& type) {
  using K = korvo::core::IfcType::Kind;
  const K k = type.kind();
  return k == K::IfcLocalPlacement || k == K::IfcLinearPlacement || k == K::IfcGridPlacement;
}

}  // namespace

int cmd_placement(std::span<const std::string_view> args) {
  if (args.size() != 2) {
    std::fputs("usage: korvo-probe placement FILE '#ID'\n", stderr);
    return 2;
  }
  std::string_view id_text = args[1];
  // The '#' is optional, so "#42" and "42" both give 42. A lone "#" leaves an empty text, which
  // from_chars refuses, as it does a value beyond 32 bits; "42a" is caught by the end pointer.
  if (!id_text.empty() && id_text.front() == '#') id_text.remove_prefix(1);
  std::uint32_t id = 0;
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr != id_text.data() + id_text.size()) {
    std::fprintf(stderr, "korvo-probe placement: not an entity id: %.*s\n", int(args[1].size()), args[1].data());
    return 2;
  }
  const auto file = open_input("placement", args[0]);
  if (!file) return 1;

  namespace geo = korvo::geometry;
  korvo::core::EntityDecoder decoder(file->bytes());
  nlohmann::json out{{"id", id}};
  // Adds the error to the object that already holds the id, prints it to stdout and yields the
  // exit code 1, so each failing step below is a single return.
  const auto fail = [&](const std::string& text) {
    out["error"] = text;
    std::puts(out.dump().c_str());
    return 1;
  };
  auto entity = decoder.decode_by_id(id);
  if (!entity) return fail(geo::Error(entity.error()).message());
  korvo::core::DecodedEntity placement = *entity;
  if (!is_placement(entity->ifc_type)) {
    // Index 5 counts from zero: ObjectPlacement is the sixth attribute of an IFC product. The
    // lookup can fail, succeed with nothing, or give an entity, and the first two are reported
    // with different texts.
    auto object_placement = decoder.resolve_optional(*entity, 5);
    if (!object_placement) return fail(geo::Error(object_placement.error()).message());
    if (!*object_placement) return fail("no ObjectPlacement");
    placement = std::move(**object_placement);
  }
  auto links = geo::chain::chain(placement, decoder);
  if (!links) return fail(links.error().message());
  // The links and the matrix come from separate calls on the same placement. If the second fails,
  // the links are not printed either, since they are added to the reply only after both succeed.
  auto matrix = geo::chain::resolve_chain(placement, decoder);
  if (!matrix) return fail(matrix.error().message());
  out["links"] = nlohmann::json::array();
  // Each link becomes a two-element array such as [57, "Local"]. Starting from an explicit array
  // makes an empty chain print as [] and not as a missing key.
  for (const auto& link : *links) out["links"].push_back({link.id, kind_name(link.kind)});
  out["matrix"] = matrix->m;
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
