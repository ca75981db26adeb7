#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_index.hpp"

using korvo::core::AttributeValue;
using korvo::core::EntityDecoder;
using korvo::core::Error;
using Point3 = EntityDecoder::Point3;

namespace {

std::string data(const std::string& records) { return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + records + "ENDSEC;\n"; }

}  // namespace

TEST(DecoderReferences, ResolveOptionalAndLists) {
  const std::string text = data(
      "#1=IFCX(#2,$,*,'text');\n#2=IFCY(1);\n#3=IFCZ((#1,'x',#2));\n#4=IFCZ((#1,#9));\n#5=IFCZ(#2);\n");
  EntityDecoder d(text);
  const auto owner = *d.decode_by_id(1);
  EXPECT_EQ((*d.resolve_optional(owner, 0))->id, 2U);
  for (std::size_t index : {1U, 2U, 4U}) EXPECT_FALSE(*d.resolve_optional(owner, index)) << index;
  const auto refused = d.resolve_optional(owner, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Entity #1 is malformed geometry input; refused");
  EXPECT_EQ(d.refused_record_ids(), std::vector<std::uint32_t>{1});
  (void)d.refuse_malformed(1);
  EXPECT_EQ(d.refused_records(), 1U);

  const auto list = d.resolve_ref_list(*d.decode_by_id(3)->get(0));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].id, 1U);
  EXPECT_EQ((*list)[1].id, 2U);
  const auto missing = d.resolve_ref_list(*d.decode_by_id(4)->get(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::parse(0, "Entity #9 not found"));
  EXPECT_EQ(d.resolve_ref_list(*d.decode_by_id(5)->get(0)).error(), Error::parse(0, "Expected list"));
  EXPECT_FALSE(*d.resolve_ref(AttributeValue(korvo::core::attr::Null{})));
}

TEST(DecoderReferences, TransientStrings) {
  const std::string text = data("#1=IFCSITE('g',$,IFCLABEL('North'),1.0E400);\n#2=IFCX('a');\n");
  for (bool strict : {false, true}) {
    EntityDecoder d(text);
    if (strict) d.enable_strict_reals();
    EXPECT_EQ(*d.decode_string_by_id_transient(1, 2), "North");
    EXPECT_EQ(*d.decode_string_by_id_transient(1, 1), std::nullopt);
    EXPECT_EQ(*d.decode_string_by_id_transient(1, 9), std::nullopt);
    EXPECT_FALSE(d.is_cached(1));
    EXPECT_TRUE(d.refused_record_ids().empty());
    EXPECT_EQ(d.decode_string_by_id_transient(7, 0).error(), Error::parse(0, "Entity #7 not found"));
  }
}

TEST(DecoderModelIds, RecordIsAndProject) {
  const std::string d_text = data("#1=ifcproject('g',$);\n#2=IFCPROJECTLIBRARY('g',$);\n");
  EntityDecoder d(d_text);
  EXPECT_TRUE(d.record_is(1, "IFCPROJECT"));
  EXPECT_FALSE(d.record_is(2, "IFCPROJECT"));
  EXPECT_FALSE(d.record_is(3, "IFCPROJECT"));
  EXPECT_EQ(d.project_id(), 1U);

  // A quoted look-alike is rejected by the confirmation; the full scan finds the real record.
  const std::string quoted_text = data("#3=IFCLABEL('a;#2=IFCPROJECT(');\n#2=IFCWALL($);\n#7=IFCPROJECT('g',$);\n");
  EntityDecoder quoted(quoted_text);
  EXPECT_EQ(quoted.project_id(), 7U);

  const std::string none_text = data("#1=IFCWALL($);\n");
  EntityDecoder none(none_text);
  EXPECT_FALSE(none.project_id());
  EXPECT_FALSE(none.project_id());
  EXPECT_EQ(none.length_unit_scale(), 1.0);
  EXPECT_EQ(none.plane_angle_to_radians(), 1.0);
}

TEST(DecoderModelIds, UnitScalesCachedSeededAndRefused) {
  const std::string overflow = data(
      "#1=IFCPROJECT('g',$,'P',$,$,$,$,$,#2);\n#2=IFCUNITASSIGNMENT((#3));\n"
      "#3=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'CUBIT',#5);\n#5=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(1.0E400),$);\n");
  EntityDecoder lenient(overflow);
  EXPECT_EQ(lenient.length_unit_scale(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(lenient.length_unit_scale(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(lenient.refused_record_ids().empty());

  EntityDecoder strict(overflow);
  strict.enable_strict_reals();
  EXPECT_EQ(strict.length_unit_scale(), 1.0);
  EXPECT_EQ(strict.refused_record_ids(), std::vector<std::uint32_t>{5});

  EntityDecoder seeded(overflow);
  const auto generation = seeded.owner().generation();
  seeded.seed_unit_scales(0.001, 2.5);
  EXPECT_EQ(seeded.owner().generation(), generation + 1);
  EXPECT_EQ(seeded.length_unit_scale(), 0.001);
  EXPECT_EQ(seeded.plane_angle_to_radians(), 2.5);
  EXPECT_FALSE(seeded.index());  // answered without reading the file
}

TEST(DecoderModelIds, SitePlacements) {
  const std::string d_text = data("#10=IFCSITE('a',$,$,$,$,#50,$,$,$,$,$,$,$,$);\n#11=IFCSITE('b',$,$,$,$,$,$,$,$,$,$,$,$,$);\n"
                       "#50=IFCLOCALPLACEMENT($,$);\n");
  EntityDecoder d(d_text);
  EXPECT_TRUE(d.is_site_placement(50));
  EXPECT_FALSE(d.is_site_placement(51));
  EXPECT_FALSE(d.is_site_placement(10));
  // Decoders sharing the grid-axis index share the list.
  EntityDecoder other(d.content());
  other.set_grid_axis_index(d.grid_axis_index());
  EXPECT_TRUE(other.is_site_placement(50));
}

TEST(DecoderLeaves, PointsAndDirections) {
  const std::string text = data(
      "#5=IFCCARTESIANPOINT((1.,2.));\n#6=ifccartesianpoint((1.,2.,3.));\n"
      "#7=IFCCARTESIANPOINT((IFCLENGTHMEASURE(1.),2.,3.));\n#8=IFCDIRECTION((0.,0.,1.));\n"
      "#9=IFCX(#5,$,*,'t',#8);\n");
  EntityDecoder d(text);
  EXPECT_EQ(*d.point3(5), (Point3{1, 2, 0}));
  EXPECT_EQ(*d.point3(6), (Point3{1, 2, 3}));
  EXPECT_EQ(d.point3(7).error(), Error::MalformedRecord{7});
  EXPECT_EQ(d.point3(8).error(), Error::MalformedRecord{8});
  EXPECT_EQ(*d.direction3(8), (Point3{0, 0, 1}));
  EXPECT_EQ(d.point3(99).error(), Error::parse(0, "Entity #99 not found"));
  EXPECT_EQ(d.refused_record_ids(), (std::vector<std::uint32_t>{7, 8}));

  const auto holder = *d.decode_by_id(9);
  EXPECT_EQ(**d.point3_at(holder, 0), (Point3{1, 2, 0}));
  for (std::size_t index : {1U, 2U, 5U}) EXPECT_FALSE(*d.point3_at(holder, index)) << index;
  EXPECT_EQ(d.point3_at(holder, 3).error(), Error::MalformedRecord{9});
  EXPECT_EQ(**d.direction3_at(holder, 4), (Point3{0, 0, 1}));

  EXPECT_EQ(*d.point3_decoded(*d.decode_by_id(6)), (Point3{1, 2, 3}));
  EXPECT_FALSE(d.direction3_of(*d.decode_by_id(6)));
  EXPECT_EQ(d.point3_fast(6), (Point3{1, 2, 3}));
  EXPECT_FALSE(d.point3_fast(7));
  EXPECT_EQ(d.get_cartesian_point_fast(8), (Point3{0, 0, 1}));  // keyword not examined
}

TEST(DecoderFastBuffers, PolyLoops) {
  const std::string text = data(
      "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,1.,0.));\n"
      "#10=IFCPOLYLOOP((#1,#2,#3));\n#11=IFCPOLYLOOP((#1,#2));\n#12=IFCPOLYLOOP(());\n#13=IFCPOLYLOOP((#1,$,#3));\n"
      "#14=IFCPOLYLOOP((#1,#40,#3));\n#15=IFCPOLYLOOP((#1,#2,#30));\n#30=IFCCARTESIANPOINT((1.0E400,0.,0.));\n");
  EntityDecoder d(text);
  const std::vector<Point3> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  EXPECT_EQ(d.get_polyloop_coords_cached(10), square);
  EXPECT_EQ(d.point_cache_size(), 3U);
  EXPECT_EQ(d.get_polyloop_coords_cached(10), square);  // from the cache this time
  std::vector<Point3> out{{9, 9, 9}};
  for (std::uint32_t bad : {11U, 12U, 13U}) {
    EXPECT_FALSE(d.get_polyloop_coords_cached_into(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
  EntityDecoder fresh(text);
  EXPECT_FALSE(fresh.get_polyloop_coords_cached(14));
  EXPECT_EQ(fresh.point_cache_size(), 1U);  // the first point stays cached
  EXPECT_EQ(d.get_polyloop_point_ids_fast(10), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(d.get_polyloop_point_ids_fast(12));
  EXPECT_EQ(d.get_entity_ref_list_fast(13), std::nullopt);

  EXPECT_FALSE(d.polyloop_refusal(10));
  const bool strict = d.strict_reals();
  const auto refusal = d.polyloop_refusal(15);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, Error::UnrepresentableReal{30});
  EXPECT_EQ(d.strict_reals(), strict);
}

TEST(DecoderFastBuffers, FaceBoundsAndPlainFaces) {
  const std::string text = data(
      "#9=IFCFACEOUTERBOUND(#8,.F.);\n#10=IFCFACEBOUND(#8,.T.);\n#11=IFCFACEBOUND(#8,$);\n#12=IFCFACEBOUND(#8);\n"
      "#13=IFCFACEBOUND($,.T.);\n#14=IFCFACEBOUND(#99999999999,.T.);\n"
      "#7=IFCFACE((#9));\n#15=IFCFACE((#9)/*c*/);\n#16=IFCFACE((#9),$);\n#17=ifcface((#9));\n"
      "#18=IFCFACESURFACE((#9),#1,.T.);\n#19=IFCFACE((#9, #10));\n#20 = IFCFACE ( ( #9 ) ) ;\n");
  EntityDecoder d(text);
  using FB = EntityDecoder::FaceBound;
  EXPECT_EQ(d.get_face_bound_fast(9), (FB{8, false, true}));
  EXPECT_EQ(d.get_face_bound_fast(10), (FB{8, true, false}));
  EXPECT_EQ(d.get_face_bound_fast(11), (FB{8, true, false}));
  EXPECT_EQ(d.get_face_bound_fast(12), (FB{8, true, false}));
  EXPECT_FALSE(d.get_face_bound_fast(13));
  EXPECT_FALSE(d.get_face_bound_fast(14));

  EXPECT_TRUE(d.is_plain_face(7));
  EXPECT_TRUE(d.is_plain_face(19));
  EXPECT_TRUE(d.is_plain_face(20));
  for (std::uint32_t id : {15U, 16U, 17U, 18U, 99U}) EXPECT_FALSE(d.is_plain_face(id)) << id;
  (void)d.decode_by_id(7);
  EXPECT_FALSE(d.is_plain_face(7));  // decoded once: no longer a plain face
}

TEST(DecoderInverseIndexes, StyledItems) {
  struct Case {
    const char* name;
    std::string records;
    std::optional<std::string> refusal;
  };
  const std::string ok = "#1=IFCSTYLEDITEM(#100,(#5),$);\n#2=ifcStyledItem(#100,(#5),$);\n#3=IFCSTYLEDITEM($,(#5),$);\n";
  const std::vector<Case> cases = {
      {"sound", ok, std::nullopt},
      {"text item", ok + "#4=IFCSTYLEDITEM('x',(#5),$);\n", "StyledItem has invalid Item reference"},
      {"no attributes", ok + "#4=IFCSTYLEDITEM();\n", "StyledItem missing Item"},
      {"overwritten", ok + "#1=IFCWALL($);\n", "StyledItem inverse lookup overwritten entity id"},
      {"unterminated elsewhere", ok + "#8=IFCWALL($)\n#9=IFCWALL($);\n",
       "StyledItem inverse lookup encountered malformed source records"},
  };
  for (const auto& c : cases) {
    const std::string d_text = data(c.records);
  EntityDecoder d(d_text);
    const auto ids = d.styled_item_ids(100);
    if (!c.refusal) {
      ASSERT_TRUE(ids) << c.name << ": " << ids.error().message();
      EXPECT_EQ(std::vector<std::uint32_t>(ids->begin(), ids->end()), (std::vector<std::uint32_t>{1, 2})) << c.name;
      EXPECT_TRUE(d.styled_item_ids(5)->empty());
      continue;
    }
    ASSERT_FALSE(ids) << c.name;
    EXPECT_EQ(ids.error(), Error::parse(0, *c.refusal)) << c.name;
    EXPECT_EQ(d.styled_item_ids(7).error(), Error::parse(0, *c.refusal)) << c.name;  // cached refusal
  }
}

TEST(DecoderInverseIndexes, StyledItemBudgets) {
  std::string many;
  for (int k = 1; k <= 64; ++k) many += "#" + std::to_string(k) + "=IFCSTYLEDITEM(#1000,(),$);\n";
  const std::string sixty_four_text = data(many);
  EntityDecoder sixty_four(sixty_four_text);
  EXPECT_EQ(sixty_four.styled_item_ids(1000)->size(), 64U);
  EXPECT_EQ(sixty_four.styled_item_ids(1000)->front(), 1U);
  const std::string sixty_five_text = data(many + "#65=IFCSTYLEDITEM(#1000,(),$);\n");
  EntityDecoder sixty_five(sixty_five_text);
  EXPECT_EQ(sixty_five.styled_item_ids(1000).error(),
            Error::parse(0, "StyledItem inverse lookup per-item budget exceeded"));

  const auto record_of = [](std::size_t bytes) {
    std::string head = "#1=IFCSTYLEDITEM(#1000,(),'";
    const std::string tail = "');";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail + "\n";
  };
  const std::string at_limit_text = data(record_of(16384));
  EntityDecoder at_limit(at_limit_text);
  EXPECT_TRUE(at_limit.styled_item_ids(1000));
  const std::string over_limit_text = data(record_of(16385));
  EntityDecoder over_limit(over_limit_text);
  EXPECT_EQ(over_limit.styled_item_ids(1000).error(), Error::parse(0, "StyledItem record-byte budget exceeded"));
}

TEST(DecoderInverseIndexes, GridAxes) {
  const std::string text =
      "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
      "#1=IFCGRID('a',$,$,$,$,$,$,(#10,#11),(#12),$,$);\n#2=IfcGrid('b',$,$,$,$,$,$,(#11),(#13),(#14),$);\n"
      "ENDSEC;\n";
  EntityDecoder d(text);
  EXPECT_EQ(d.grid_of_axis(10), 1U);
  EXPECT_EQ(d.grid_of_axis(11), 1U);  // the first grid of the file wins
  EXPECT_EQ(d.grid_of_axis(12), 1U);
  EXPECT_EQ(d.grid_of_axis(14), 2U);
  EXPECT_FALSE(d.grid_of_axis(15));
}

TEST(DecoderCaches, MoveInAndOut) {
  const std::string d_text = data("#1=IFCWALL($);\n");
  EntityDecoder d(d_text);
  korvo::core::IdMap<Point3> points;
  points.insert_or_assign(4, Point3{1, 2, 3});
  auto lease = d.try_execution_lease();
  ASSERT_TRUE(lease);
  const auto revision = d.owner().cache_revision();
  d.set_point_cache(std::move(points));
  EXPECT_EQ(lease->validate(d.owner().id(), lease->generation()).error(),
            korvo::core::ExecutionLeaseError::Superseded);
  EXPECT_EQ(d.owner().cache_revision(), revision + 1);
  EXPECT_EQ(d.take_point_cache().size(), 1U);
  EXPECT_EQ(d.take_point_cache().size(), 0U);

  std::array<double, 16> m{};
  m[0] = 1;
  d.cache_placement_transform(3, m);
  m[0] = 2;
  d.cache_placement_transform(3, m);
  EXPECT_EQ((*d.get_placement_transform_cached(3))[0], 2.0);
  EXPECT_FALSE(d.get_placement_transform_cached(4));

  auto columnar = korvo::core::ColumnarEntityIndex::from_scan(d.content());
  ASSERT_TRUE(columnar);
  const auto shared = std::make_shared<const korvo::core::ColumnarEntityIndex>(std::move(*columnar));
  const auto generation = d.owner().generation();
  d.set_columnar_index(shared);
  EXPECT_EQ(d.owner().generation(), generation + 2);
  EXPECT_EQ(d.grid_axis_index(), shared->grid_axis_index());
  EXPECT_EQ(d.decode_by_id(1)->id, 1U);
}
