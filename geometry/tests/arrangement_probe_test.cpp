// korvo-probe arrange on small fixture files: the report line, the pieces it writes, bad input.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct ProbeRun {
  // Stays -1 when popen fails or the child does not exit normally, so neither case can pass for
  // the exit codes 0 and 1 that the tests expect.
  int code = -1;
  std::string out;
};

ProbeRun probe(const std::string& args) {
  ProbeRun r;
  // Only stdout is captured, because the tests parse the whole output as one JSON document and a
  // stray stderr line would break that. The shell splits args at spaces.
  const std::string cmd = std::string(KORVO_PROBE) + " arrange " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (const std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string data(const char* name) { return std::string(KORVO_ARRANGE_DATA) + "/" + name; }

// Six times the volume of an OFF file's triangles, and whether every edge is used once each way.
struct OffCheck {
  double volume6 = 0;
  bool closed = false;
  std::size_t faces = 0;
};

// Sums over the faces as they are read, taking each as a triangle; the edge count ne is read only
// to move past it.
OffCheck read_off(const std::string& path) {
  std::ifstream in(path);
  std::string header;
  std::size_t nv = 0, nf = 0, ne = 0;
  in >> header >> nv >> nf >> ne;
  std::vector<std::array<double, 3>> v(nv);
  for (auto& p : v) in >> p[0] >> p[1] >> p[2];
  OffCheck c;
  std::map<std::pair<std::size_t, std::size_t>, int> edges;
  for (std::size_t f = 0; f < nf; ++f) {
    std::size_t n = 0, a = 0, b = 0, d = 0;
    in >> n >> a >> b >> d;
    const auto &p = v[a], &q = v[b], &r = v[d];
    // p · (q × r) is six times the signed volume of the tetrahedron from the origin to the face.
    // Over a closed surface the terms add up to the enclosed volume, positive when faces point
    // outward.
    c.volume6 += p[0] * (q[1] * r[2] - q[2] * r[1]) + p[1] * (q[2] * r[0] - q[0] * r[2]) + p[2] * (q[0] * r[1] - q[1] * r[0]);
    // Both directions share the sorted key: 2 to 5 adds 1 and 5 to 2 subtracts 1, so a matched
    // pair leaves 0.
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, d}, std::pair{d, a}}) edges[{std::min(x, y), std::max(x, y)}] += x < y ? 1 : -1;
  }
  c.faces = nf;
  // A file that could not be opened has failed without reaching its end, so it is not closed even
  // though no edge was counted.
  c.closed = in.good() || in.eof();
  for (const auto& [e, n] : edges) c.closed = c.closed && n == 0;
  return c;
}

TEST(ArrangeProbe, BoxThroughCube) {
  const std::string prefix = (std::filesystem::temp_directory_path() / "korvo_arrange_probe_").string();
  const ProbeRun r = probe(data("cube.off") + " " + data("through.obj") + " --out " + prefix);
  ASSERT_EQ(r.code, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["entry"], "arrange");
  EXPECT_EQ(j["failures"], 0);
  EXPECT_EQ(j["conforming"], true);
  EXPECT_EQ(j["operands"], 24);
  EXPECT_EQ(j["tripped"], false);
  EXPECT_GT(j["segments"].template get<int>(), 0);
  const OffCheck host = read_off(prefix + "0.off"), cutter = read_off(prefix + "1.off");
  EXPECT_TRUE(host.closed);
  EXPECT_TRUE(cutter.closed);
  // Volumes 1 and 0.5, times six; the sign also checks that the written faces still point outward.
  EXPECT_DOUBLE_EQ(host.volume6, 6.0);
  EXPECT_DOUBLE_EQ(cutter.volume6, 3.0);
  EXPECT_EQ(j["pieces"][0], host.faces);
  std::filesystem::remove(prefix + "0.off");
  std::filesystem::remove(prefix + "1.off");

  // The other entries: components, and three operands.
  const ProbeRun comps = probe(data("cube.off") + " " + data("through.obj") + " " + data("through.obj") + " --components");
  ASSERT_EQ(comps.code, 0);
  EXPECT_EQ(nlohmann::json::parse(comps.out)["entry"], "arrange_components");
  // The first and third operands are the same cube, so their surfaces coincide entirely.
  const ProbeRun many = probe(data("cube.off") + " " + data("through.obj") + " " + data("cube.off"));
  ASSERT_EQ(many.code, 0);
  const auto m = nlohmann::json::parse(many.out);
  EXPECT_EQ(m["entry"], "arrange_many");
  EXPECT_EQ(m["pieces"].size(), 3u);
  EXPECT_EQ(m["failures"], 0);
}

// Failures must still print JSON to stdout. The last case is a flag with neither its value nor
// operands.
TEST(ArrangeProbe, BadInput) {
  for (const std::string& args : {data("missing.off") + " " + data("cube.off"), data("bad_index.off") + " " + data("cube.off"),
                                 data("bad_header.off") + " " + data("cube.off"), std::string("--out")}) {
    const ProbeRun r = probe(args);
    EXPECT_EQ(r.code, 1) << args;
    EXPECT_TRUE(nlohmann::json::parse(r.out).contains("error")) << args;
  }
}

}  // namespace
