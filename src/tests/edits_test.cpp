// The edit log's forgetting of one model, and the model placement record.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native_edits/edit_log.hpp"
#include "native_edits/placement.hpp"

namespace ostrel::native_edits {
namespace {

TEST(EditLogForget, RemovesTheModelsIdsBatchesAndSnapshotEntries) {
  // A member at offset 1000 with maxExpressId 500: ids 1001..=1,001,500 go.
  const std::int64_t lo = 1000, hi = 1000 + 500 + 1'000'000;
  EditLog log;
  // These ids sit on both sides of each bound: 1000 equals lo and stays, 1,001,500 equals hi and
  // goes. An off-by-one at either end would change the surviving set.
  log.deleted = {1000, 1001, 1'001'500, 1'001'501};
  json before = default_snapshot();
  json after = default_snapshot();
  after["transforms"]["m1"] = {{"tx", 1}};
  log.undo.push_back({{1001, 2000}, json::object(), std::nullopt});            // all forgotten: dropped
  log.undo.push_back({{1000}, json::object(), std::nullopt});                  // stays
  // The only difference between the two snapshots is the transform of m1. Once that is forgotten
  // both are equal, and a batch with no ids and no snapshot change has nothing left to undo.
  log.undo.push_back({{}, json::object(), std::pair{before, after}});          // equal after forgetting: dropped
  log.redo.push_back({{}, json::object(), std::pair{before, json{{"x", 1}}}});  // still differs: stays
  // Rows without a usable integer id are kept as they are: 5.5, the bare 7 and the empty array
  // survive, and so does the string "1002", although its number would lie in the range. The
  // georefEdits and siteRefEdits rows are matched on the model name in their first element
  // instead.
  log.current_snapshot = json::parse(R"({
    "overlays": {"m1": "{}", "m2": "{}"}, "newEntities": {"m1": []}, "transforms": {"m1": {}},
    "deleted": [1000, 1001, 5.5, "1002", 2000000],
    "reparented": [[1001, 1], [1000, 1], 7, []], "demeshed": [[1500, 2], [3000000, 1]],
    "created": "not an array", "georefEdits": [["m1", 1], ["m2", 1], [3]], "siteRefEdits": [["m1"]]
  })");
  // Apart from its name the session holds only empty values, so its removal below does not depend
  // on any content that mentions m1.
  log.session = EditSession{"main", {}, {}, json::object(), json::object(), {}};
  log.request = PendingDeletion{4, {1001}};
  log.revision = 7;
  log.forget("m1", lo, hi);

  EXPECT_EQ(log.deleted, (std::set<std::int64_t>{1000, 1'001'501}));
  // Stops the test on a wrong size, because the next line indexes the first batch.
  ASSERT_EQ(log.undo.size(), 1u);
  EXPECT_EQ(log.undo[0].ids, std::vector<std::int64_t>{1000});
  EXPECT_EQ(log.redo.size(), 1u);
  // The last four keys were absent from the input and come back as null, so forgetting also adds
  // them to a snapshot that lacked them.
  const json expected = json::parse(R"({
    "overlays": {"m2": "{}"}, "newEntities": {}, "transforms": {},
    "deleted": [1000, 5.5, "1002", 2000000],
    "reparented": [[1000, 1], 7, []], "demeshed": [[3000000, 1]],
    "created": "not an array", "georefEdits": [["m2", 1], [3]], "siteRefEdits": [],
    "matAssigned": null, "matRel": null, "docLinks": null, "approvals": null
  })");
  EXPECT_EQ(*log.current_snapshot, expected);
  EXPECT_FALSE(log.session.has_value());
  EXPECT_FALSE(log.request.has_value());
  // One call raises the revision by one, from 7 to 8, however many parts of the log it touched.
  EXPECT_EQ(log.revision, 8u);
}

TEST(Placement, ReadingForms) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // A placement reads from an object or from an array in field order. Only the seventh value,
  // lengthUnitScale, may be left out, so arrays of 6 and 7 read, while 5 and 8 fail with different
  // messages.
  const Case cases[] = {
      {R"({"tx":0,"ty":0,"tz":0,"rx":0,"ry":0,"rz":0})", nullptr},
      {R"([1,2,3,4,5,6])", nullptr},
      {R"([1,2,3,4,5,6,0.5])", nullptr},
      {R"({})", "missing field `tx`"},
      {R"({"tx":0,"ty":0,"tz":0,"rx":0,"rz":0})", "missing field `ry`"},
      {R"({"tx":0,"ty":0,"tz":0,"rx":0,"ry":0,"rz":0,"scale":1})",
       "unknown field `scale`, expected one of `tx`, `ty`, `tz`, `rx`, `ry`, `rz`, `lengthUnitScale`"},
      {R"({"tx":"1","ty":0,"tz":0,"rx":0,"ry":0,"rz":0})", R"(invalid type: string "1", expected f64)"},
      {R"({"tx":null,"ty":0,"tz":0,"rx":0,"ry":0,"rz":0})", "invalid type: null, expected f64"},
      {R"([1,2,3,4,5])", "invalid length 5, expected struct Placement with 7 elements"},
      {R"([1,2,3,4,5,6,7,8])", "invalid length 8, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct Placement)"},
      {R"(null)", "invalid type: null, expected struct Placement"},
  };
  for (const auto& c : cases) {
    auto p = Placement::from_json(json::parse(c.text));
    if (c.error == nullptr) {
      // The streamed p.error() is evaluated only when the check fails, so it is not touched on a
      // result that holds a value.
      EXPECT_TRUE(p.has_value()) << c.text << ": " << p.error();
    } else {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error);
    }
  }
  auto plain = Placement::from_json(json::parse(R"({"tx":0,"ty":0,"tz":0,"rx":0,"ry":0,"rz":0})"));
  EXPECT_EQ(plain->length_unit_scale, 1.0);
  const auto m = plain->transform();
  // Indices 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix, so a placement of zeros with the
  // default scale gives the identity.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], (i % 5 == 0) ? 1.0 : 0.0) << i;
}

TEST(Placement, Validity) {
  const double inf = std::numeric_limits<double>::infinity();
  auto with = [](double tx, double scale, double rz = 0) {
    Placement p;
    p.tx = tx;
    p.rz = rz;
    p.length_unit_scale = scale;
    return p;
  };
  EXPECT_TRUE(with(0, 1).valid());
  // 5e-324 is the smallest positive double. The scale has to be above zero, with no larger
  // minimum; -0.0 compares equal to zero and is refused with it.
  EXPECT_TRUE(with(0, 5e-324).valid());
  EXPECT_FALSE(with(0, 0).valid());
  EXPECT_FALSE(with(0, -0.0).valid());
  EXPECT_FALSE(with(0, -1).valid());
  EXPECT_FALSE(with(0, inf).valid());
  EXPECT_FALSE(with(std::nan(""), 1).valid());
  EXPECT_TRUE(with(1e308, 1).valid());
  // Both numbers are finite, but 1e308 times 10 overflows to infinity. Validity therefore covers
  // the scaled translation and not just the separate fields.
  EXPECT_FALSE(with(1e308, 10).valid());
  EXPECT_TRUE(with(0, 1, 720).valid());
  // rz of 90 turns the x axis onto the y axis.
  const auto m = with(0, 1, 90).transform();
  EXPECT_NEAR(m[0], 0, 1e-15);
  // Index 4 is row 1, column 0 when the matrix is stored row by row, which is where the sine of rz
  // lands. Stored by columns it would be -1.
  EXPECT_NEAR(m[4], 1, 1e-15);
  Placement nan_tx = with(std::nan(""), 1);
  // JSON has no NaN, so it is written as null. Null is not accepted as a number on reading, so
  // such a placement does not survive the round trip.
  EXPECT_EQ(dump_compact(nan_tx.to_json()), R"({"tx":null,"ty":0.0,"tz":0.0,"rx":0.0,"ry":0.0,"rz":0.0,"lengthUnitScale":1.0})");
  EXPECT_FALSE(Placement::from_json(json::parse(dump_compact(nan_tx.to_json()))).has_value());
}

TEST(Placement, ValidateAgainstOpenModels) {
  const std::vector<std::string> ids = {"m0", "m1"};
  const json ok = {{"tx", 0}, {"ty", 0}, {"tz", 0}, {"rx", 0}, {"ry", 0}, {"rz", 0}};
  json bad_scale = ok;
  bad_scale["lengthUnitScale"] = 0;
  // In the case with two entries m1 is written first, yet the scale of m0 decides the message:
  // JSON objects keep their keys sorted, so m0 precedes m1 and its missing tx.
  const std::pair<json, const char*> cases[] = {
      {nullptr, "Invalid model placement map"},
      {json::array(), "Invalid model placement map"},
      {json::object(), nullptr},
      {{{"m0", ok}}, nullptr},
      {{{"m9", ok}}, "Placed model is no longer loaded"},
      {{{"m1", json::object()}, {"m0", bad_scale}}, "Model placement values and length unit must be finite"},
      {{{"m1", json::object()}}, "Invalid model placement: missing field `tx`"},
  };
  for (const auto& [value, error] : cases) {
    auto r = validate_placements(ids, value);
    if (error == nullptr) {
      EXPECT_TRUE(r.has_value()) << value.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << value.dump();
      EXPECT_EQ(r.error(), error);
    }
  }
  EXPECT_TRUE(validate_placements({}, json::object()).has_value());
}


TEST(EditLogOperations, RequestTrimSelectionAndGrouping) {
  EditLog log;
  json fresh = json::parse(R"({"deleted": [], "undoDepth": 0, "redoDepth": 0, "revision": 0, "owner": null,
                                "request": null})");
  fresh["snapshot"] = default_snapshot();
  EXPECT_EQ(log.document(), fresh);
  log.revision = 5;
  // The revision goes up first and the new value becomes the token: 5 turns into 6, and the
  // request carries 6.
  log.request_deletion({3, 4});
  EXPECT_EQ(log.revision, 6u);
  EXPECT_EQ(log.request->token, 6u);
  // The snapshot's list supplies the result although log.deleted is empty. The string "9" is not
  // turned into an id, and 7.0 adds no second entry.
  log.current_snapshot = default_snapshot();
  (*log.current_snapshot)["deleted"] = {7, 7.0, "9"};
  EXPECT_EQ(log.effective_deleted(), (std::set<std::int64_t>{7}));

  // 150 small batches: the newest 100 stay.
  std::vector<EditBatch> stack(150);
  // Each id records the batch's original position. A front of 50 after trimming shows that 0 to 49
  // went and that the newest batches are at the back.
  for (std::size_t i = 0; i < stack.size(); ++i) stack[i].ids = {static_cast<std::int64_t>(i)};
  EditLog::trim(stack);
  ASSERT_EQ(stack.size(), 100u);
  EXPECT_EQ(stack.front().ids[0], 50);
  // Before-snapshots of 40 MiB each: the newest stays, the second would pass 64 MiB and goes.
  const json big = std::string(40u << 20, 'x');
  std::vector<EditBatch> heavy(3);
  for (auto& b : heavy) b.snapshots = std::pair{big, json(nullptr)};
  EditLog::trim(heavy);
  EXPECT_EQ(heavy.size(), 1u);
  // A single batch of 100 MiB is over the limit by itself and still stays, so trimming leaves the
  // latest step undoable.
  std::vector<EditBatch> one(1);
  one[0].snapshots = std::pair{json(std::string(100u << 20, 'x')), json(nullptr)};
  EditLog::trim(one);
  EXPECT_EQ(one.size(), 1u);

  // The lists are joined in the order multi, groupIds, selectedId. 1.5 is skipped as no integer,
  // and 4 appears twice because duplicates are kept.
  const json sel = json::parse(R"({"multi": [3, 1.5, 4], "groupIds": [4], "selectedId": 9})");
  EXPECT_EQ(selected_ids(&sel), (std::vector<std::int64_t>{3, 4, 4, 9}));
  EXPECT_TRUE(selected_ids(nullptr).empty());

  // 1,000,100 is the last id of m0 (0 + 100 + 1,000,000). Local ids are the global ones less the
  // offset, so 2,000,001 becomes 1 in m1, and input order is kept inside a group.
  const std::vector<ModelIds> models{{"m0", 0, 100}, {"m1", 2'000'000, 50}};
  auto grouped = records_for(models, {1'000'100, 2'000'001, 5});
  ASSERT_TRUE(grouped.has_value());
  ASSERT_EQ(grouped->size(), 2u);
  EXPECT_EQ((*grouped)[0].second, (std::vector<std::uint32_t>{1'000'100, 5}));
  EXPECT_EQ((*grouped)[1].second, (std::vector<std::uint32_t>{1}));
  // Id 0 equals the offset of m0, which lies just outside its range, so no model claims it.
  EXPECT_EQ(records_for(models, {0}).error(), "Selected element is no longer loaded");
  EXPECT_TRUE(records_for(models, {})->empty());
}

TEST(EditLogOperations, SnapshotLogs) {
  json s = default_snapshot();
  s["newEntities"]["m0"] = json::parse(R"([{"expressId": 101, "type": "IfcWall"}])");
  auto log = snapshot_log(s, "m0");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->mutations.empty());
  ASSERT_EQ(log->new_entities.size(), 1u);
  EXPECT_EQ(log->new_entities[0].express_id, 101u);
  // The snapshot's entities replace those of the overlay text.
  s["overlays"]["m0"] = R"({"newEntities": [{"expressId": 5, "type": "X"}, {"expressId": 6, "type": "Y"}]})";
  EXPECT_EQ(snapshot_log(s, "m0")->new_entities.size(), 1u);
  // The text is valid JSON, and the message points at column 2: it is the element 1 that is
  // refused, not the array around it.
  s["overlays"]["m0"] = "[1]";
  EXPECT_EQ(snapshot_log(s, "m0").error(), "Invalid edit log: invalid type: integer `1`, expected a string at line 1 column 2");
  s["overlays"]["m0"] = 5;  // not a string: an empty log
  // With the overlay ignored, the error must come from the created entities, which carry their own
  // prefix.
  s["newEntities"]["m0"] = json::parse(R"([{"type": "IfcWall"}])");
  EXPECT_EQ(snapshot_log(s, "m0").error(), "Invalid created entities: missing field `expressId`");
}

}  // namespace
}  // namespace ostrel::native_edits
