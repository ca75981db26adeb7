// The GLB node tree: instance occurrence matrices, the scene root that puts the centred model back
// in its placement, node extras and the grouping of an element's nodes.
//
// Notation: matrices are row-major 4x4 f64; Y maps Z-up (x, y, z) to Y-up (x, z, -y) and Z = Y^-1;
// T(v) translates by v; W (output -> native) and B (native -> output) come from the run's frame.
#include <algorithm>
#include <cmath>

#include "korvo/exports/glb.hpp"

namespace korvo::exports {

namespace matrix {

namespace {

constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The entries spell out rows, so this sends (1, 2, 3) to (1, 3, -2), and kZ, its transpose, brings
// that back to (1, 2, 3).
constexpr Mat4 kY{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};
constexpr Mat4 kZ{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

// The offset goes into the last column (3, 7, 11) because these matrices act on column vectors.
Mat4 translation(const std::array<double, 3>& v) {
  Mat4 m = kIdentity;
  m[3] = v[0];
  m[7] = v[1];
  m[11] = v[2];
  return m;
}

}  // namespace

// With column vectors the product applies b first and then a, so a chain of mul calls reads from
// right to left.
Mat4 mul(const Mat4& a, const Mat4& b) noexcept {
  Mat4 out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      double s = 0;
      for (std::size_t k = 0; k < 4; ++k) s += a[4 * r + k] * b[4 * k + c];
      out[4 * r + c] = s;
    }
  }
  return out;
}

// Inverts the upper 3x3 through its adjugate over the determinant, then takes -inv * t as the new
// translation. The bottom row of m is not read and is taken to be (0, 0, 0, 1). A uniform scale of
// 0.001 has determinant 1e-9 and passes; one of 1e-7 has 1e-21 and gives nullopt.
std::optional<Mat4> affine_inverse(const Mat4& m) noexcept {
  const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (!std::isfinite(det) || std::abs(det) < 1e-18) return std::nullopt;
  const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                         (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                         (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  Mat4 out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < 3; ++k) out[4 * r + k] = inv[3 * r + k];
    out[4 * r + 3] = -(inv[3 * r] * m[3] + inv[3 * r + 1] * m[7] + inv[3 * r + 2] * m[11]);
  }
  out[15] = 1;
  // The quotients can still overflow with a determinant that passed the test, so the finished
  // entries are checked as well.
  for (const double x : out) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  return out;
}

// Read from the right: a Y-up vertex of the shared mesh gains the group origin, turns Z-up, goes
// to native space, leaves the first member's placement, takes this member's, returns to output
// space, turns Y-up and loses the centre. For the first member the two placements cancel, and when
// B undoes W only T(group_origin - centre) remains.
std::array<float, 16> occurrence_node_matrix_composed(const Mat4& occurrence, const Mat4& group_inverse,
                                                      const ModelFrame& frame, const std::array<double, 3>& group_origin,
                                                      const std::array<double, 3>& centre) {
  const std::array<double, 3> minus_centre{-centre[0], -centre[1], -centre[2]};
  Mat4 m = mul(translation(minus_centre), kY);
  m = mul(m, frame.native_to_baked);
  m = mul(m, occurrence);
  m = mul(m, group_inverse);
  m = mul(m, frame.world_row_major());
  m = mul(m, kZ);
  m = mul(m, translation(group_origin));
  // The product stays in f64 up to here so that large placements cancel before narrowing. The
  // indices swap because glTF stores matrices column by column.
  std::array<float, 16> out{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) out[4 * c + r] = static_cast<float>(m[4 * r + c]);
  return out;
}

// Tells whether a column-major matrix can be split into translation, rotation and scale, as glTF
// asks of a node matrix. A mirrored basis passes, because the sign of the determinant is not
// looked at.
bool is_trs(const std::array<float, 16>& cm) noexcept {
  for (const float x : cm) {
    if (!std::isfinite(x)) return false;
  }
  // Bottom row (0, 0, 0, 1).
  if (cm[3] != 0.0F || cm[7] != 0.0F || cm[11] != 0.0F || cm[15] != 1.0F) return false;
  // The three basis columns must be orthogonal and of non-zero length.
  double col[3][3];
  double len[3];
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t r = 0; r < 3; ++r) col[c][r] = cm[4 * c + r];
    len[c] = std::sqrt(col[c][0] * col[c][0] + col[c][1] * col[c][1] + col[c][2] * col[c][2]);
    if (!(len[c] > 1e-12)) return false;
  }
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = a + 1; b < 3; ++b) {
      const double dot = col[a][0] * col[b][0] + col[a][1] * col[b][1] + col[a][2] * col[b][2];
      // The tolerance is relative to the column lengths, so scale does not change the verdict: two
      // columns of length 1000 may have a dot product of up to 10.
      if (std::abs(dot) > 1e-5 * len[a] * len[b]) return false;
    }
  }
  return true;
}

}  // namespace matrix

// Transposes the frame's column-major matrix, which moves the translation from entries 12 to 14 to
// entries 3, 7 and 11, where mul and scene_root expect it.
Mat4 ModelFrame::world_row_major() const {
  const std::array<double, 16> cm = frame.world_matrix();
  Mat4 out{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) out[4 * r + c] = cm[4 * c + r];
  return out;
}

// Sends a centred point p to R'(p + centre) + Y t, which undoes the centring and applies the
// frame's world matrix in Y-up axes. Rotation and translation stay unset when they would change
// nothing.
SceneRoot scene_root(const std::array<double, 3>& centre, const ModelFrame& frame) {
  const Mat4 w = frame.world_row_major();
  // R' = Y W3 Y^-1 (rotation part only), T' = R' centre + Y t.
  double w3[3][3];
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) w3[r][c] = w[4 * r + c];
  // The comparison is exact, so a rotation that is off by one rounding step is still written out.
  bool identity = true;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) identity = identity && w3[r][c] == (r == c ? 1.0 : 0.0);
  // Y as a 3x3: rows (1,0,0), (0,0,1), (0,-1,0); Y^-1 = Y^T.
  const double y[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  double yw[3][3] = {};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 3; ++k) yw[r][c] += y[r][k] * w3[k][c];
  double rp[3][3] = {};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 3; ++k) rp[r][c] += yw[r][k] * y[c][k];  // * Y^T
  const std::array<double, 3> t{w[3], w[7], w[11]};
  const std::array<double, 3> yt{t[0], t[2], -t[1]};
  std::array<double, 3> tp{};
  for (std::size_t r = 0; r < 3; ++r) tp[r] = rp[r][0] * centre[0] + rp[r][1] * centre[1] + rp[r][2] * centre[2] + yt[r];

  SceneRoot root;
  if (!identity) {
    // Each branch divides by a term built from a large quaternion component, so s stays away from
    // zero. A half turn about native Z gives rp = diag(-1, 1, -1): the trace is -1, the third
    // branch has s = 4, and the result is (0, 1, 0, 0), a half turn about the up axis.
    const double tr = rp[0][0] + rp[1][1] + rp[2][2];
    double x, yq, z, wq;
    if (tr > 0) {
      const double s = 2 * std::sqrt(tr + 1);
      wq = s / 4;
      x = (rp[2][1] - rp[1][2]) / s;
      yq = (rp[0][2] - rp[2][0]) / s;
      z = (rp[1][0] - rp[0][1]) / s;
    } else if (rp[0][0] > rp[1][1] && rp[0][0] > rp[2][2]) {
      const double s = 2 * std::sqrt(1 + rp[0][0] - rp[1][1] - rp[2][2]);
      x = s / 4;
      yq = (rp[0][1] + rp[1][0]) / s;
      z = (rp[0][2] + rp[2][0]) / s;
      wq = (rp[2][1] - rp[1][2]) / s;
    } else if (rp[1][1] > rp[2][2]) {
      const double s = 2 * std::sqrt(1 + rp[1][1] - rp[0][0] - rp[2][2]);
      yq = s / 4;
      x = (rp[0][1] + rp[1][0]) / s;
      z = (rp[1][2] + rp[2][1]) / s;
      wq = (rp[0][2] - rp[2][0]) / s;
    } else {
      const double s = 2 * std::sqrt(1 + rp[2][2] - rp[0][0] - rp[1][1]);
      z = s / 4;
      x = (rp[0][2] + rp[2][0]) / s;
      yq = (rp[1][2] + rp[2][1]) / s;
      wq = (rp[1][0] - rp[0][1]) / s;
    }
    const double len = std::sqrt(x * x + yq * yq + z * z + wq * wq);
    // The negated comparison also catches a NaN length, which then falls back to no rotation.
    if (!(len >= 1e-12) || !std::isfinite(len)) {
      root.rotation = std::array<float, 4>{0, 0, 0, 1};
    } else {
      root.rotation = std::array<float, 4>{static_cast<float>(x / len), static_cast<float>(yq / len),
                                           static_cast<float>(z / len), static_cast<float>(wq / len)};
    }
  }
  const auto big = [](double v) { return std::abs(v) > 1e-9; };
  // The centre is tested along with tp, so a translation that happens to cancel to zero is still
  // written when the model was shifted.
  if (big(centre[0]) || big(centre[1]) || big(centre[2]) || big(tp[0]) || big(tp[1]) || big(tp[2])) {
    root.translation = tp;
  }
  return root;
}

// In each member the flag selects the number (true) or the string (false). An absent id leaves its
// member out, and with extras off there is no object.
std::optional<JsonObject> node_extras(bool extras, std::uint32_t express_id, std::string_view type_name,
                                      const std::optional<std::string>& global_id,
                                      const std::optional<std::string>& model_id) {
  if (!extras) return std::nullopt;
  JsonObject o;
  if (global_id) o.members.push_back({"GlobalId", false, 0, *global_id});
  o.members.push_back({"expressId", true, express_id, {}});
  o.members.push_back({"ifcType", false, 0, std::string(type_name)});
  if (model_id) o.members.push_back({"modelId", false, 0, *model_id});
  return o;
}

// Returns the node that stands for the occurrence, which the caller must hang into the scene. For
// kind 1 that is the outer node, since a glTF node cannot hold a matrix beside translation and
// scale. The inner one maps quantized values back: with centre 4 and half 2, the value 1 becomes
// 6.
std::uint32_t push_occurrence_node(std::vector<gltf::Node>& nodes, std::uint32_t mesh,
                                   const std::array<float, 16>& matrix, std::uint8_t kind,
                                   const std::array<double, 3>& centre, const std::array<double, 3>& half,
                                   std::optional<JsonObject> extras) {
  if (kind != 1) {
    gltf::Node n;
    n.mesh = mesh;
    n.matrix = matrix;
    n.extras = std::move(extras);
    nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  gltf::Node inner;
  inner.mesh = mesh;
  inner.translation = centre;
  inner.scale = half;
  inner.extras = std::move(extras);
  // The inner node goes in first because the outer one refers to it by index.
  nodes.push_back(std::move(inner));
  const auto inner_index = static_cast<std::uint32_t>(nodes.size() - 1);
  gltf::Node outer;
  outer.children = std::vector<std::uint32_t>{inner_index};
  outer.matrix = matrix;
  nodes.push_back(std::move(outer));
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

namespace element_nodes {

namespace {

// Accepts spaces and the control characters from tab to carriage return. An empty string counts as
// blank too.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= 9 && c <= 13); });
}

}  // namespace

// Grouped mode gathers nodes by express id and name, so one id seen with two GlobalIds makes two
// groups. A blank GlobalId is treated as a missing one.
void SceneNodes::push(std::uint32_t node, std::uint32_t express_id, const std::optional<std::string>& global_id) {
  if (!grouped_) {
    flat_.push_back(node);
    return;
  }
  std::optional<std::string> name = global_id;
  if (name && blank(*name)) name.reset();
  auto& mine = by_id_[express_id];
  for (const std::size_t g : mine) {
    if (groups_[g].name == name) {
      groups_[g].nodes.push_back(node);
      return;
    }
  }
  // The index is noted just before the group is appended, when size() is still the position it
  // will take.
  mine.push_back(groups_.size());
  groups_.push_back(Group{std::move(name), {node}});
}

// Appends the parent nodes and returns the scene's root indices, so it must run after the last
// push. Grouped mode moves the child lists out of the groups, which makes it a single-use call.
std::vector<std::uint32_t> SceneNodes::finish(std::vector<gltf::Node>& nodes, const SceneRoot& root) {
  std::vector<std::uint32_t> scene;
  const auto place = [&](gltf::Node& n) {
    n.translation = root.translation;
    n.rotation = root.rotation;
  };
  if (!grouped_) {
    if (flat_.empty()) return scene;
    gltf::Node r;
    r.children = flat_;
    place(r);
    nodes.push_back(std::move(r));
    scene.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
    return scene;
  }
  for (Group& g : groups_) {
    gltf::Node n;
    n.name = g.name;
    n.children = std::move(g.nodes);
    // The groups have no common parent, so each one carries the whole placement itself.
    place(n);
    nodes.push_back(std::move(n));
    scene.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
  }
  return scene;
}

}  // namespace element_nodes

}  // namespace korvo::exports
