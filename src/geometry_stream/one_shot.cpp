/*
 * Meshes a whole IFC buffer in one call and returns the result as a single JSON object. The
 * processed meshes are in Z-up axes with an origin of their own; the loop adds that origin,
 * subtracts the model's shift and turns the result to Y up. Along the way it gathers bounds before
 * and after the shift, and the totals. The shift is reported in the same turned axes, so a reader
 * can add it back.
 */
#include "geometry_stream/one_shot.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "ifc_engine/run_sink.hpp"
#include "korvo/processing/process.hpp"
#include "lib/env.hpp"

namespace ostrel::geometry {

namespace proc = korvo::processing;

namespace {

// Starts inside out, so the first number on an axis sets both its min and its max. NaN is skipped
// and leaves the box as it was.
struct Bounds {
  double min[3] = {INFINITY, INFINITY, INFINITY};
  double max[3] = {-INFINITY, -INFINITY, -INFINITY};
  void add(const double p[3]) {
    for (int i = 0; i < 3; ++i) {
      if (std::isnan(p[i])) continue;
      if (p[i] < min[i]) min[i] = p[i];
      if (p[i] > max[i]) max[i] = p[i];
    }
  }
};

ordered_json point(double x, double y, double z) {
  ordered_json o = ordered_json::object();
  o["x"] = x;
  o["y"] = y;
  o["z"] = z;
  return o;
}

ordered_json bounds_json(const Bounds& b, bool any) {
  ordered_json o = ordered_json::object();
  // With no mesh the box still holds its starting infinities, which JSON cannot express, so zeros
  // are sent.
  if (!any) {
    o["min"] = point(0, 0, 0);
    o["max"] = point(0, 0, 0);
  } else {
    o["min"] = point(b.min[0], b.min[1], b.min[2]);
    o["max"] = point(b.max[0], b.max[1], b.max[2]);
  }
  return o;
}

}  // namespace

std::expected<ordered_json, std::string> get_geometry(std::span<const std::uint8_t> bytes) {
  if (env_text("IFC_AUTO_OPEN")) {
    std::fprintf(stderr, "[native] get_geometry (JSON number[] path) called, %zu bytes\n", bytes.size());
  }
  if (bytes.empty()) return std::unexpected(std::string("empty IFC buffer"));
  proc::ProcessingRequest request =
      ifc_engine::run::shell_request(proc::ProcessingRequest::kWhole, proc::ProcessingRequest::kWhole, 2);
  ifc_engine::run::Sink sink(nullptr, nullptr);
  // A view of the caller's bytes, not a copy; they must stay in place until processing returns.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  proc::ProcessingResult result = proc::process(content, std::move(request), sink);

  const auto [sx, sy, sz] = result.metadata.origin_shift;
  Bounds original, shifted;
  bool any = false;
  std::uint64_t vertices = 0, triangles = 0;
  ordered_json meshes = ordered_json::array();
  for (const auto& m : result.meshes) {
    // A mesh without positions is left out of the list, the totals and the bounds.
    if (m.positions.empty()) continue;
    any = true;
    const auto [ox, oy, oz] = m.origin;
    ordered_json positions = ordered_json::array();
    // The i + 2 test drops an incomplete last triple: seven values give two points.
    for (std::size_t i = 0; i + 2 < m.positions.size(); i += 3) {
      const double X = static_cast<double>(m.positions[i]) + ox;
      const double Y = static_cast<double>(m.positions[i + 1]) + oy;
      const double Z = static_cast<double>(m.positions[i + 2]) + oz;
      const double unshifted[3] = {X, Z, -Y};
      // With a shift of (100, 200, 0), the point (101, 203, 5) becomes (1, 5, -3). The subtraction
      // is done in double and narrowed to float afterwards, as a float would lose fine detail in
      // large coordinates.
      const double out[3] = {X - sx, Z - sz, -(Y - sy)};
      original.add(unshifted);
      shifted.add(out);
      for (double v : out) positions.push_back(static_cast<float>(v));
    }
    ordered_json normals = ordered_json::array();
    // Normals are directions: they take the same turn but neither origin nor shift, so (0, 1, 0)
    // becomes (0, 0, -1).
    for (std::size_t i = 0; i + 2 < m.normals.size(); i += 3) {
      normals.push_back(m.normals[i]);
      normals.push_back(m.normals[i + 2]);
      normals.push_back(-m.normals[i + 1]);
    }
    ordered_json o = ordered_json::object();
    o["expressId"] = m.express_id;
    o["ifcType"] = m.ifc_type.str();
    o["positions"] = std::move(positions);
    o["normals"] = std::move(normals);
    // Indices pass unchanged because the turn is a rotation, not a mirroring, and keeps the
    // triangles' winding.
    o["indices"] = m.indices;
    o["color"] = {m.color.r, m.color.g, m.color.b, m.color.a};
    meshes.push_back(std::move(o));
    vertices += m.positions.size() / 3;
    triangles += m.indices.size() / 3;
  }
  ordered_json info = ordered_json::object();
  // Turned like the points, so shifted plus originShift gives the original: (1, 5, -3) + (100, 0,
  // -200) = (101, 5, -203).
  info["originShift"] = point(sx, sz, -sy);
  info["originalBounds"] = bounds_json(original, any);
  info["shiftedBounds"] = bounds_json(shifted, any);
  // Decided by the shift alone: one component beyond 1e-6 either way is enough, however small the
  // coordinates are.
  info["hasLargeCoordinates"] = std::abs(sx) > 1e-6 || std::abs(sy) > 1e-6 || std::abs(sz) > 1e-6;
  ordered_json reply = ordered_json::object();
  reply["meshes"] = std::move(meshes);
  reply["totalVertices"] = vertices;
  reply["totalTriangles"] = triangles;
  reply["coordinateInfo"] = std::move(info);
  return reply;
}

}  // namespace ostrel::geometry
