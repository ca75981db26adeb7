/*
 * Runs the clash commands through a fake application on small box models written to a temporary
 * directory, and checks the binary replies at fixed byte offsets. A typical test writes a model,
 * prepares a session from it, reads the session number from the reply, runs a rule with that
 * number and releases the session, which otherwise stays in a table shared by the whole process.
 * The cache test calls the functions beneath the commands to get at their statistics and the
 * session contents. The last tests need no application: they feed hand-built shards, meshes and
 * JSON arguments straight to the helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "clash/clash.hpp"
#include "clash_fixture.hpp"
#include "fake_app.hpp"
#include "geometry_stream/detail.hpp"
#include "geometry_stream/shard.hpp"
#include "model_data_util.hpp"

namespace ostrel::clash {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::FakeApp;
using ostrel::testing::ProxyBox;
using ostrel::testing::TempDir;

// Copies four bytes with memcpy, so `at` need not be aligned, and takes them in the machine's own
// byte order. The range is not checked: `at + 4` must not pass the end of `b`.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
float f32_at(std::span<const std::uint8_t> b, std::size_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One record of a rule reply, in the order of its 56 bytes: three integers (12), the distance (4),
// three float triples (36) and the flag (4). `a` and `b` are positions in the session's element
// list, the same numbering that the rule's groups use, not express ids.
struct Record {
  std::uint32_t a, b, kind;
  // Negative for an overlap, where it is the depth; positive for a gap; zero for faces that just
  // meet.
  float distance;
  std::array<float, 3> point, min, max;
  std::uint32_t estimated;
};

// Unpacks a rule reply: a 16-byte header with the record count at offset 8, then the records back
// to back. The checks are EXPECT because ASSERT can only be used in a function returning void, so
// a bad header is reported and decoding still goes on with the count it found.
std::vector<Record> records_of(std::span<const std::uint8_t> r) {
  std::vector<Record> out;
  EXPECT_EQ(u32_at(r, 0), kRuleMagic);
  EXPECT_EQ(u32_at(r, 4), 2u);
  const std::uint32_t n = u32_at(r, 8);
  // The count is widened to size_t before the multiplication, so a large one cannot wrap in 32
  // bits and match by accident.
  EXPECT_EQ(r.size(), 16 + 56 * std::size_t{n});
  for (std::uint32_t i = 0; i < n; ++i) {
    // Record 1 starts at 16 + 56 = 72 and its flag is at 72 + 52 = 124, so a reply with two
    // records ends at byte 128.
    const std::size_t at = 16 + 56 * std::size_t{i};
    Record x{u32_at(r, at), u32_at(r, at + 4), u32_at(r, at + 8), f32_at(r, at + 12), {}, {}, {}, u32_at(r, at + 52)};
    for (int k = 0; k < 3; ++k) {
      x.point[k] = f32_at(r, at + 16 + 4 * k);
      x.min[k] = f32_at(r, at + 28 + 4 * k);
      x.max[k] = f32_at(r, at + 40 + 4 * k);
    }
    out.push_back(x);
  }
  return out;
}

// Each test gets a new fixture object, and with it its own application, cache directory and model
// directory. The environment variables and the session table belong to the process, so they need
// explicit cleaning up.
class ClashCommands : public ::testing::Test {
 protected:
  // The cache directory variable counts only while a switch such as the renderer variable is
  // exactly "1", so the two are set together. The members are built before SetUp runs, so the
  // directory path is already known here.
  void SetUp() override {
    ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
    ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", cache_.path().c_str(), 1);
    ::setenv("OSTREL_CACHE_MIN_MESH_MS", "0", 1);
    geometry_stream::set_native_detail("medium");
  }
  // Later tests in the same process read these variables too, among them the ones that check how
  // the cache root is chosen.
  void TearDown() override {
    ::unsetenv("OSTREL_NATIVE_RENDERER");
    ::unsetenv("OSTREL_NATIVE_TEST_CACHE_DIR");
    ::unsetenv("OSTREL_CACHE_MIN_MESH_MS");
  }

  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. Using a name twice in one test overwrites the first model.
  std::string model(const std::string& name, const std::vector<ProxyBox>& boxes) {
    const fs::path p = models_.path() / name;
    std::ofstream(p, std::ios::binary) << testing::boxes_model(boxes);
    return p.string();
  }
  // An undispatched command is recorded as a failure and turned into an error reply, so callers
  // can read `kind` and `text` without testing an optional.
  Reply call(const std::string& command, json args) {
    auto r = app_.call(command, std::move(args));
    EXPECT_TRUE(r) << command;
    return r ? *r : Reply::fail("not dispatched");
  }
  // Prepares the model and runs one rule over all its elements; the session is released.
  std::vector<Record> rule(const std::string& path, int mode, double tolerance, double clearance, bool touch) {
    const Reply p = call("native_clash_prepare", {{"models", json::array({{{"path", path}}})}});
    EXPECT_EQ(p.kind, Reply::Kind::Bytes) << p.text;
    // Returning by hand stands in for ASSERT, which a function with a result cannot use. Without
    // it the reads below would run past the end of an error reply.
    if (p.kind != Reply::Kind::Bytes) return {};
    const std::uint32_t session = u32_at(p.bytes, 8);
    // The session number is at offset 8 and the element count at 12. All elements go into groupA
    // and groupB stays empty, which makes the rule test groupA against itself: two boxes give [0,
    // 1] and the single pair 0 and 1.
    json all = json::array();
    for (std::uint32_t i = 0; i < u32_at(p.bytes, 12); ++i) all.push_back(i);
    const Reply r = call("native_clash_run_rule", {{"sessionId", session},
                                                   {"groupA", all},
                                                   {"groupB", json::array()},
                                                   {"mode", mode},
                                                   {"tolerance", tolerance},
                                                   {"clearance", clearance},
                                                   {"reportTouch", touch}});
    // Released before the rule's reply is checked, so a failed rule does not leave its session
    // behind.
    call("native_clash_release", {{"sessionId", session}});
    EXPECT_EQ(r.kind, Reply::Kind::Bytes) << r.text;
    return r.kind == Reply::Kind::Bytes ? records_of(r.bytes) : std::vector<Record>{};
  }

  FakeApp app_;
  TempDir cache_{"clash_cache"};
  TempDir models_{"clash_models"};
};

// Each case is a model of two boxes and the one record, or none, that the rule must give. In the
// expected values kind 0 is an overlap, 1 a gap within the clearance and 2 a touch.
TEST_F(ClashCommands, KindsAndDepthsOfBoxProxies) {
  const ProxyBox cube{0, 0, 0, 1, 1, 1};
  struct Case {
    const char* name;
    std::vector<ProxyBox> boxes;
    int mode;
    double tolerance, clearance;
    bool touch;
    std::optional<std::uint32_t> kind;  // nothing: no record
    double distance = 0;
    std::uint32_t estimated = 0;
  };
  // The depth is the shortest way apart. Cubes 0.8 apart in x overlap by 1 - 0.8 = 0.2. The buried
  // box ends at x = 5 in a box starting at 0, so it needs 5 to get out on that side, against 6 on
  // the other side or along z. The slab would need 1.6 along z, yet the result is its thickness of
  // 0.2, flagged as estimated. The last two cases share a gap of 1.005 - 1 = 0.005: a touch within
  // tolerance 0.01 in mode 0, a clearance record in mode 1.
  const std::vector<Case> cases = {
      {"overlapping cubes", {cube, {0.8, 0, 0, 1, 1, 1}}, 0, 0.001, 0, false, 0, -0.2, 0},
      // Overlapping walls whose faces never cross: a clash all the same, as deep as they are thick.
      {"collinear walls", {{0, 0, 0, 5, 0.2, 3}, {4, 0, 0, 5, 0.2, 3}}, 0, 0.001, 0, false, 0, -0.2, 0},
      {"box buried in a box", {{0, 0, 0, 10, 10, 10}, {4, 4, 4, 1, 1, 2}}, 0, 0, 0, false, 0, -5.0, 0},
      {"slab piercing a column", {{0, 0, 0, 0.4, 0.4, 3}, {-2, -2, 1.4, 4, 4, 0.2}}, 0, 0.001, 0, false, 0, -0.2, 1},
      {"shared face, touches listed", {cube, {1, 0, 0, 1, 1, 1}}, 0, 0.001, 0, true, 2, 0.0, 0},
      {"shared face", {cube, {1, 0, 0, 1, 1, 1}}, 0, 0.001, 0, false, std::nullopt},
      {"0.005 apart at tolerance 0.01", {cube, {1.005, 0, 0, 1, 1, 1}}, 0, 0.01, 0, true, 2, 0.005, 0},
      {"0.005 apart in mode 1", {cube, {1.005, 0, 0, 1, 1, 1}}, 1, 0.01, 0.05, false, 1, 0.005, 0},
  };
  // The cases share one model directory, so the counter gives each its own file name.
  int k = 0;
  for (const Case& c : cases) {
    const auto records = rule(model("case" + std::to_string(k++) + ".ifc", c.boxes), c.mode, c.tolerance,
                              c.clearance, c.touch);
    // This must be an ASSERT, since the lines below index records[0].
    ASSERT_EQ(records.size(), c.kind ? 1u : 0u) << c.name;
    if (!c.kind) continue;
    EXPECT_EQ(records[0].kind, *c.kind) << c.name;
    // The distance travels as a 32-bit float, so 0.2 does not come back as exactly the double 0.2.
    EXPECT_NEAR(records[0].distance, c.distance, 1e-6) << c.name;
    EXPECT_EQ(records[0].estimated, c.estimated) << c.name;
    EXPECT_EQ(records[0].a, 0u) << c.name;
    EXPECT_EQ(records[0].b, 1u) << c.name;
  }
  // A cube turned by 45 degrees pushed into another: its oriented-box depth, not estimated.
  const auto turned = rule(model("turned.ifc", {cube, {1.2, 0.5, 0, 1, 1, 1, M_PI / 4}}), 0, 0.001, 0, false);
  // Along the diagonal between x and y the first cube reaches 1.414 and the turned one begins at
  // (1.2 + 0.5) / 1.414 = 1.202, an overlap of about 0.212. Along x alone it would be about 0.507,
  // because the turned cube's leftmost corner is at 0.493.
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0].kind, 0u);
  EXPECT_EQ(turned[0].estimated, 0u);
  EXPECT_LT(turned[0].distance, -0.1);
}

// Checks the prepare reply entry by entry. After the 16-byte header each element takes 32 bytes:
// model index, express id, three floats of minimum and three of maximum. Entry 0 is therefore at
// 16 and entry 1 at 48.
TEST_F(ClashCommands, PrepareTwoModelsIncludeAndOriginShift) {
  const std::string a = model("a.ifc", {{0, 0, 0, 1, 1, 1}, {3, 0, 0, 1, 1, 1}});
  const std::string b = model("b.ifc", {{0, 0, 0, 2, 2, 2}});
  // The two models use the two accepted forms: an object with named keys, and an array whose first
  // item is the path.
  const Reply p = call("native_clash_prepare",
                       {{"models", json::array({{{"path", a}, {"include", {130}}, {"originShift", {10, 0, 0}}},
                                                json::array({b})})}});
  ASSERT_EQ(p.kind, Reply::Kind::Bytes) << p.text;
  ASSERT_EQ(u32_at(p.bytes, 0), kPrepareMagic);
  ASSERT_EQ(u32_at(p.bytes, 12), 2u);
  EXPECT_EQ(u32_at(p.bytes, 16), 0u);    // model index
  EXPECT_EQ(u32_at(p.bytes, 20), 130u);  // the second proxy of a.ifc only
  EXPECT_FLOAT_EQ(f32_at(p.bytes, 24), 3.0F - 10.0F);  // min x, shifted
  EXPECT_FLOAT_EQ(f32_at(p.bytes, 36), 4.0F - 10.0F);  // max x
  // Express ids start again in each file, so only the model index tells this 110 from the first
  // proxy of a.ifc.
  EXPECT_EQ(u32_at(p.bytes, 48), 1u);
  EXPECT_EQ(u32_at(p.bytes, 52), 110u);
  // Y up: the model's z (0 to 2) is y, its y (0 to 2) is minus z.
  EXPECT_FLOAT_EQ(f32_at(p.bytes, 60), 0.0F);
  // Negating an axis swaps its ends: the minimum here is minus the largest model y, -2, and the
  // maximum would be minus the smallest.
  EXPECT_FLOAT_EQ(f32_at(p.bytes, 64), -2.0F);
  EXPECT_FLOAT_EQ(f32_at(p.bytes, 72), 2.0F);
  const std::uint32_t first = u32_at(p.bytes, 8);

  // An empty `include` selects nothing, whereas leaving it out selects everything, as the bounds
  // request below shows with its two elements.
  const Reply none = call("native_clash_prepare", {{"models", json::array({{{"path", a}, {"include", json::array()}}})}});
  ASSERT_EQ(none.kind, Reply::Kind::Bytes);
  EXPECT_EQ(u32_at(none.bytes, 12), 0u);
  EXPECT_GT(u32_at(none.bytes, 8), first);  // a session all the same, with the next number
  const Reply bounds = call("native_clash_bounds", {{"models", json::array({{{"path", a}}})}});
  ASSERT_EQ(bounds.kind, Reply::Kind::Bytes);
  EXPECT_EQ(u32_at(bounds.bytes, 0), kBoundsMagic);
  EXPECT_EQ(u32_at(bounds.bytes, 12), 2u);
  // Two entries of 32 bytes follow the header, the same size per element as in a prepare reply.
  EXPECT_EQ(bounds.bytes.size(), 16u + 64u);
  call("native_clash_release", {{"sessionId", first}});
  call("native_clash_release", {{"sessionId", u32_at(none.bytes, 8)}});
}

// Covers three stages of failure: arguments that do not decode, models that cannot be read, and
// sessions that are not there. The second half follows one session through a rule, its release and
// what comes after.
TEST_F(ClashCommands, ErrorsAndReleases) {
  const std::string a = model("a.ifc", {{0, 0, 0, 1, 1, 1}, {0.5, 0, 0, 1, 1, 1}});
  struct Case {
    const char* command;
    json args;
    std::string error;  // a prefix of the expected error text
  };
  // A session number must fit 32 unsigned bits: -1 and 4294967296 (2^32) fail in decoding, while
  // 7000000 decodes and fails only at the lookup. A missing file and a directory given as the
  // model both end as read errors.
  const std::vector<Case> cases = {
      {"native_clash_run_rule",
       {{"sessionId", 7000000},
        {"groupA", {0}},
        {"groupB", json::array()},
        {"mode", 0},
        {"tolerance", 0.0},
        {"clearance", 0.0},
        {"reportTouch", false}},
       "no clash session 7000000"},
      {"native_clash_release", {{"sessionId", -1}}, "invalid args `sessionId`"},
      {"native_clash_release", {{"sessionId", 4294967296}}, "invalid args `sessionId`"},
      {"native_clash_element_triangles", {{"model", {{"path", a}, {"include", json::array()}}}},
       "native_clash_element_triangles requires a non-empty `include`"},
      {"native_clash_element_triangles", {{"model", {{"path", a}}}},
       "native_clash_element_triangles requires a non-empty `include`"},
      {"native_clash_element_triangles", json::object(), "invalid args `model`"},
      {"native_clash_prepare", {{"models", json::array({{{"path", (models_.path() / "missing.ifc").string()}}})}},
       "read error: "},
      {"native_clash_bounds", {{"models", json::array({{{"path", models_.path().string()}}})}}, "read error: "},
      {"native_clash_prepare", {{"models", json::array({json::array()})}}, "invalid args `models`"},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.command, c.args);
    ASSERT_EQ(r.kind, Reply::Kind::Error) << c.command << " " << c.args.dump();
    // Only the start is compared, since a read error goes on with text from the system. substr
    // stops at the end of a shorter reply, which then simply differs.
    EXPECT_EQ(r.text.substr(0, c.error.size()), c.error) << r.text;
  }
  // Releasing a number that has no session is not an error, unlike running a rule in it.
  EXPECT_EQ(call("native_clash_release", {{"sessionId", 7000001}}).text, "null");
  // Released twice: null both times; a rule in it afterwards finds no session.
  const Reply p = call("native_clash_prepare", {{"models", json::array({{{"path", a}}})}});
  const std::uint32_t s = u32_at(p.bytes, 8);
  // The model has only elements 0 and 1. Positions 2 and 99 are passed over, so the one pair still
  // gives one record.
  const json rule = {{"sessionId", s},     {"groupA", {0, 1, 2, 99}}, {"groupB", json::array()}, {"mode", 0},
                     {"tolerance", 0.001}, {"clearance", 0.0},        {"reportTouch", false}};
  const Reply r = call("native_clash_run_rule", rule);
  ASSERT_EQ(r.kind, Reply::Kind::Bytes);
  EXPECT_EQ(records_of(r.bytes).size(), 1u);
  // With every position out of range the reply is still a valid one, with a count of 0 at offset
  // 8.
  json past = rule;
  past["groupA"] = {5, 6};
  EXPECT_EQ(u32_at(call("native_clash_run_rule", past).bytes, 8), 0u);
  EXPECT_EQ(call("native_clash_release", {{"sessionId", s}}).text, "null");
  EXPECT_EQ(call("native_clash_release", {{"sessionId", s}}).text, "null");
  EXPECT_EQ(call("native_clash_run_rule", rule).text, "no clash session " + std::to_string(s));
}

// The reply has a 16-byte header with the element count at 8, then for each element its id, float
// count and index count, followed by the floats and the indices. The unknown id 999 is left out
// without an error, so the count is 1.
TEST_F(ClashCommands, ElementTriangles) {
  const std::string a = model("a.ifc", {{0, 0, 0, 1, 1, 1}, {3, 0, 0, 1, 1, 1}});
  const Reply r = call("native_clash_element_triangles", {{"model", {{"path", a}, {"include", {130, 999}}}}});
  ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.text;
  EXPECT_EQ(u32_at(r.bytes, 0), kTrianglesMagic);
  ASSERT_EQ(u32_at(r.bytes, 8), 1u);
  EXPECT_EQ(u32_at(r.bytes, 16), 130u);
  // This counts floats, not vertices: 24 vertices would be 72 floats.
  const std::uint32_t floats = u32_at(r.bytes, 20);
  const std::uint32_t indices = u32_at(r.bytes, 24);
  EXPECT_EQ(floats % 3, 0u);
  // A box has 6 faces of 2 triangles each, so at least 6 * 2 * 3 = 36 indices, however the
  // vertices are shared.
  EXPECT_GE(indices, 36u);
  EXPECT_EQ(r.bytes.size(), 28u + 4u * (floats + indices));
  // The indices start after the floats, and each must name an existing vertex, hence the limit of
  // a third of the float count.
  for (std::uint32_t i = 0; i < indices; ++i) EXPECT_LT(u32_at(r.bytes, 28 + 4 * (floats + i)), floats / 3);
}

// Prepares the same model twice, first by meshing it and then from the cache that a streaming run
// leaves behind, and demands identical results.
TEST_F(ClashCommands, CachedShardsServeTheModelWithTheSameGeometry) {
  const std::string a = model("a.ifc", {{0, 0, 0, 1, 1, 1}, {0.8, 0, 0, 1, 1, 1}, {5, 0, 0, 1, 1, 1}});
  // The nonzero origin shift makes the comparison cover the shifting as well, on the meshed and on
  // the cached path.
  const std::vector<ClashModelInput> models{ClashModelInput{a, {1, 2, 3}, std::nullopt}};
  PrepareStats fresh;
  const auto before = native_clash_prepare(app_, models, &fresh);
  ASSERT_TRUE(before);
  // The model has three elements but the count is 1, so it goes up per model and not per element.
  EXPECT_EQ(fresh.remeshed, 1u);
  // A streaming run commits the cache entry; then the cache serves the same elements and boxes.
  const auto streamed = app_.call("get_geometry_streaming_from_path", {{"path", a}, {"cacheKey", "k"}});
  ASSERT_TRUE(streamed && streamed->ok()) << (streamed ? streamed->text : "");
  PrepareStats cached;
  const auto after = native_clash_prepare(app_, models, &cached);
  ASSERT_TRUE(after);
  EXPECT_EQ(cached.remeshed, 0u);
  EXPECT_EQ(cached.elements, 3u);
  EXPECT_EQ(cached.tris, fresh.tris);
  // The sizes must agree first, because this form of std::equal reads as many bytes from `after`
  // as `before` has.
  ASSERT_EQ(before->size(), after->size());
  EXPECT_TRUE(std::equal(before->begin() + 12, before->end(), after->begin() + 12));  // past the session number
  // The sessions hold the same vertices, triangles and boxes, bit for bit.
  const auto elements_of = [](std::uint32_t id) {
    // The prepare reply carries only ids and boxes, so the vertices and indices have to be read
    // from the session table itself.
    const std::shared_ptr<SessionSlot> slot = sessions().map.at(id);
    return slot->session.elements();
  };
  const auto fresh_elements = elements_of(u32_at(*before, 8));
  const auto cached_elements = elements_of(u32_at(*after, 8));
  ASSERT_EQ(fresh_elements.size(), cached_elements.size());
  for (std::size_t e = 0; e < fresh_elements.size(); ++e) {
    // The floats are compared exactly: geometry that passed through the cache may not differ even
    // by rounding.
    EXPECT_EQ(fresh_elements[e].vertices, cached_elements[e].vertices) << e;
    EXPECT_EQ(fresh_elements[e].indices, cached_elements[e].indices) << e;
    EXPECT_EQ(fresh_elements[e].bounds, cached_elements[e].bounds) << e;
  }
  native_clash_release(u32_at(*before, 8));
  native_clash_release(u32_at(*after, 8));
}

// Shards built by hand: the checks of the header and of each record.
Bytes shard(std::uint32_t magic, std::uint32_t version, std::vector<std::array<std::uint32_t, 7>> records,
            std::uint32_t p, std::uint32_t n, std::uint32_t i, std::size_t pad = 0) {
  // A shard is a 32-byte header, 44 bytes per record and then the pools. The buffer starts as
  // zeros, so fields not written below stay 0. `pad` is the real byte length of the pools, kept
  // apart from the declared counts so that the two can disagree; a consistent shard has pad = 4 *
  // (p + n + i).
  Bytes out(32 + 44 * records.size() + pad, 0);
  const auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  put(0, magic);
  put(4, version);
  put(8, static_cast<std::uint32_t>(records.size()));
  put(12, p);
  put(16, n);
  put(20, i);
  for (std::size_t r = 0; r < records.size(); ++r) {
    // Only the first 7 of a record's 11 words are given: the id, then an offset and a count for
    // each of the three pools.
    for (int k = 0; k < 7; ++k) put(32 + 44 * r + 4 * k, records[r][k]);
  }
  return out;
}

// A bad header rejects the whole shard and hands on no mesh. A bad record is only skipped: the
// call still succeeds and the other meshes arrive.
TEST(ClashShards, ChecksOfHeadersAndRecords) {
  const std::uint32_t magic = geometry_stream::kShardMagic;
  struct Case {
    const char* name;
    Bytes bytes;
    bool accepted;
    std::vector<std::uint32_t> ids;  // the meshes handed on
  };
  // Pools of 3 + 0 + 3 words need 24 bytes, so a pad of 20 is too short, while 9 + 0 + 6 words
  // fill the 60 of the good shard. A record at offset 3 with count 7 ends at 10, past a pool of 9.
  // In 32 bits 0xFFFFFFFF + 2 and 0xFFFFFFFE + 3 both wrap to 1, which would look in range.
  const std::vector<Case> cases = {
      {"too short", Bytes(20, 0), false, {}},
      {"wrong magic", shard(magic + 1, 1, {}, 0, 0, 0), false, {}},
      {"wrong version", shard(magic, 2, {}, 0, 0, 0), false, {}},
      {"pools past the end", shard(magic, 1, {{1, 0, 3, 0, 0, 0, 3}}, 3, 0, 3, 20), false, {}},
      // 4 (P + N + I) wraps to 0 in 32 bits: the length check must be done in 64.
      {"counts that wrap", shard(magic, 1, {{1, 0, 3, 0, 0, 0, 3}}, 0x40000000u, 0, 0), false, {}},
      {"good", shard(magic, 1, {{1, 0, 3, 0, 0, 0, 3}, {2, 3, 6, 0, 0, 3, 3}}, 9, 0, 6, 60), true, {1, 2}},
      {"record past its pool", shard(magic, 1, {{1, 0, 3, 0, 0, 0, 3}, {2, 3, 7, 0, 0, 3, 3}}, 9, 0, 6, 60), true, {1}},
      // offset + count wraps in 32 bits.
      {"record offset that wraps", shard(magic, 1, {{1, 0xFFFFFFFFu, 2, 0, 0, 0, 3}}, 9, 0, 6, 60), true, {}},
      {"index range that wraps", shard(magic, 1, {{1, 0, 3, 0, 0, 0xFFFFFFFEu, 3}}, 9, 0, 6, 60), true, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> ids;
    const bool ok = for_each_shard_mesh(c.bytes, [&](const ShardMesh& m) { ids.push_back(m.express_id); });
    EXPECT_EQ(ok, c.accepted) << c.name;
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// Seven floats hold two whole vertices, so the trailing 9 is dropped. The shift is subtracted: (1,
// 2, 3) less (1, 0, 0) is (0, 2, 3). The second mesh's indices rise by the two vertices already
// held, so 0, 1, 1 becomes 2, 3, 3.
TEST(ClashGather, PushMeshKeepsWholeVerticesAndOffsetsIndices) {
  ElementGeom g;
  const std::vector<float> first = {0, 0, 0, 1, 2, 3, 9};  // a trailing float that is not a vertex
  const std::vector<std::uint32_t> idx = {0, 1, 1};
  g.push_mesh(first, idx, {1, 0, 0});
  g.push_mesh(first, idx, {0, 0, 0});
  EXPECT_EQ(g.positions, (std::vector<float>{-1, 0, 0, 0, 2, 3, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(g.indices, (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 3}));
  // The box grows over both calls: the low x comes from the shifted mesh and the high x from the
  // unshifted one.
  EXPECT_EQ(g.min, (std::array<float, 3>{-1, 0, 0}));
  EXPECT_EQ(g.max, (std::array<float, 3>{1, 2, 3}));
}

// A model may come as an object or as an array in the order path, origin shift, include, whose
// later items may be left out. Unknown keys are ignored and a null `include` counts as absent.
TEST(ClashGather, ModelInputDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a prefix
  };
  const std::vector<Case> cases = {
      {R"({"path":"a.ifc"})", std::nullopt},
      {R"({"path":"a.ifc","include":null,"originShift":[1,2,3],"other":5})", std::nullopt},
      {R"(["a.ifc"])", std::nullopt},
      {R"(["a.ifc",[1,2,3],[5]])", std::nullopt},
      {R"([])", "invalid length 0, expected struct ClashModelInput"},
      {R"(["a.ifc",[1,2,3],[5],4])", "invalid length 4"},
      {R"({"path":"a.ifc","path":"b.ifc"})", "duplicate field `path`"},
      {R"({"include":[1]})", "missing field `path`"},
      {R"({"path":"a.ifc","originShift":[1,2]})", "invalid length 2"},
      {R"({"path":"a.ifc","include":[-1]})", "invalid value"},
      {R"("a.ifc")", "invalid type: string \"a.ifc\", expected struct ClashModelInput"},
  };
  for (const Case& c : cases) {
    // A parsed JSON object keeps one value per key, so a repeated `path` can only be reported from
    // the notes taken during parsing.
    auto parsed = parse_noting_repeats(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto r = detail::ArgType<ClashModelInput>::from(ArgValue(parsed->value, &parsed->repeated));
    EXPECT_EQ(r.has_value(), !c.error.has_value()) << c.text;
    if (!r && c.error) {
      EXPECT_EQ(r.error().substr(0, c.error->size()), *c.error) << c.text;
    }
  }
  RepeatedKeys none;
  const json v = json::parse(R"(["a.ifc",[1,2,3],[5,6]])");
  const auto r = detail::ArgType<ClashModelInput>::from(ArgValue(v, &none));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin_shift, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(r->include, (std::vector<std::uint32_t>{5, 6}));
}

}  // namespace
}  // namespace ostrel::clash
