// Effective records: an entity's record as the log's retype and attribute edits leave it, and the
// references its values name.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvo/exports/step_log.hpp"
#include "step_log/pass.hpp"
#include "step_log/record.hpp"

namespace korvo::exports::step_log {
namespace {

std::string file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('a.ifc','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

LogMutation edit(MutationKind kind, std::uint32_t entity) {
  LogMutation m;
  m.kind = kind;
  m.entity_id = entity;
  return m;
}

LogMutation named(std::uint32_t entity, std::string name, std::string value) {
  LogMutation m = edit(MutationKind::UpdateAttribute, entity);
  m.attribute_name = std::move(name);
  m.new_value = Json(std::move(value));
  return m;
}

LogMutation positional(std::uint32_t entity, std::size_t position, Json value) {
  LogMutation m = edit(MutationKind::UpdatePositionalAttribute, entity);
  m.attribute_name = "@" + std::to_string(position);
  m.new_value = std::move(value);
  return m;
}

LogMutation retype(std::uint32_t entity, std::string type) {
  LogMutation m = edit(MutationKind::UpdateEntityType, entity);
  m.entity_type = std::move(type);
  return m;
}

// A pass over a small source with the log replayed and its named edits queued, as the export
// plan has them when it reads records.
struct Fixture {
  explicit Fixture(MutationLog log)
      : text(file("#1=IFCWALL('g',#5,'W',$,$,#6,#7,'T',.STANDARD.);\n#2=IfcWall('h',$,'V',$,$,$,$,$,$);\n"
                  "#3=IFCCARTESIANPOINT((0.,1.));\n")),
        source(Source::index(text)) {
    core::IdHashSet touched;
    for (const auto& m : log.mutations) touched.insert(m.entity_id);
    BaseSets base(source, touched);
    auto overlay = replay(log, base);
    EXPECT_TRUE(overlay.has_value()) << overlay.error();
    pass.emplace(source, "IFC4", std::move(*overlay));
    for (const std::uint32_t id : pass->overlay.attribute_order) pass->queue_attributes(id, pass->overlay.named_edits.at(id));
  }
  std::string text;
  Source source;
  std::optional<Pass> pass;
};

// "S" for a slot read from the source, "A" for one the log supplied, with the value's text.
std::vector<std::string> describe(const EffectiveRecord& r) {
  std::vector<std::string> out;
  for (const Slot& s : r.slots) {
    if (const JsVal* v = s.as_source()) {
      out.push_back("S " + (v->kind == JsVal::Kind::Null ? std::string("null") : v->js_string()));
    } else {
      out.push_back("A " + s.as_authored()->dump());
    }
  }
  return out;
}

TEST(EffectiveRecord, CreatedAndSourceRecordsWithNamedAndPositionalEdits) {
  LogNewEntity wall{100, "IfcWall", {Json("g"), Json("#5"), Json("New")}};
  auto log = MutationLog::of({edit(MutationKind::CreateEntity, 100), named(1, "Name", "W-1"), named(1, "name", "x"),
                              named(1, "Width", "x"), positional(2, 11, 5), positional(2, 8, ".SHEAR."),
                              positional(100, 6, "#7")});
  log.new_entities.push_back(wall);
  Fixture f(std::move(log));
  const Pass& pass = *f.pass;

  // A created entity: the names of its type, its own attributes as the log gave them, extended only
  // as far as an edit reaches.
  const auto created = record::effective_record(pass, 100);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->names.size(), 9u);
  EXPECT_EQ(describe(*created), (std::vector<std::string>{"A \"g\"", "A \"#5\"", "A \"New\"", "A null", "A null",
                                                           "A null", "A \"#7\""}));

  // A named edit replaces its slot by exact name; the others stay as the source has them.
  const auto source_wall = record::effective_record(pass, 1);
  ASSERT_TRUE(source_wall.has_value());
  EXPECT_EQ(describe(*source_wall), (std::vector<std::string>{"S g", "S 5", "A \"W-1\"", "S null", "S null", "S 6",
                                                               "S 7", "S T", "S .STANDARD."}));
  ASSERT_NE(source_wall->named("Name"), nullptr);
  EXPECT_EQ(source_wall->named("Name")->as_authored()->get<std::string>(), "W-1");
  EXPECT_EQ(source_wall->named("Width"), nullptr);

  // A keyword written in lower case is the same type; a position beyond the names is dropped.
  const auto lower = record::effective_record(pass, 2);
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->slots.size(), 9u);
  EXPECT_EQ(describe(*lower).back(), "A \".SHEAR.\"");

  EXPECT_FALSE(record::effective_record(pass, 55).has_value());
}

TEST(EffectiveRecord, RetypesCarrySlotsByName) {
  {
    // A door has the wall's attributes up to Tag, then two of its own before PredefinedType.
    Fixture f(MutationLog::of({retype(1, "IfcDoor"), named(1, "OverallWidth", "0.9")}));
    const auto r = record::effective_record(*f.pass, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->names.size(), 13u);
    EXPECT_EQ(describe(*r), (std::vector<std::string>{"S g", "S 5", "S W", "S null", "S null", "S 6", "S 7", "S T",
                                                       "A null", "A \"0.9\"", "S .STANDARD.", "A null", "A null"}));
  }
  {
    // A type the table does not know: no names, the source's slots, and no edit reaches them.
    Fixture f(MutationLog::of({retype(1, "IfcNoSuchThing"), named(1, "Name", "x"), positional(1, 0, "y")}));
    const auto r = record::effective_record(*f.pass, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->names.empty());
    EXPECT_EQ(r->slots.size(), 9u);
    EXPECT_EQ(describe(*r).front(), "S g");
  }
}

TEST(EffectiveRecord, ReferencesOfSlots) {
  const JsVal list = JsVal::list({JsVal::num(3), JsVal::str("#4"), JsVal::null(), JsVal::list({JsVal::num(5)})});
  EXPECT_EQ(refs::record_refs::source(list), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(refs::record_refs::source(JsVal::num(-2)), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(refs::record_refs::source(JsVal::num(std::nan(""))), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(refs::record_refs::source(JsVal::num(7.9)), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(refs::record_refs::source(JsVal::num(1e12)), (std::vector<std::uint32_t>{4294967295u}));

  const Json authored = Json::parse(R"(["#3", 4, null, {"a": "#5"}, "#06", [2.5, true]])");
  EXPECT_EQ(refs::record_refs::authored(authored), (std::vector<std::uint32_t>{3, 4, 2}));
  EXPECT_EQ(refs::authored_refs(authored), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(refs::authored_refs(Json(12)), std::vector<std::uint32_t>{});
  EXPECT_EQ(refs::slot_refs(Slot::authored(Json(-1))), (std::vector<std::uint32_t>{0}));
}

// An export whose relationship was edited by attribute name reads the relationship as edited: the
// wall the edit adds shares the set from then on, so editing its property copies the set for it.
TEST(EffectiveRecord, EditedRelationshipsAssignTheirSets) {
  const std::string source = file(
      "#1=IFCWALL('0aaaaaaaaaaaaaaaaaaaa1',$,'A',$,$,$,$,$,$);\n"
      "#2=IFCWALL('0aaaaaaaaaaaaaaaaaaaa2',$,'B',$,$,$,$,$,$);\n"
      "#10=IFCPROPERTYSINGLEVALUE('Rating',$,IFCLABEL('old'),$);\n"
      "#11=IFCPROPERTYSET('0aaaaaaaaaaaaaaaaaaaa3',$,'P',$,(#10));\n"
      "#12=IFCRELDEFINESBYPROPERTIES('0aaaaaaaaaaaaaaaaaaaa4',$,$,$,(#1),#11);\n");
  LogMutation prop = edit(MutationKind::UpdateProperty, 2);
  prop.pset_name = "P";
  prop.prop_name = "Rating";
  prop.new_value = Json("new");
  auto out = export_step_with_log(source, {}, MutationLog::of({positional(12, 4, Json::array({"#1", "#2"})), prop}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::string& text = out->bytes;
  // #2 leaves the shared relationship, which keeps #1 and the old set.
  EXPECT_NE(text.find("#12=IFCRELDEFINESBYPROPERTIES('0aaaaaaaaaaaaaaaaaaaa4',$,$,$,(#1),#11);"), std::string::npos) << text;
  EXPECT_NE(text.find("IFCLABEL('new')"), std::string::npos) << text;
  EXPECT_NE(text.find("#10=IFCPROPERTYSINGLEVALUE('Rating',$,IFCLABEL('old'),$);"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvo::exports::step_log
