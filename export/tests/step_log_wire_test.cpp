// The mutation log reader: both record forms, defaults, and the refusals with their positions.
#include <gtest/gtest.h>

#include <string>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// An accepted document is reported as a failure and yields an empty text, so error() is never
// called on a log that holds a value.
std::string error_of(std::string_view text) {
  auto log = MutationLog::from_json(text);
  EXPECT_FALSE(log.has_value()) << text;
  return log ? std::string() : log.error();
}

// The log itself can be an object or a positional list, and both may be empty because every
// top-level field has a default. Whitespace around and inside the document changes nothing.
TEST(MutationLogWire, EmptyDocuments) {
  for (const char* text : {"{}", "[]", " \n{ } \t\r\n"}) {
    auto log = MutationLog::from_json(text);
    ASSERT_TRUE(log.has_value()) << text;
    EXPECT_EQ(*log, MutationLog{}) << text;
  }
}

TEST(MutationLogWire, FullLog) {
  // The mutations cover three spellings: an object with named members, one whose type is an object
  // with the kind as its key, and a plain list in field order. The unknown "extra" member is
  // skipped whatever its nesting. The created entities also come once as an object and once as a
  // list.
  const char* text = R"({
    "modelId": "m0", "exportedAt": 12.5,
    "mutations": [
      {"id": "a", "type": "UPDATE_PROPERTY", "timestamp": 3, "modelId": "m0", "entityId": 42,
       "psetName": "Pset_WallCommon", "propName": "FireRating", "oldValue": null, "newValue": "F90",
       "valueType": 1, "quantityType": null, "unit": "mm", "attributeName": null,
       "entityType": "IFCWALL", "predefinedType": "SOLIDWALL", "extra": {"x": [[1], {"y": 2}]}},
      {"type": {"DELETE_ENTITY": null}, "entityId": 4294967295},
      ["id", "DELETE_ENTITY", 1.5, "m", 7]
    ],
    "newEntities": [{"expressId": 9, "type": "IfcWall", "attributes": ["x", 1, null]}, [10, "IfcSlab"]],
    "georefMutations": {"projectedCRS": {"Name": "EPSG:2056"}, "mapConversion": null, "sourceCrs": [1, 2]}
  })";
  auto log = MutationLog::from_json(text);
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_EQ(log->model_id, "m0");
  EXPECT_EQ(log->exported_at, 12.5);
  ASSERT_EQ(log->mutations.size(), 3u);
  const LogMutation& a = log->mutations[0];
  EXPECT_EQ(a.kind, MutationKind::UpdateProperty);
  EXPECT_EQ(a.entity_id, 42u);
  EXPECT_EQ(a.timestamp, 3);
  EXPECT_EQ(a.pset_name, "Pset_WallCommon");
  EXPECT_EQ(a.prop_name, "FireRating");
  ASSERT_TRUE(a.old_value.has_value());
  EXPECT_TRUE(a.old_value->is_null());  // a present null is kept
  EXPECT_EQ(a.new_value, Json("F90"));
  EXPECT_EQ(a.value_type, 1.0);
  // A null quantityType counts as absent, unlike the null oldValue above, because only the value
  // fields can hold null as data.
  EXPECT_FALSE(a.quantity_type.has_value());
  EXPECT_EQ(a.unit, "mm");
  EXPECT_FALSE(a.attribute_name.has_value());
  EXPECT_EQ(a.entity_type, "IFCWALL");
  EXPECT_EQ(a.predefined_type, "SOLIDWALL");
  EXPECT_EQ(log->mutations[1].kind, MutationKind::DeleteEntity);
  // This is the largest id that fits in 32 bits; one more is refused in the Refusals test.
  EXPECT_EQ(log->mutations[1].entity_id, 4294967295u);
  // A positional record is read as id, type, timestamp, model and entity. It may stop after the
  // entity id, the last required field, and the remaining ten fields keep their defaults.
  const LogMutation& c = log->mutations[2];
  EXPECT_EQ(c.id, "id");
  EXPECT_EQ(c.kind, MutationKind::DeleteEntity);
  EXPECT_EQ(c.timestamp, 1.5);
  EXPECT_EQ(c.model_id, "m");
  EXPECT_EQ(c.entity_id, 7u);
  ASSERT_EQ(log->new_entities.size(), 2u);
  EXPECT_EQ(log->new_entities[0].express_id, 9u);
  EXPECT_EQ(log->new_entities[0].type, "IfcWall");
  EXPECT_EQ(log->new_entities[0].attributes.size(), 3u);
  EXPECT_EQ(log->new_entities[1].express_id, 10u);
  // The two-item list stops before the attributes, which then default to an empty list.
  EXPECT_TRUE(log->new_entities[1].attributes.empty());
  ASSERT_TRUE(log->georef.has_value());
  EXPECT_EQ(log->georef->projected_crs, (Json{{"Name", "EPSG:2056"}}));
  // The null mapConversion reads as absent, while projectedCRS beside it keeps its whole object.
  EXPECT_FALSE(log->georef->map_conversion.has_value());
  EXPECT_EQ(log->georef->source_crs, (std::vector<std::uint32_t>{1, 2}));
}

TEST(MutationLogWire, MutationDefaultsAndKinds) {
  // Only the type and the entity id have to be present. Kind names are matched case-sensitively,
  // and an unknown name in either spelling is kept as Unrecognised instead of refusing the
  // document.
  auto log = MutationLog::from_json(R"({"mutations": [{"type": "DELETE_ENTITY", "entityId": 5},
      {"type": "delete_entity", "entityId": 6, "psetName": null, "newValue": null},
      {"type": "NOPE", "entityId": 7}, {"type": {"WHATEVER": null}, "entityId": 8}]})");
  ASSERT_TRUE(log.has_value()) << log.error();
  const LogMutation& m = log->mutations[0];
  EXPECT_EQ(m.id, "");
  EXPECT_EQ(m.model_id, "");
  EXPECT_EQ(m.timestamp, 0);
  EXPECT_FALSE(m.pset_name || m.prop_name || m.old_value || m.new_value || m.value_type || m.quantity_type ||
               m.unit || m.attribute_name || m.entity_type || m.predefined_type);
  EXPECT_EQ(log->mutations[1].kind, MutationKind::Unrecognised);
  EXPECT_FALSE(log->mutations[1].pset_name.has_value());
  ASSERT_TRUE(log->mutations[1].new_value.has_value());
  EXPECT_TRUE(log->mutations[1].new_value->is_null());
  EXPECT_EQ(log->mutations[2].kind, MutationKind::Unrecognised);
  EXPECT_EQ(log->mutations[3].kind, MutationKind::Unrecognised);
  // Each kind must survive the trip to its name and back. The loop relies on the kinds being
  // numbered without gaps from zero with Unrecognised after them; a kind placed behind it would
  // not be tested.
  for (std::uint8_t k = 0; k < static_cast<std::uint8_t>(MutationKind::Unrecognised); ++k) {
    EXPECT_EQ(kind_of(kind_name(static_cast<MutationKind>(k))), static_cast<MutationKind>(k));
  }
}

TEST(MutationLogWire, ValuesKeepTheirNumberFormsAndLastKeyWins) {
  auto log = MutationLog::from_json(
      R"({"mutations": [{"type": "UPDATE_PROPERTY", "entityId": 1,
          "newValue": {"b": 1, "a": [18446744073709551615, -9223372036854775808, 1.0, 1e400e0], "b": 2}}]})");
  // 1e400e0 is not a number: the document is refused.
  EXPECT_FALSE(log.has_value());
  // The same document with a readable last number is accepted. That number is 2^64, one more than
  // an unsigned 64-bit integer can hold, so it is kept as floating point.
  log = MutationLog::from_json(
      R"({"mutations": [{"type": "UPDATE_PROPERTY", "entityId": 1,
          "newValue": {"b": 1, "a": [18446744073709551615, -9223372036854775808, 1.0, 18446744073709551616], "b": 2}}]})");
  ASSERT_TRUE(log.has_value()) << log.error();
  const Json& v = *log->mutations[0].new_value;
  // The key "b" appears twice and the later value replaces the first without an error, although a
  // repeated field of a record is refused.
  EXPECT_EQ(v["b"], Json(2));
  EXPECT_EQ(v.begin().key(), "a");  // members sorted by key
  EXPECT_TRUE(v["a"][0].is_number_unsigned());
  // The lowest signed 64-bit value stays an integer, and 1.0 below stays floating point although
  // it is whole.
  EXPECT_TRUE(v["a"][1].is_number_integer() && !v["a"][1].is_number_unsigned());
  EXPECT_TRUE(v["a"][2].is_number_float());
  EXPECT_TRUE(v["a"][3].is_number_float());
}

// Wording and position are both compared. The column is where the reader stood when it noticed: a
// missing field is known only at the closing brace, so the first row reports column 38, the brace
// that ends the record. A wrong number is reported at its last digit, column 47 for 4294967296.
// The member "a" is unknown to the log, yet its value must still be valid JSON. A list with too
// few items is an invalid length, while a sixteenth item is reported as trailing characters.
TEST(MutationLogWire, Refusals) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"mutations":[{"type":"DELETE_ENTITY"}]})", "missing field `entityId` at line 1 column 38"},
      {R"({"mutations":[{"entityId":1}]})", "missing field `type` at line 1 column 28"},
      {R"({"mutations":[{"type":"X","entityId":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"mutations":[{"type":"X","entityId":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"mutations":[{"type":"X","entityId":7.0}]})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 40"},
      {R"({"mutations":[{"type":"X","entityId":"7"}]})",
       "invalid type: string \"7\", expected u32 at line 1 column 40"},
      {R"({"mutations":[{"type":"X","entityId":1,"modelId":"a","modelId":"b"}]})",
       "duplicate field `modelId` at line 1 column 63"},
      {R"({"mutations":[["only-id"]]})",
       "invalid length 1, expected struct LogMutation with 15 elements at line 1 column 25"},
      {R"({"mutations":[["i","DELETE_ENTITY",1,"m"]]})",
       "invalid length 4, expected struct LogMutation with 15 elements at line 1 column 41"},
      {R"({"newEntities":[[1]]})", "invalid length 1, expected struct LogNewEntity with 3 elements at line 1 column 19"},
      {R"({"newEntities":[{"type":"IfcWall"}]})", "missing field `expressId` at line 1 column 34"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct MutationLog at line 1 column 4"},
      {R"({"mutations": 5})", "invalid type: integer `5`, expected a sequence at line 1 column 15"},
      {R"({"modelId": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"mutations":[{"type":"X","entityId":1,"psetName":true}]})",
       "invalid type: boolean `true`, expected a string at line 1 column 54"},
      {R"({"mutations":[{"type":"X","entityId":1,"timestamp":null}]})",
       "invalid type: null, expected f64 at line 1 column 55"},
      {R"({"mutations":[{"type":5,"entityId":1}]})", "invalid type: integer `5`, expected enum MutationKind at line 1 column 23"},
      {R"({"georefMutations":{"projectedCRS":[1]}})", "invalid type: sequence, expected a map at line 1 column 38"},
      {R"({"georefMutations":{"sourceCrs":[-2]}})", "invalid value: integer `-2`, expected u32 at line 1 column 35"},
      {R"({"georefMutations":"x"})", "invalid type: string \"x\", expected struct GeorefMutations at line 1 column 22"},
      {"{\n\"mutations\": [\n{\"type\": \"X\"}]}", "missing field `entityId` at line 3 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"mutations\":[}", "expected value at line 1 column 15"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":1e999}", "number out of range at line 1 column 10"},
      {"{\"a\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 12"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {R"({"mutations":[["i","DELETE_ENTITY",1,"m",5,null,null,null,null,null,null,null,null,null,null,1]]})",
       "trailing characters at line 1 column 93"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(MutationLogWire, NestingLimit) {
  // The document is level 1, "mutations" 2, the list item 3, "newValue" 4 onwards.
  auto nested = [](int total_levels) {
    std::string v;
    // Three levels are already used by the text around the value, so nested(127) writes 124 lists
    // inside each other.
    const int inner = total_levels - 3;
    for (int i = 0; i < inner; ++i) v += "[";
    for (int i = 0; i < inner; ++i) v += "]";
    return R"({"mutations":[{"type":"X","entityId":1,"newValue":)" + v + "}]}";
  };
  // 127 levels is the last accepted depth, and the next call goes one further.
  EXPECT_TRUE(MutationLog::from_json(nested(127)).has_value());
  const std::string error = error_of(nested(128));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the exact column open.
  EXPECT_EQ(error.rfind("recursion limit exceeded at line 1 column", 0), 0u) << error;
  // Deep nesting far past the limit is refused without recursing into it.
  std::string deep(1'000'000, '[');
  EXPECT_EQ(error_of(deep).rfind("recursion limit exceeded", 0), 0u);
}

// Created entities can also come from JSON that is already parsed. Both record forms and the
// messages match those of the log reader, but without a line and column, since a parsed value has
// no position.
TEST(MutationLogWire, CreatedEntitiesFromParsedJson) {
  auto ok = new_entities_from_json(Json::parse(R"([{"expressId": 3, "type": "IfcWall", "attributes": [1]}, [4, "IfcDoor", []]])"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].type, "IfcDoor");
  EXPECT_EQ(new_entities_from_json(Json::parse(R"([{"type": "IfcWall"}])")).error(), "missing field `expressId`");
  EXPECT_EQ(new_entities_from_json(Json::parse(R"([{"expressId": -1, "type": "x"}])")).error(),
            "invalid value: integer `-1`, expected u32");
  // The outer value must be a list here, so even an empty object is refused, whereas an empty
  // object is a valid log.
  EXPECT_EQ(new_entities_from_json(Json::parse("{}")).error(), "invalid type: map, expected a sequence");
  // Values built in memory hold non-negative integers as signed ones.
  const Json built = Json::array({Json{{"expressId", std::int64_t{71}}, {"type", "IfcWall"}}});
  // The signed 71 must be accepted by its value; judging by the stored number type alone would
  // refuse it as if it were negative.
  ASSERT_TRUE(new_entities_from_json(built).has_value());
  EXPECT_EQ(new_entities_from_json(built)->front().express_id, 71u);
  EXPECT_EQ(new_entities_from_json(Json::parse("[[1]]")).error(),
            "invalid length 1, expected struct LogNewEntity with 3 elements");
}

}  // namespace
}  // namespace korvo::exports::step_log
