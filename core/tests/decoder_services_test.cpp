/*
 * Checks what the decoder offers beyond decoding one record: following references, reading one
 * string without caching, unit scales, and inverse lookups for styled items, site placements and
 * grid axes. Apart from the test on seeded scales, which reads no records, the tests build a small
 * file with ifc or units_file and ask the decoder by record id. Absent values come back as empty
 * optionals, broken input as errors, and some broken records also join the refused list. The last
 * test follows the owner's generation and cache revision, which move when an index or a cache is
 * installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvo/core/decoder.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/core/project_units.hpp"
#include "korvo/core/units.hpp"

namespace korvo::core {
namespace {

// Wraps records in a complete file that declares IFC4. The closing ENDSEC follows directly, so the
// records must end with their own line break.
std::string ifc(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// Takes in the report lines that broken input causes, as long as the object lives. The receiver
// holds a pointer to this object, so the object must not be copied or moved, and the destructor
// takes the receiver away before the lines are destroyed.
struct QuietReports {
  std::vector<std::string> lines;
  QuietReports() {
    report_sink::set_receiver([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~QuietReports() { report_sink::set_receiver({}); }
};

TEST(DecoderReferences, ResolveOptionalAndLists) {
  const std::string text = ifc(
      "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n"
      "#3=IFCPOLYLOOP((#1,'x',#2));\n#4=IFCAXIS2PLACEMENT3D(#1,$,*);\n#5=IFCAXIS2PLACEMENT3D(#1,'bad',$);\n"
      "#6=IFCPOLYLOOP((#1,#99));\n");
  EntityDecoder d(text);
  auto loop = d.decode_by_id(3);
  ASSERT_TRUE(loop);
  // The string between the two references is passed over, so three list members give two entities,
  // in list order.
  auto list = d.resolve_ref_list(*loop->get(0));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 1u);
  EXPECT_EQ((*list)[1].id, 2u);
  // A single reference is not accepted as a list of one.
  EXPECT_EQ(d.resolve_ref_list(AttributeValue(attr::EntityRef{1})).error(), Error::parse(0, "Expected list"));
  auto missing = d.resolve_ref_list(*d.decode_by_id(6)->get(0));
  ASSERT_FALSE(missing);
  // One missing record fails the whole list, even though #1 before it could be resolved.
  EXPECT_EQ(missing.error(), Error::parse(0, "Entity #99 not found"));

  auto placement = *d.decode_by_id(4);
  EXPECT_EQ((*d.resolve_optional(placement, 0))->id, 1u);
  // Null, derived and an index past the end all count as not given: the call succeeds with an
  // empty value.
  EXPECT_FALSE(d.resolve_optional(placement, 1)->has_value());
  EXPECT_FALSE(d.resolve_optional(placement, 2)->has_value());
  EXPECT_FALSE(d.resolve_optional(placement, 3)->has_value());
  // A value of the wrong kind is not the same as an absent one. It is an error, and it puts the
  // holding record #5 on the refused list.
  auto bad = d.resolve_optional(*d.decode_by_id(5), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Entity #5 is malformed geometry input; refused");
  EXPECT_TRUE(d.is_refused(5));
  (void)d.refuse_malformed(5);
  // The record was refused twice, and the count stays at one because it counts records, not
  // refusals.
  EXPECT_EQ(d.refused_records(), 1u);
  EXPECT_FALSE(d.resolve_ref(AttributeValue(attr::Null{}))->has_value());
}

TEST(DecoderTransientString, ReadsWithoutCaching) {
  const std::string text = ifc("#1=IFCSITE('g',$,IFCLABEL('North'),$,$,$,$,$,$,1.0E400);\n");
  // Record #1 ends with a REAL beyond the double range and the decoder is strict, yet reading its
  // strings must neither cache the record nor refuse it.
  EntityDecoder d = EntityDecoder(text).with_strict_reals();
  // The string is found inside its type name IFCLABEL.
  EXPECT_EQ(*d.decode_string_by_id_transient(1, 2), std::optional<std::string>("North"));
  EXPECT_EQ(*d.decode_string_by_id_transient(1, 0), std::optional<std::string>("g"));
  EXPECT_EQ(*d.decode_string_by_id_transient(1, 1), std::optional<std::string>());
  // Index 40 lies past the last attribute and gives an empty string value, just like the null at
  // index 1; only the missing record #9 is an error.
  EXPECT_EQ(*d.decode_string_by_id_transient(1, 40), std::optional<std::string>());
  EXPECT_FALSE(d.is_cached(1));
  EXPECT_TRUE(d.refused_ids().empty());
  EXPECT_EQ(d.decode_string_by_id_transient(9, 0).error(), Error::parse(0, "Entity #9 not found"));
}

TEST(DecoderRecordIs, KeywordCaseAndLength) {
  const std::string text = ifc("#1=ifcproject('x',$,$,$,$,$,$,$,$);\n#2=IFCPROJECTLIBRARY('y');\n");
  EntityDecoder d(text);
  EXPECT_TRUE(d.record_is(1, "IFCPROJECT"));
  // A shared beginning is not enough: the keyword must end where IFCPROJECT ends.
  EXPECT_FALSE(d.record_is(2, "IFCPROJECT"));
  EXPECT_FALSE(d.record_is(3, "IFCPROJECT"));
  EXPECT_EQ(d.project_id(), 1u);
}

// Builds the chain the unit lookup follows: project #1, its unit assignment #2, and the units #3
// and #4. The caller's length unit must be record #3, and extra carries the records that unit
// refers to. The angle unit is always plain radians, so its scale stays 1.
std::string units_file(std::string_view length_unit, std::string_view extra = "") {
  return ifc("#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#2);\n#2=IFCUNITASSIGNMENT((#3,#4));\n" + std::string(length_unit) +
             "#4=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n" + std::string(extra));
}

TEST(DecoderUnits, LengthScaleTable) {
  struct Case {
    std::string unit;
    std::string extra;
    double scale;
  };
  // A prefix multiplies the metre, so MILLI gives 0.001. The name 'foot' is enough by itself, as
  // its factor record #6 is not in the file. 'SPAN' needs its factor: 2.5 times a centimetre is
  // 0.025. The last file has only an area unit in place of a length unit, which leaves the scale
  // at 1. Record #5 is absent from all of them and is not needed.
  const Case cases[] = {
      {"#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n", "", 0.001},
      {"#3=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n", "", 1.0},
      {"#3=IFCSIUNIT(*,.LENGTHUNIT.,.KILO.,.METRE.);\n", "", 1000.0},
      {"#3=IFCCONVERSIONBASEDUNIT(#5,.LENGTHUNIT.,'foot',#6);\n", "", 0.3048},
      {"#3=IFCCONVERSIONBASEDUNIT(#5,.LENGTHUNIT.,'SPAN',#6);\n",
       "#6=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(2.5),#7);\n#7=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n", 0.025},
      {"#3=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n", "", 1.0},
  };
  for (const auto& c : cases) {
    const std::string text = units_file(c.unit, c.extra);
    EntityDecoder d(text);
    EXPECT_DOUBLE_EQ(d.length_unit_scale(), c.scale) << c.unit;
    EXPECT_EQ(d.plane_angle_to_radians(), 1.0) << c.unit;
  }
}

TEST(DecoderUnits, UnusableFactorStrictAndLenient) {
  const std::string text = units_file("#3=IFCCONVERSIONBASEDUNIT(#5,.LENGTHUNIT.,'SPAN',#6);\n",
                                      "#6=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(1.0E400),$);\n");
  EntityDecoder lenient(text);
  // A lenient decoder passes the overflowed factor on as infinity; the second call checks that the
  // answer is stable.
  EXPECT_EQ(lenient.length_unit_scale(), INFINITY);
  EXPECT_EQ(lenient.length_unit_scale(), INFINITY);
  EntityDecoder strict = EntityDecoder(text).with_strict_reals();
  // A strict decoder falls back to 1 and refuses #6, the record that holds the factor, not the
  // unit #3 that refers to it.
  EXPECT_EQ(strict.length_unit_scale(), 1.0);
  EXPECT_TRUE(strict.is_refused(6));
  EntityDecoder own(text);
  // The full form explains the failure by naming record #6, while the try form only says that
  // there is no scale.
  auto full = units::extract_length_unit_scale(own, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error(Error::UnusableUnitFactor{6, true}));
  EXPECT_FALSE(units::try_extract_length_unit_scale(own, 1));
  // Resolving both scales does not fail as a whole: it reports the project, the infinite scale
  // and, beside it, the record whose factor could not be used.
  const auto scales = UnitScales::resolve(text, std::nullopt, own);
  EXPECT_EQ(scales.project_id, 1u);
  EXPECT_EQ(scales.unusable_length_factor, 6u);
  EXPECT_EQ(scales.length_unit_scale, INFINITY);
}

TEST(DecoderUnits, DegreesAndNoProject) {
  const std::string text = ifc(
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#2);\n#2=IFCUNITASSIGNMENT((#4));\n"
      "#4=IFCCONVERSIONBASEDUNIT(#5,.PLANEANGLEUNIT.,'DEGREE',#6);\n"
      "#6=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#7);\n"
      "#7=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n");
  EntityDecoder d(text);
  // The factor 0.01745... is multiplied by the radian it is measured in, so one degree is about
  // 0.01745 radians. The assignment lists no length unit, hence the 1 below.
  EXPECT_DOUBLE_EQ(d.plane_angle_to_radians(), 0.0174532925199433);
  EXPECT_EQ(d.length_unit_scale(), 1.0);
  const std::string none = ifc("#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n");
  EntityDecoder n(none);
  EXPECT_FALSE(n.project_id());
  EXPECT_FALSE(n.project_id());
  EXPECT_EQ(n.length_unit_scale(), 1.0);
  EXPECT_EQ(n.plane_angle_to_radians(), 1.0);
}

TEST(DecoderUnits, SeededScalesWinAndAdvanceTheGeneration) {
  // The text holds no records, so the scales read back below can only be the seeded ones.
  EntityDecoder d(std::string_view("garbage"));
  const auto generation = d.owner().generation();
  d.seed_unit_scales(0.001, 2.5);
  EXPECT_EQ(d.length_unit_scale(), 0.001);
  EXPECT_EQ(d.plane_angle_to_radians(), 2.5);
  // Seeding counts as one change of the decoder's setup, and the last check shows that reading the
  // scales has not built an index.
  EXPECT_EQ(d.owner().generation(), generation + 1);
  EXPECT_FALSE(d.index());
}

TEST(DecoderSites, SitePlacements) {
  const std::string text = ifc(
      "#1=IFCSITE('a',$,$,$,$,#50,$,$,$,$,$,$,$,$);\n#2=IFCSITE('b',$,$,$,$,$,$,$,$,$,$,$,$,$);\n"
      "#50=IFCLOCALPLACEMENT($,#51);\n");
  EntityDecoder d(text);
  // Site #1 refers to #50 as its placement. The placement behind it, #51, and the site itself do
  // not count, and site #2 gives none.
  EXPECT_TRUE(d.is_site_placement(50));
  EXPECT_FALSE(d.is_site_placement(51));
  EXPECT_FALSE(d.is_site_placement(1));
}

TEST(DecoderStyledItems, InverseLookupAndRefusals) {
  const std::string good = ifc(
      "#1=IFCEXTRUDEDAREASOLID($,$,$,1.);\n#10=IFCSTYLEDITEM(#1,(#20),$);\n#11=ifcStyledItem(#1,(#20),$);\n"
      "#12=IFCSTYLEDITEM($,(#20),$);\n#20=IFCSURFACESTYLE($,.BOTH.,());\n");
  EntityDecoder d(good);
  auto ids = d.styled_item_ids(1);
  ASSERT_TRUE(ids);
  // Both styled items of #1 are found in file order, whatever the case of the keyword. Record #12
  // has no item and is left out without an error.
  EXPECT_EQ(std::vector<std::uint32_t>(ids->begin(), ids->end()), (std::vector<std::uint32_t>{10, 11}));
  // An item without styles gives an empty list; an error is kept for input that the lookup
  // refuses.
  EXPECT_TRUE(d.styled_item_ids(2)->empty());

  struct Case {
    std::string data;
    std::string message;
  };
  std::string many;
  for (int i = 0; i < 65; ++i) many += "#" + std::to_string(100 + i) + "=IFCSTYLEDITEM(#1,(),$);\n";
  // Each text breaks one rule of the lookup: the item must be a reference, a later record may not
  // reuse the id of a styled item, every record must scan to its end, an item may have at most 64
  // styled items, and a styled item's record may not be too long. The last text reaches that
  // length with 16400 blanks.
  const Case cases[] = {
      {"#10=IFCSTYLEDITEM('x',(),$);\n", "StyledItem has invalid Item reference"},
      {"#10=IFCSTYLEDITEM(#1,(),$);\n#10=IFCWALL();\n", "StyledItem inverse lookup overwritten entity id"},
      {"#10=IFCSTYLEDITEM(#1,(),$);\n#11=IFCWALL('x);\n", "StyledItem inverse lookup encountered malformed source records"},
      {many, "StyledItem inverse lookup per-item budget exceeded"},
      {"#10=IFCSTYLEDITEM(#1,(),$);\n#11=IFCSTYLEDITEM(" + std::string(16400, ' ') + "#1,(),$);\n",
       "StyledItem record-byte budget exceeded"},
  };
  QuietReports quiet;
  for (const auto& c : cases) {
    const std::string text = ifc(c.data);
    EntityDecoder bad(text);
    auto r = bad.styled_item_ids(1);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), Error::parse(0, c.message));
    // Nothing refers to item #5, yet it fails as well: a refusal covers the whole lookup and not
    // just the item that caused it.
    EXPECT_FALSE(bad.styled_item_ids(5));  // the refusal stays
  }
}

TEST(DecoderStyledItems, RefusalIsKeptAfterABetterIndexArrives) {
  // An index without the styled item's span refuses the lookup; installing the right index later
  // does not rebuild it: the refusal stays with the decoder's own cell.
  const std::string text = ifc("#1=IFCEXTRUDEDAREASOLID($,$,$,1.);\n#10=IFCSTYLEDITEM(#1,(),$);\n");
  EntityDecoder d(text);
  d.set_entity_index(std::make_shared<const HashEntityIndex>());
  const Error refusal = Error::parse(0, "StyledItem inverse lookup overwritten entity id");
  EXPECT_EQ(d.styled_item_ids(1).error(), refusal);
  EXPECT_EQ(d.styled_item_ids(1).error().message(),
            "Parse error at position 0: StyledItem inverse lookup overwritten entity id");

  EntityDecoder fresh(text);
  fresh.build_index();
  // std::get throws unless the index is the hash kind, which is what build_index is expected to
  // leave in a fresh decoder here.
  d.set_entity_index(std::get<std::shared_ptr<const HashEntityIndex>>(fresh.index()->variant()));
  // Ordinary decoding does use the new index, so the refusal below comes from the kept result and
  // not from a missing span.
  EXPECT_TRUE(d.decode_by_id(10));
  EXPECT_EQ(d.styled_item_ids(1).error(), refusal);
  EXPECT_EQ(d.styled_item_ids(99).error(), refusal);

  // The same text gives a proper answer in a decoder that had the right index from the start.
  const auto ids = fresh.styled_item_ids(1);
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::vector<std::uint32_t>(ids->begin(), ids->end()), std::vector<std::uint32_t>{10});
}

TEST(DecoderGridAxes, FirstGridOwnsTheAxis) {
  const std::string text = ifc(
      "#1=IFCGRID('g1',$,$,$,$,$,$,(#10,#11),(#12),$,$);\n#2=ifcGrid('g2',$,$,$,$,$,$,(#10),(#13),(#14),$);\n");
  EntityDecoder d(text);
  // Axis #10 is listed by both grids, and the first grid in the file keeps it. Axes #13 and #14
  // belong to the second grid only, one in each of its remaining axis lists.
  EXPECT_EQ(d.grid_of_axis(10), 1u);
  EXPECT_EQ(d.grid_of_axis(12), 1u);
  EXPECT_EQ(d.grid_of_axis(13), 2u);
  EXPECT_EQ(d.grid_of_axis(14), 2u);
  EXPECT_FALSE(d.grid_of_axis(99));
}

TEST(DecoderInstallers, GenerationsAndCaches) {
  const std::string text = ifc("#1=IFCCARTESIANPOINT((0.,0.,0.));\n");
  EntityDecoder d(text);
  auto columnar = std::make_shared<const ColumnarEntityIndex>(*ColumnarEntityIndex::from_scan(text));
  auto lease = d.try_execution_lease();
  ASSERT_TRUE(lease);
  // The generation is read after the lease is taken, so that the lease can be tested against it
  // once the index has changed.
  const auto g0 = d.owner().generation();
  d.set_columnar_index(columnar);
  // Installing a columnar index moves the generation by two, while the hash index further down
  // moves it by one, to g0 + 3.
  EXPECT_EQ(d.owner().generation(), g0 + 2);
  // The decoder shares the grid axis table of the installed index instead of building a second
  // one; the pointers are equal.
  EXPECT_EQ(d.grid_axis_index().get(), columnar->grid_axis_index().get());
  // Work that still relies on the old generation is told that it has been superseded.
  EXPECT_EQ(lease->validate(d.owner().id(), g0).error(), ExecutionLeaseError::Superseded);
  EXPECT_TRUE(d.decode_by_id(1));

  d.set_entity_index(std::make_shared<const HashEntityIndex>());
  EXPECT_EQ(d.owner().generation(), g0 + 3);
  EXPECT_FALSE(d.decode_by_id(2));

  const auto revision = d.owner().cache_revision();
  IdMap<std::array<double, 16>> matrices;
  matrices.insert_or_assign(7, std::array<double, 16>{1.0});
  d.set_placement_transform_cache(std::move(matrices));
  // Installing a whole cache moves the cache revision by one.
  EXPECT_EQ(d.owner().cache_revision(), revision + 1);
  d.cache_placement_transform(7, std::array<double, 16>{2.0});
  // Storing under an id already present replaces the matrix: its first value goes from 1 to 2, and
  // the cache still has one entry when it is taken.
  EXPECT_EQ((*d.get_placement_transform_cached(7))[0], 2.0);
  EXPECT_EQ(d.take_placement_transform_cache().size(), 1u);
  // Taking a cache hands over its content and leaves an empty one behind; the point cache below
  // does the same.
  EXPECT_TRUE(d.take_placement_transform_cache().empty());
  IdMap<EntityDecoder::Point3> points;
  points.insert_or_assign(3, {1, 2, 3});
  d.set_point_cache(std::move(points));
  EXPECT_EQ(d.take_point_cache().size(), 1u);
  EXPECT_TRUE(d.take_point_cache().empty());
}

}  // namespace
}  // namespace korvo::core
