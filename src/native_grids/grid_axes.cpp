// The grid axes of a model for the page's overlays. Only the engine composes placements, curves
// and units, so the page asks for the axes in IFC world metres: each axis curve sampled in its
// grid's frame, placed by the grid's ObjectPlacement and scaled by the project's length unit.

#include <algorithm>
#include <cmath>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/geometry/curve_sample.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/placement.hpp"
#include "native_grids/native_grids.hpp"
#include "native_model/native_model.hpp"

namespace ostrel::native_grids {

namespace geo = korvo::geometry;
using korvo::core::DecodedEntity;
using korvo::core::EntityDecoder;

namespace {

// An IfcGrid's UAxes, VAxes and WAxes.
constexpr std::size_t kAxisLists[] = {7, 8, 9};

bool is_grid_keyword(std::string_view keyword) {
  static constexpr std::string_view kGrid = "IFCGRID";
  if (keyword.size() != kGrid.size()) return false;
  for (std::size_t i = 0; i < kGrid.size(); ++i) {
    char c = keyword[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kGrid[i]) return false;
  }
  return true;
}

std::string text_of(const DecodedEntity& e, std::size_t index) {
  const auto* v = e.get(index);
  if (v == nullptr) return {};
  auto s = v->as_string();
  return s ? std::string(*s) : std::string();
}

// The axis's points in world metres; none when its curve cannot be read or placed.
std::optional<std::vector<geo::Point3>> axis_points(const DecodedEntity& axis, EntityDecoder& decoder,
                                                    const geo::Matrix4& world, double scale) {
  auto curve = decoder.resolve_optional(axis, 1);
  if (!curve || !*curve) return std::nullopt;
  auto sample = geo::sample_curve(**curve, decoder, geo::TessellationQuality(2));
  if (!sample || sample->points.size() < 2) return std::nullopt;
  std::vector<geo::Point3> out;
  out.reserve(sample->points.size());
  for (const auto& p : sample->points) {
    const geo::Point3 w = world.transform_point(p);
    const geo::Point3 m{w.x * scale, w.y * scale, w.z * scale};
    if (!std::isfinite(m.x) || !std::isfinite(m.y) || !std::isfinite(m.z)) return std::nullopt;
    out.push_back(m);
  }
  // An axis drawn against its curve's sense runs the other way.
  if (axis.size() > 2) {
    if (auto sense = axis.get(2)->as_logical(); sense && *sense == korvo::core::Logical::False) {
      std::reverse(out.begin(), out.end());
    }
  }
  return out;
}

}  // namespace

std::expected<ordered_json, std::string> grid_axes(EntityDecoder& decoder) {
  const double scale = decoder.length_unit_scale();
  // The answer never holds more than one overlay may: its segments' points and two tags per axis.
  std::uint64_t line_points = 0;
  std::uint64_t tags = 0;
  ordered_json grids = ordered_json::array();
  korvo::core::EntityScanner scanner(decoder.content());
  while (auto record = scanner.next_entity()) {
    if (!is_grid_keyword(record->keyword)) continue;
    auto grid = decoder.decode_by_id(record->id);
    if (!grid) continue;
    auto placement = geo::chain::resolve_object_placement(*grid, decoder);
    if (!placement) continue;  // a grid whose placement cannot be resolved cannot be put anywhere
    const geo::Matrix4 world = *placement ? **placement : geo::Matrix4::identity();
    ordered_json axes = ordered_json::array();
    for (std::size_t list : kAxisLists) {
      const auto* value = grid->get(list);
      if (value == nullptr) continue;
      auto members = decoder.resolve_ref_list(*value);
      if (!members) continue;
      for (const auto& axis : *members) {
        if (axis.ifc_type.kind() != korvo::core::IfcType::Kind::IfcGridAxis) continue;
        auto points = axis_points(axis, decoder, world, scale);
        if (!points) continue;
        const std::uint64_t segment_points = 2 * (points->size() - 1);
        if (line_points + segment_points > kMaxPoints || tags + 2 > kMaxLabels) return grids;
        line_points += segment_points;
        tags += 2;
        ordered_json pts = ordered_json::array();
        for (const auto& p : *points) pts.push_back({p.x, p.y, p.z});
        ordered_json one = ordered_json::object();
        one["tag"] = text_of(axis, 0);
        one["points"] = std::move(pts);
        axes.push_back(std::move(one));
      }
    }
    if (axes.empty()) continue;
    ordered_json g = ordered_json::object();
    g["key"] = text_of(*grid, 0);
    g["label"] = text_of(*grid, 2);
    g["axes"] = std::move(axes);
    grids.push_back(std::move(g));
  }
  return grids;
}

Reply cmd_native_grid_axes(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  native_model::ModelRef model;
  if (auto open = native_model::get(path)) {
    model = *open;
  } else {
    auto opened = native_model::NativeModel::open(path);
    if (!opened) return Reply::fail(opened.error());
    model = *opened;
  }
  auto decoder = model->any_decoder();
  auto grids = grid_axes(decoder);
  if (auto damaged = native_model::damage_error(*model)) return Reply::fail(*damaged);
  if (!grids) return Reply::fail(grids.error());
  return Reply::value(*grids);
}

}  // namespace ostrel::native_grids
