// korvo-probe curve FILE '#ID': samples one curve at tessellation level 2 with the general curve
// sampler and prints its type, point count, polyline length, bounding box and the number of exact
// segments the curve reads into (null for kinds the exact walk does not read); or the error text.
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/curve_sample.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

int cmd_curve(std::span<const std::string_view> args) {
  if (args.size() != 2) {
    std::fputs("usage: korvo-probe curve FILE '#ID'\n", stderr);
    return 2;
  }
  std::string_view id_text = args[1];
  if (!id_text.empty() && id_text.front() == '#') id_text.remove_prefix(1);
  std::uint32_t id = 0;
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr != id_text.data() + id_text.size()) {
    std::fprintf(stderr, "korvo-probe curve: not an entity id: %.*s\n", int(args[1].size()), args[1].data());
    return 2;
  }
  const auto file = open_input("curve", args[0]);
  if (!file) return 1;

  namespace geo = korvo::geometry;
  korvo::core::EntityDecoder decoder(file->bytes());
  nlohmann::json out{{"id", id}};
  const auto fail = [&](const std::string& text) {
    out["error"] = text;
    std::puts(out.dump().c_str());
    return 1;
  };
  auto curve = decoder.decode_by_id(id);
  if (!curve) return fail(geo::Error(curve.error()).message());
  out["type"] = std::string(curve->ifc_type.name());
  auto sample = geo::sample_curve(*curve, decoder, geo::TessellationQuality(2));
  if (!sample) return fail(sample.error().message());
  const auto& points = sample->points;
  double length = 0.0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  geo::Point3 lo{kInf, kInf, kInf};
  geo::Point3 hi{-kInf, -kInf, -kInf};
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) length += (points[i] - points[i - 1]).norm();
    lo = {std::min(lo.x, points[i].x), std::min(lo.y, points[i].y), std::min(lo.z, points[i].z)};
    hi = {std::max(hi.x, points[i].x), std::max(hi.y, points[i].y), std::max(hi.z, points[i].z)};
  }
  out["points"] = points.size();
  out["length"] = length;
  if (points.empty()) {
    out["bbox"] = nullptr;
  } else {
    out["bbox"] = {{"min", {lo.x, lo.y, lo.z}}, {"max", {hi.x, hi.y, hi.z}}};
  }
  out["analytic"] = sample->analytic_segments ? nlohmann::json(*sample->analytic_segments) : nlohmann::json(nullptr);
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
