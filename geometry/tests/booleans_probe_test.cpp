// korvo-probe boolean on small fixture files: exact volumes, closure, and bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Runs the korvo-probe program as a child process and checks what it prints and how it exits. The
// helper builds the shell command and gathers standard output and the exit code into a ProbeRun,
// and the tests parse that text as JSON or look at the code alone. Exact codes are expected, 0 for
// success and 1 for a refusal, so a crash does not pass for a refusal.
struct ProbeRun {
  int code = -1;
  std::string out;
};

ProbeRun probe(const std::string& args) {
  ProbeRun r;
  const std::string cmd = std::string(KORVO_PROBE) + " boolean " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (const std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // The output has been read to its end by now; pclose then waits for the child and hands back its
  // exit status.
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string data(const char* name) { return std::string(KORVO_BOOLEAN_DATA) + "/" + name; }

TEST(BooleanProbe, ExactVolumesAndClosure) {
  struct Case {
    std::string args;
    const char* entry;
    const char* volume;
    bool strict_closed;
  };
  // Volumes are compared as text, so they must print just as written here. The difference and the
  // intersection of the first two files add up to 3/4 + 1/4 = 1, and --kernel changes the entry
  // that answers but not the volume.
  const Case cases[] = {
      {"difference " + data("cube.off") + " " + data("through.off") + " --kernel", "difference_all", "3/4", true},
      {"difference " + data("cube.off") + " " + data("through.off"), "subtract_with_change", "3/4", true},
      {"intersection " + data("cube.off") + " " + data("through.off"), "intersection_tris", "1/4", true},
      {"union " + data("cube.off") + " " + data("face.off"), "union_with_conformity", "2", true},
      {"union " + data("cube.off") + " " + data("face.off") + " --kernel", "union_all", "2", true},
      // Sharing only an edge: closed, though the edge is used twice each way.
      {"union " + data("cube.off") + " " + data("edge.off"), "union_with_conformity", "2", false},
      {"difference " + data("bar.off") + " " + data("slots.off") + " --split", "subtract_many_with_conformity", "11/4",
       true},
      {"union " + data("cube.off") + " " + data("face.off") + " " + data("edge.off"), "nary_union::arrange", "3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ProbeRun r = probe(c.args);
    // ASSERT stops before the parse, which would throw on output that is not JSON.
    ASSERT_EQ(r.code, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["entry"], c.entry);
    EXPECT_EQ(j["volume"], c.volume);
    EXPECT_EQ(j["closed"], true);
    EXPECT_EQ(j["strict_closed"], c.strict_closed);
    EXPECT_EQ(j["outward"], true);
    EXPECT_EQ(j["conforming"], true);
    EXPECT_EQ(j["tripped"], false);
    if (c.args.ends_with("--kernel")) {
      EXPECT_EQ(j["volume_exact"], c.volume);
    }
  }
}

TEST(BooleanProbe, WritesTheResultAndRefusesBadInput) {
  const std::string out = (std::filesystem::temp_directory_path() / "korvo_boolean_probe.off").string();
  const ProbeRun r = probe("difference " + data("cube.off") + " " + data("through.off") + " --out " + out);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
  // Refused in turn: a lone operand, an unknown operation, a missing file, and a third operand for
  // intersection.
  EXPECT_EQ(probe("difference " + data("cube.off")).code, 1);
  EXPECT_EQ(probe("xor " + data("cube.off") + " " + data("face.off")).code, 1);
  EXPECT_EQ(probe("difference " + data("cube.off") + " " + data("missing.off")).code, 1);
  EXPECT_EQ(probe("intersection " + data("cube.off") + " " + data("face.off") + " " + data("edge.off")).code, 1);
}

}  // namespace
