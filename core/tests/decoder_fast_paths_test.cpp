/*
 * Checks the decoder's direct reads of points, directions, poly loops, face bounds and faces by
 * record id, and its styled-item and project lookups. Each test wraps a few records in a minimal
 * exchange file and keeps that text in a local that outlives the decoder reading it. The fast
 * calls fail with an empty optional, while the checked calls name the record in an error and may
 * list it as refused. The order of the checks matters, since an earlier read or decode changes the
 * hit counts and even what counts as a plain face.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"

using korvo::core::AttributeValue;
using korvo::core::EntityDecoder;
using korvo::core::Error;
using Point3 = EntityDecoder::Point3;

namespace {

// The records must bring their own line ends, because ENDSEC is appended directly after them.
std::string data(const std::string& records) { return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + records + "ENDSEC;\n"; }

}  // namespace

TEST(DecoderLeaves, PointsAndDirections) {
  const std::string text = data(
      "#5=IFCCARTESIANPOINT((1.,2.));\n#6=ifccartesianpoint((1.,2.,3.));\n"
      "#7=IFCCARTESIANPOINT((IFCLENGTHMEASURE(1.),2.,3.));\n#8=IFCDIRECTION((0.,0.,1.));\n"
      "#9=IFCX(#5,$,*,'t',#8);\n");
  EntityDecoder d(text);
  // A two-dimensional point is completed with z = 0.
  EXPECT_EQ(*d.point3(5), (Point3{1, 2, 0}));
  EXPECT_EQ(*d.point3(6), (Point3{1, 2, 3}));
  // A coordinate wrapped in a type name is refused here; the lower-case keyword of #6 is not a
  // reason for refusal.
  EXPECT_EQ(d.point3(7).error(), Error::MalformedRecord{7});
  EXPECT_EQ(d.point3(8).error(), Error::MalformedRecord{8});
  EXPECT_EQ(*d.direction3(8), (Point3{0, 0, 1}));
  EXPECT_EQ(d.point3(99).error(), Error::parse(0, "Entity #99 not found"));
  // The missing #99 is an ordinary parse error and does not join the refused records.
  EXPECT_EQ(d.refused_record_ids(), (std::vector<std::uint32_t>{7, 8}));

  const auto holder = *d.decode_by_id(9);
  EXPECT_EQ(**d.point3_at(holder, 0), (Point3{1, 2, 0}));
  // $, * and an index past the end all mean that no point is given, which is a successful empty
  // answer. The string at index 3 is different: it is an error, reported against the holder #9.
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
  EXPECT_EQ(d.point_cache_hits(), 0U);
  // Each of the three points is read once from the text; the second call below finds all three in
  // the cache and adds three hits.
  EXPECT_EQ(d.point_cache_misses(), 3U);
  EXPECT_EQ(d.get_polyloop_coords_cached(10), square);  // from the cache this time
  EXPECT_EQ(d.point_cache_hits(), 3U);
  EXPECT_EQ(d.point_cache_misses(), 3U);
  // The counts belong to the decoder, not to the cache it holds.
  EntityDecoder warmed(text);
  // Taking the cache moves the points to the other decoder, which then needs no read of its own,
  // while the counts of d stay at 3.
  warmed.set_point_cache(d.take_point_cache());
  EXPECT_EQ(warmed.get_polyloop_coords_cached(10), square);
  EXPECT_EQ(warmed.point_cache_hits(), 3U);
  EXPECT_EQ(warmed.point_cache_misses(), 0U);
  EXPECT_EQ(d.point_cache_hits(), 3U);
  d.set_point_cache(warmed.take_point_cache());
  // Starts with a stale point, so that the loop shows the buffer is cleared even when the call
  // fails. The loops fail for two points, for no points and for a $ among the points.
  std::vector<Point3> out{{9, 9, 9}};
  for (std::uint32_t bad : {11U, 12U, 13U}) {
    EXPECT_FALSE(d.get_polyloop_coords_cached_into(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
  EntityDecoder fresh(text);
  // Point #40 does not exist, so reading stops after #1 and never reaches #3.
  EXPECT_FALSE(fresh.get_polyloop_coords_cached(14));
  EXPECT_EQ(fresh.point_cache_size(), 1U);  // the first point stays cached
  EXPECT_EQ(d.get_polyloop_point_ids_fast(10), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(d.get_polyloop_point_ids_fast(12));
  EXPECT_EQ(d.get_entity_ref_list_fast(13), std::nullopt);

  EXPECT_FALSE(d.polyloop_refusal(10));
  const bool strict = d.strict_reals();
  const auto refusal = d.polyloop_refusal(15);
  ASSERT_TRUE(refusal);
  // The error names point #30, which holds the overflowing REAL, and not the loop #15 that was
  // asked about. The decoder's own strictness must be the same before and after the question.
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
  // The values are the loop id, the orientation and whether the record is an outer bound.
  EXPECT_EQ(d.get_face_bound_fast(9), (FB{8, false, true}));
  EXPECT_EQ(d.get_face_bound_fast(10), (FB{8, true, false}));
  // A null or absent orientation counts as true.
  EXPECT_EQ(d.get_face_bound_fast(11), (FB{8, true, false}));
  EXPECT_EQ(d.get_face_bound_fast(12), (FB{8, true, false}));
  EXPECT_FALSE(d.get_face_bound_fast(13));
  // The loop id 99999999999 does not fit in 32 bits, so the bound is refused instead of being cut
  // down to another id.
  EXPECT_FALSE(d.get_face_bound_fast(14));

  EXPECT_TRUE(d.is_plain_face(7));
  EXPECT_TRUE(d.is_plain_face(19));
  EXPECT_TRUE(d.is_plain_face(20));
  // A comment, an extra attribute, a lower-case keyword, a longer keyword with the same beginning
  // and a missing record each rule out the plain form. Extra blanks, as in #19 and #20, do not.
  for (std::uint32_t id : {15U, 16U, 17U, 18U, 99U}) EXPECT_FALSE(d.is_plain_face(id)) << id;
  (void)d.decode_by_id(7);
  EXPECT_FALSE(d.is_plain_face(7));  // decoded once: no longer a plain face
}

TEST(DecoderInverseIndexes, StyledItemBudgets) {
  std::string many;
  // Sixty-four styled items on one item is the most the lookup accepts; the same text with one
  // record more is refused below.
  for (int k = 1; k <= 64; ++k) many += "#" + std::to_string(k) + "=IFCSTYLEDITEM(#1000,(),$);\n";
  const std::string sixty_four_text = data(many);
  EntityDecoder sixty_four(sixty_four_text);
  EXPECT_EQ(sixty_four.styled_item_ids(1000)->size(), 64U);
  EXPECT_EQ(sixty_four.styled_item_ids(1000)->front(), 1U);
  const std::string sixty_five_text = data(many + "#65=IFCSTYLEDITEM(#1000,(),$);\n");
  EntityDecoder sixty_five(sixty_five_text);
  EXPECT_EQ(sixty_five.styled_item_ids(1000).error(),
            Error::parse(0, "StyledItem inverse lookup per-item budget exceeded"));

  // Builds a record of exactly the given number of bytes, not counting the line end. Head and tail
  // take 27 and 3 bytes, so 16384 leaves 16354 bytes of filler; a size below 30 would wrap around
  // in the subtraction.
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

TEST(DecoderModelIds, RecordIsAndProject) {
  const std::string d_text = data("#1=ifcproject('g',$);\n#2=IFCPROJECTLIBRARY('g',$);\n");
  EntityDecoder d(d_text);
  EXPECT_TRUE(d.record_is(1, "IFCPROJECT"));
  // The whole keyword has to match: IFCPROJECT is only the beginning of IFCPROJECTLIBRARY.
  EXPECT_FALSE(d.record_is(2, "IFCPROJECT"));
  EXPECT_FALSE(d.record_is(3, "IFCPROJECT"));
  EXPECT_EQ(d.project_id(), 1U);

  // A quoted look-alike is rejected by the confirmation; the full scan finds the real record.
  const std::string quoted_text = data("#3=IFCLABEL('a;#2=IFCPROJECT(');\n#2=IFCWALL($);\n#7=IFCPROJECT('g',$);\n");
  EntityDecoder quoted(quoted_text);
  // The quoted text names #2, but record #2 is a wall, so the project has to come from #7.
  EXPECT_EQ(quoted.project_id(), 7U);

  const std::string none_text = data("#1=IFCWALL($);\n");
  EntityDecoder none(none_text);
  EXPECT_FALSE(none.project_id());
  // Asked twice, because a search that found nothing must give the same answer again.
  EXPECT_FALSE(none.project_id());
  // Without a project there are no units to follow, and both scales fall back to 1.
  EXPECT_EQ(none.length_unit_scale(), 1.0);
  EXPECT_EQ(none.plane_angle_to_radians(), 1.0);
}
