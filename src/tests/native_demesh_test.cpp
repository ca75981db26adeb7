// Element de-meshing: attribution of global ids, the command's replies and errors, the reasons of
// skipped elements, and the refill worker's merging and memory of failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_app.hpp"
#include "model_data_util.hpp"
#include "native_demesh/native_demesh.hpp"
#include "native_model/native_model.hpp"
#include "walls_fixture.hpp"

namespace ostrel::native_demesh {
namespace {

using ostrel::testing::FakeApp;
using ostrel::testing::TempDir;

// One row of equal walls #107, #115, #123, ... in millimetres; #7 is a direction without geometry.
std::string walls(int count) { return testing::walls_model(count); }

ModelRecord record(std::string id, std::string path, std::int64_t offset, std::int64_t max) {
  ModelRecord r;
  r.id = std::move(id);
  r.name = r.id;
  r.path = std::move(path);
  r.offset = offset;
  r.max_express_id = max;
  return r;
}

TEST(Owner, RangesAreOpenBelowAndFirstRecordWins) {
  const std::vector<ModelRecord> models{record("a", "/a", 0, 100), record("b", "/b", 100, 50),
                                        record("c", "/c", 120, 100)};
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, nullptr}, {1, "a"}, {100, "a"}, {101, "b"}, {150, "b"}, {151, "c"}, {220, "c"}, {221, nullptr}, {-5, nullptr}};
  for (const auto& [id, expected] : cases) {
    const ModelRecord* r = owner(models, id);
    if (expected == nullptr) {
      EXPECT_EQ(r, nullptr) << id;
    } else {
      ASSERT_NE(r, nullptr) << id;
      EXPECT_EQ(r->id, expected) << id;
    }
  }
}

TEST(Simplify, LevelsAndReasons) {
  const std::string model = walls(2);
  for (std::uint8_t bad : {0, 6}) {
    const std::uint32_t ids[] = {107};
    auto r = simplify(model, ids, bad, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("demesh level {} is outside 1-5", bad));
  }
  const std::uint32_t ids[] = {107, 7, 107, 999, 115};
  auto pass = simplify(model, ids, 5, 2);
  ASSERT_TRUE(pass) << pass.error();
  ASSERT_EQ(pass->simplified.size(), 3u);
  EXPECT_EQ(pass->simplified[0].id, 107u);
  EXPECT_EQ(pass->simplified[2].id, 115u);
  // The same id twice gives the same element twice.
  EXPECT_EQ(pass->simplified[0].positions, pass->simplified[1].positions);
  EXPECT_EQ(pass->simplified[0].indices, pass->simplified[1].indices);
  EXPECT_EQ(pass->skipped, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "no-geometry"}, {999, "no-geometry"}}));
  // Level 5 is the bounding box, in the element's own frame and the file's unit (millimetres).
  const auto& box = pass->simplified[2];
  EXPECT_EQ(box.tris_after, 12u);
  EXPECT_EQ(box.level, 5);
  double max_z = 0;
  for (std::size_t i = 2; i < box.positions.size(); i += 3) max_z = std::max(max_z, box.positions[i]);
  EXPECT_NEAR(max_z, 2500.0, 1e-6);
  EXPECT_EQ(box.mesh.express_id, 115u);
  EXPECT_EQ(box.mesh.role, 0);
}

class Demesh : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("walls.ifc", walls(3)).string();
    ASSERT_TRUE(native_model::acquire(path_));
    app_.state.with([&](panel_state::StateHub& hub) { hub.models.push_back(record("m0", path_, 1000, 200)); });
  }
  void TearDown() override { native_model::native_model_close(path_); }

  Reply call(json ids, json level) { return *app_.call("native_demesh", {{"ids", ids}, {"level", level}}); }

  TempDir dir_{"demesh"};
  std::string path_;
  FakeApp app_;
};

TEST_F(Demesh, CommandRepliesAndErrors) {
  EXPECT_EQ(call(json::array(), 0).text, "[]");
  const std::pair<json, std::string> errors[] = {
      {json{1107, 5000}, "Element is no longer loaded"},
      {json{1107}, "demesh level 0 is outside 1-5"},
  };
  EXPECT_EQ(call(errors[0].first, 3).text, errors[0].second);
  EXPECT_EQ(call(errors[1].first, 0).text, errors[1].second);
  EXPECT_EQ(call(json{1107}, 6).text, "demesh level 6 is outside 1-5");
  EXPECT_FALSE(call(json{1107}, 300).ok());  // not an 8-bit level

  Reply r = call(json{1107, 1007}, 5);
  ASSERT_TRUE(r.ok()) << r.text;
  const json reply = json::parse(r.text);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["modelId"], "m0");
  ASSERT_EQ(reply[0]["elements"].size(), 1u);
  const json& e = reply[0]["elements"][0];
  EXPECT_EQ(e["id"], 107);
  EXPECT_EQ(e["trisAfter"], 12);
  EXPECT_EQ(e["color"].size(), 4u);
  EXPECT_EQ(reply[0]["skipped"], (json::array({{{"id", 7}, {"reason", "no-geometry"}}})));
  EXPECT_TRUE(render_cached(path_, 107, 5));
  // Key order of the element objects.
  EXPECT_TRUE(r.text.find(R"({"color":)") != std::string::npos);

  native_model::native_model_close(path_);
  EXPECT_EQ(call(json{1107}, 5).text, "native model not open: " + path_);
  ASSERT_TRUE(native_model::acquire(path_));
}

TEST_F(Demesh, ReconcileMergesAndRemembersFailuresPerOpenModel) {
  const auto models = app_.state.with([](panel_state::StateHub& hub) { return hub.models; });
  // Not an array: no rows, no work.
  reconcile(models, json{{"x", 1}});
  EXPECT_TRUE(last_rows().empty());
  const auto runs0 = refill_runs();

  // Rows: two walls at level 2, one outside every model, one malformed.
  reconcile(models, json::parse(R"([[1115,2],[1123,2],[99999,2],["x",2],[1115,-1]])"));
  EXPECT_EQ(last_rows().size(), 3u);
  wait_refill_idle();
  EXPECT_TRUE(render_cached(path_, 115, 2));
  EXPECT_TRUE(render_cached(path_, 123, 2));
  EXPECT_EQ(refill_runs(), runs0 + 1);  // one pipeline run for both
  // Everything cached: nothing to do.
  reconcile(models, json::parse(R"([[1115,2],[1123,2]])"));
  wait_refill_idle();
  EXPECT_EQ(refill_runs(), runs0 + 1);

  // A level outside 1-5 fails once and is not tried again while the model stays open.
  reconcile(models, json::parse(R"([[1115,9],[1007,3]])"));
  wait_refill_idle();
  EXPECT_EQ(refill_runs(), runs0 + 3);
  for (int i = 0; i < 3; ++i) reconcile(models, json::parse(R"([[1115,9],[1007,3]])"));
  wait_refill_idle();
  EXPECT_EQ(refill_runs(), runs0 + 3);
  EXPECT_FALSE(render_cached(path_, 115, 9));

  // Reopened, the model is tried again.
  native_model::native_model_close(path_);
  ASSERT_TRUE(native_model::acquire(path_));
  reconcile(models, json::parse(R"([[1115,9]])"));
  wait_refill_idle();
  EXPECT_EQ(refill_runs(), runs0 + 4);
}

}  // namespace
}  // namespace ostrel::native_demesh
