/*
 * Reads triangle meshes from OFF or OBJ text and splits a mesh into its connected parts. read
 * loads the whole file and picks a parser by extension; both parsers drop comments and blank
 * lines, break the rest into words and fan each face into triangles. Errors come back as text, to
 * which read adds the path. The parsers check every vertex index, and split_components relies on
 * that, since it indexes its tables without checks.
 */
#include "mesh_file.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>

#include <fmt/format.h>

namespace probe::mesh_file {

namespace {

using korvo::geometry::Mesh;
// Also keeps vertex indices well within 32 bits, so the casts to uint32_t lose nothing.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 24;

// Splits a line into whitespace-separated words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks leave start at the end of the line, and no empty word is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool to_double(std::string_view s, double& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole word must be used up, so `1.5x` is refused; from_chars also refuses a leading plus
  // sign.
  return ec == std::errc() && p == s.data() + s.size();
}

template <class Int>
bool to_int(std::string_view s, Int& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // With an unsigned Int a minus sign is refused too, and a value too large for the type fails
  // through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

// Each line without its comment, skipping empty ones.
std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Dropping blank lines is what lets parse_obj read w[0] without a check.
    if (!words(line).empty()) out.push_back(line);
    // On the last line end equals the text size, so i moves past it and the loop stops.
    i = end + 1;
  }
  return out;
}

void fan(Mesh& mesh, const std::vector<std::uint32_t>& corners) {
  // A face of n corners gives n - 2 triangles: corners 4 5 6 7 become 4 5 6 and 4 6 7.
  for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
    mesh.indices.insert(mesh.indices.end(), {corners[0], corners[k], corners[k + 1]});
  }
}

}  // namespace

std::expected<Mesh, std::string> parse_off(std::string_view text) {
  // The header word, then the three counts, then the numbers, free-form across lines.
  std::vector<std::string_view> tok;
  for (const std::string_view line : content_lines(text)) {
    for (const std::string_view w : words(line)) tok.push_back(w);
  }
  std::size_t at = 0;
  if (tok.empty() || tok[0] != "OFF") return std::unexpected("bad header: expected OFF");
  ++at;
  // The third count has to be a number but is not used further.
  std::uint64_t nv = 0, nf = 0, ne = 0;
  if (tok.size() < at + 3 || !to_int(tok[at], nv) || !to_int(tok[at + 1], nf) || !to_int(tok[at + 2], ne)) {
    return std::unexpected("bad counts line");
  }
  at += 3;
  // Comes before nv * 3 is computed or reserved, so a huge count can neither overflow the product
  // nor ask for huge memory.
  if (nv > kMaxCount || nf > kMaxCount) return std::unexpected("more than 2^24 vertices or faces");
  // Lets the vertex loop take its words without testing for the end.
  if (tok.size() - at < nv * 3) return std::unexpected("fewer vertices than counted");
  Mesh mesh;
  mesh.positions.reserve(nv * 3);
  for (std::uint64_t v = 0; v < nv * 3; ++v) {
    double x = 0;
    if (!to_double(tok[at++], x)) return std::unexpected(fmt::format("bad number '{}'", tok[at - 1]));
    mesh.positions.push_back(static_cast<float>(x));
  }
  std::vector<std::uint32_t> corners;
  for (std::uint64_t f = 0; f < nf; ++f) {
    std::uint64_t n = 0;
    if (at >= tok.size() || !to_int(tok[at++], n)) return std::unexpected("bad or missing face");
    // Comparing with the words left lets the corner loop index tok freely: a face of 4 corners
    // with 3 words left is refused.
    if (n < 3 || n > tok.size() - at) return std::unexpected("bad face corner count");
    corners.clear();
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t i = 0;
      if (!to_int(tok[at++], i)) return std::unexpected("bad face index");
      // OFF indices count from 0 and the vertices are all known by now, so the check can be made
      // at once.
      if (i >= nv) return std::unexpected(fmt::format("face index {} out of range", i));
      corners.push_back(static_cast<std::uint32_t>(i));
    }
    fan(mesh, corners);
    // This caps triangles, where the earlier check caps faces: a single face with many corners can
    // fan into many triangles.
    if (mesh.indices.size() / 3 > kMaxCount) return std::unexpected("more than 2^24 faces");
  }
  return mesh;
}

std::expected<Mesh, std::string> parse_obj(std::string_view text) {
  Mesh mesh;
  std::vector<std::uint32_t> corners;
  std::uint64_t faces = 0;
  // Records other than v and f are skipped.
  for (const std::string_view line : content_lines(text)) {
    const std::vector<std::string_view> w = words(line);
    if (w[0] == "v") {
      if (w.size() < 4) return std::unexpected("vertex with fewer than three coordinates");
      if (mesh.positions.size() / 3 >= kMaxCount) return std::unexpected("more than 2^24 vertices");
      for (int k = 1; k <= 3; ++k) {
        double x = 0;
        if (!to_double(w[static_cast<std::size_t>(k)], x)) return std::unexpected(fmt::format("bad number '{}'", w[k]));
        mesh.positions.push_back(static_cast<float>(x));
      }
    } else if (w[0] == "f") {
      if (w.size() < 4) return std::unexpected("face with fewer than three corners");
      if (++faces > kMaxCount) return std::unexpected("more than 2^24 faces");
      // Negative indices count back from the vertices read so far; positive ones are checked once
      // every vertex is known.
      const auto nv = static_cast<std::int64_t>(mesh.positions.size() / 3);
      corners.clear();
      for (std::size_t k = 1; k < w.size(); ++k) {
        // Keeps what stands before the first slash: `7/2/3` gives 7. Without a slash find returns
        // npos and the whole word is taken.
        const std::string_view idx = w[k].substr(0, w[k].find('/'));
        std::int64_t i = 0;
        if (!to_int(idx, i) || i == 0) return std::unexpected(fmt::format("bad face index '{}'", w[k]));
        // With 10 vertices read so far, 3 becomes 2 and -1 becomes 9.
        const std::int64_t at = i > 0 ? i - 1 : nv + i;
        // A relative index reaching back too far turns negative here; the upper bound keeps the
        // cast below lossless.
        if (at < 0 || at >= static_cast<std::int64_t>(kMaxCount)) {
          return std::unexpected(fmt::format("face index {} out of range", i));
        }
        corners.push_back(static_cast<std::uint32_t>(at));
      }
      fan(mesh, corners);
    }
  }
  const std::size_t nv = mesh.positions.size() / 3;
  for (const std::uint32_t i : mesh.indices) {
    // Only positive indices can fail here, as relative ones were resolved against vertices already
    // read. Adding 1 restores the number written in the file.
    if (i >= nv) return std::unexpected(fmt::format("face index {} out of range", i + 1));
  }
  return mesh;
}

std::expected<Mesh, std::string> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path));
  const std::string text = ss.str();
  // A mixed-case extension such as `.Off` is read as OBJ.
  const bool off = path.size() >= 4 && (path.ends_with(".off") || path.ends_with(".OFF"));
  auto mesh = off ? parse_off(text) : parse_obj(text);
  if (!mesh) return std::unexpected(fmt::format("{}: {}", path, mesh.error()));
  return mesh;
}

// Joins the corners of each triangle in a union-find over vertex indices, then deals the triangles
// out by root. Vertices at equal positions but with different indices do not connect, and vertices
// no triangle uses are left out.
std::vector<Mesh> split_components(const Mesh& mesh) {
  const std::size_t nv = mesh.positions.size() / 3, nt = mesh.indices.size() / 3;
  std::vector<std::uint32_t> parent(nv);
  std::iota(parent.begin(), parent.end(), 0u);
  // Climbs to the root and points each vertex it passes at its grandparent, which shortens later
  // searches.
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t a = find(mesh.indices[3 * t]);
    for (int k = 1; k < 3; ++k) {
      const std::uint32_t b = find(mesh.indices[3 * t + static_cast<std::size_t>(k)]);
      // a stays a root after the join, so it holds for the third corner without another search.
      if (a != b) parent[b] = a;
    }
  }
  // Each component keeps only its own vertices, renumbered in order of first use.
  std::vector<Mesh> out;
  // Maps a root vertex to its component's place in out; -1 means not met yet.
  std::vector<std::int64_t> slot(nv, -1);
  // One table serves all components, since a vertex belongs to just one of them.
  std::vector<std::uint32_t> local(nv, 0xFFFFFFFFu);
  for (std::size_t t = 0; t < nt; ++t) {
    const std::uint32_t root = find(mesh.indices[3 * t]);
    if (slot[root] < 0) {
      slot[root] = static_cast<std::int64_t>(out.size());
      out.emplace_back();
    }
    // Taken after emplace_back, which may move the elements of out.
    Mesh& m = out[static_cast<std::size_t>(slot[root])];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = mesh.indices[3 * t + static_cast<std::size_t>(k)];
      if (local[v] == 0xFFFFFFFFu) {
        // Read before the insert, so it is the new vertex's own number: 6 floats present give
        // index 2.
        local[v] = static_cast<std::uint32_t>(m.positions.size() / 3);
        m.positions.insert(m.positions.end(), mesh.positions.begin() + static_cast<std::ptrdiff_t>(3 * v),
                           mesh.positions.begin() + static_cast<std::ptrdiff_t>(3 * v + 3));
      }
      m.indices.push_back(local[v]);
    }
  }
  return out;
}

}  // namespace probe::mesh_file
