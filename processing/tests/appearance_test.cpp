/*
 * Tests how elements get their colours, materials, finishes and layers, and which openings stay
 * uncut, on small STEP texts written inline. A fixture turns the lines into a text with a decoder,
 * and `spans` and `job_of` turn entity ids into the byte ranges that the tested code takes. Two
 * prepass tests read the same text twice, once with a single decoder and once on a thread pool
 * with a decoder factory, and require equal results and equal refusals. The remaining tests call
 * the resolvers directly, often with hand-made style maps, so that a single rule decides the
 * outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "element/element_color.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/id_hash.hpp"
#include "prepass.hpp"
#include "processor/finish.hpp"
#include "processor/opening_filter.hpp"
#include "processor/pass.hpp"
#include "step_fixture.hpp"

namespace korvo::processing {
namespace {

using core::IfcType;
using prepass::RecordSpan;
using testing::StepFixture;

// Stands in for the scan that finds records by type. The spans come out in the order of `ids`, and
// that order matters where the first style or the last association wins.
std::vector<RecordSpan> spans(const StepFixture& f, std::initializer_list<std::uint32_t> ids) {
  std::vector<RecordSpan> out;
  for (const auto id : ids) {
    const auto [start, end] = f.span_of(id);
    out.push_back({start, id, end});
  }
  return out;
}

const Rgba kRed{1, 0, 0, 1};
const Rgba kBlue{0, 0, 1, 1};

// Two colours and two surface styles (the second unnamed), rendering and shading.
const std::vector<std::string> kStyles{
    "#100=IFCCOLOURRGB($,1.,0.,0.);",
    "#101=IFCCOLOURRGB($,0.,0.,1.);",
    "#102=IFCSURFACESTYLERENDERING(#100,0.,$,$,$,$,$,$,.METAL.);",
    "#103=IFCSURFACESTYLESHADING(#101,0.);",
    "#104=IFCSURFACESTYLE('Red',.BOTH.,(#102));",
    "#105=IFCSURFACESTYLE('UnNamed',.BOTH.,(#103));",
    "#106=IFCPRESENTATIONSTYLEASSIGNMENT((#105));",
};

// The style lines go last, and records refer to them by id, so the place in the text does not
// matter. A test's own lines must leave #100 to #106 free.
std::vector<std::string> with_styles(std::vector<std::string> lines) {
  lines.insert(lines.end(), kStyles.begin(), kStyles.end());
  return lines;
}

// Covers the precedence rules on one small model: first style per item, last material association
// per element, own material before the type's, and a style before an indexed colour map.
TEST(Prepass, StylesColoursMaterialsAndRelations) {
  StepFixture f(with_styles({
      "#1=IFCSTYLEDITEM(#50,(#104),$);",
      "#2=IFCSTYLEDITEM(#50,(#106),$);",           // a later style of the same item loses
      "#3=IFCSTYLEDITEM(#51,(#106),'second');",
      "#4=IFCSTYLEDITEM($,(#104),$);",             // item-less: a material style
      "#5=IFCSTYLEDREPRESENTATION($,$,$,(#4));",
      "#6=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#5),#7);",
      "#7=IFCMATERIAL('m',$,$);",
      "#8=IFCMATERIAL('n',$,$);",
      "#10=IFCRELASSOCIATESMATERIAL('a',$,$,$,(#60,#61),#8);",
      "#11=IFCRELASSOCIATESMATERIAL('b',$,$,$,(#60,#70),#7);",  // the later association wins
      "#12=IFCRELDEFINESBYTYPE('t',$,$,$,(#62,#61),#70);",       // own association beats the type's
      "#13=IFCRELFILLSELEMENT('f',$,$,$,#80,#81);",
      "#14=IFCRELVOIDSELEMENT('v',$,$,$,#60,#80);",
      "#20=IFCINDEXEDCOLOURMAP(#52,$,#21,(1,2,2));",
      "#21=IFCCOLOURRGBLIST(((1.,0.,0.),(0.,1.,0.)));",
      "#22=IFCINDEXEDCOLOURMAP(#51,$,#21,(1));",
  }));
  // Just the records that start a lookup are listed. Those they refer to, such as #5, #7 and #21,
  // are reached through the decoder.
  prepass::PrepassSpans s;
  s.styled_items = spans(f, {1, 2, 3, 4});
  s.indexed_colour_maps = spans(f, {20, 22});
  s.material_definition_representations = spans(f, {6});
  s.rel_associates_material = spans(f, {10, 11});
  s.rel_defines_by_type = spans(f, {12});
  s.rel_fills_element = spans(f, {13});
  s.rel_voids_element = spans(f, {14});
  auto out = prepass::resolve_prepass_with_style_seeds(s, f.decoder(), true, false);
  // Three styled items name a geometry item, but #1 and #2 share #50, which leaves entries for #50
  // and #51.
  ASSERT_EQ(out.geometry_styles.size(), 2U);
  EXPECT_EQ(out.geometry_styles.at(50).color, kRed);
  EXPECT_EQ(out.geometry_styles.at(50).name, "Red");
  EXPECT_FALSE(out.geometry_styles.at(51).name);  // "UnNamed" is a placeholder
  // Without an item to key on, the colour is stored under the styled item's own id.
  EXPECT_EQ(out.styled_item_colours.at(4), kRed);
  // #60 is in both associations: #10 gives it material #8, then #11 replaces that with #7.
  EXPECT_EQ(out.element_materials.at(60), 7U);
  // #61 has #8 from its own association, so the #7 of its type #70 is not used.
  EXPECT_EQ(out.element_materials.at(61), 8U);
  // #62 has no association of its own and takes #7 from its type #70.
  EXPECT_EQ(out.element_materials.at(62), 7U);
  // The colour comes through the material: #6 ties #7 to the representation #5, whose styled item
  // #4 is red.
  EXPECT_EQ(out.element_material_colours.at(60).first, kRed);
  EXPECT_EQ(out.element_material_colours.at(62).first, kRed);
  // Its material #8 has no representation, hence no colour.
  EXPECT_FALSE(out.element_material_colours.contains(61));
  EXPECT_EQ(out.opening_fillings.at(80), 81U);
  EXPECT_EQ(out.void_index.at(60), (std::vector<std::uint32_t>{80}));
  // The file indices (1,2,2) become positions 0, 1, 1, so the second colour, green, covers most
  // faces. The opacity is `$`, which gives alpha 1.
  EXPECT_EQ(out.indexed_colours.at(52), (Rgba{0, 1, 0, 1}));
  // The map of #51 is kept in full as well, although that item already has a style.
  EXPECT_EQ(out.full_indexed_colours.size(), 2U);
  // A face set with a style keeps it; one without takes its map's dominant colour.
  prepass::merge_indexed_colours(out.geometry_styles, out.indexed_colours);
  // The map of #51 would have given red, so blue shows that the merge left the style alone.
  EXPECT_EQ(out.geometry_styles.at(51).color, kBlue);
  EXPECT_EQ(out.geometry_styles.at(52).color, (Rgba{0, 1, 0, 1}));

  // With the two flags turned round, styled items are handed back unread for a later replay, and
  // the full colour maps are left out.
  auto deferred = prepass::resolve_prepass_with_style_seeds(s, f.decoder(), false, true);
  EXPECT_TRUE(deferred.geometry_styles.empty());
  // #1, #2 and #3 are deferred with the losing candidate still among them; the item-less #4 is
  // not.
  EXPECT_EQ(deferred.deferred_styled_items.size(), 3U);
  EXPECT_TRUE(deferred.full_indexed_colours.empty());
  // The replay has to pick the same winner for #50 as the direct reading did.
  const auto replayed = prepass::resolve_styled_item_spans(deferred.deferred_styled_items, f.decoder());
  EXPECT_EQ(replayed.at(50).color, kRed);

  const auto finishes = prepass::resolve_geometry_finishes(s.styled_items, f.decoder());
  // The rendering style's `.METAL.` method is what makes the finish fully metallic.
  EXPECT_EQ(finishes.at(50).metallic, 1.0F);
  EXPECT_EQ(finishes.at(51), SpecularMaterial{});  // a shading has no finish
}

// Many styled items, read side by side on the pool, give what one decoder reading them in file
// order gives: the first style that resolves wins (also when an earlier candidate of the same item
// gives none), item-less styled items keep their colours, and the records refused are those the
// ordered reading refuses (a losing candidate's unreadable style is never read).
TEST(Prepass, StyledItemsReadSideBySideMatchTheOrderedReading) {
  // #107 and #111 hold reals too large for a double. #107 is reached by candidates that are tried,
  // #111 just by ones that have already lost, so the refused ids tell whether a losing style was
  // read.
  std::vector<std::string> lines = with_styles({
      "#107=IFCCOLOURRGB($,1.E400,0.,0.);",  // refused under strict reals
      "#108=IFCSURFACESTYLERENDERING(#107,0.,$,$,$,$,$,$,.METAL.);",
      "#109=IFCSURFACESTYLE('Bad',.BOTH.,(#108));",
      "#110=IFCSURFACESTYLE('Empty',.BOTH.,());",  // resolves to nothing
      "#111=IFCCOLOURRGB($,0.,1.E400,0.);",  // refused too, but only losing candidates name it
      "#112=IFCSURFACESTYLERENDERING(#111,0.,$,$,$,$,$,$,.METAL.);",
      "#113=IFCSURFACESTYLE('Unread',.BOTH.,(#112));",
  });
  std::vector<std::uint32_t> ids;
  constexpr std::uint32_t kFirst = 1000;
  // 2400 records make 200 rounds of the twelve cases below, and 800 target items.
  constexpr std::uint32_t kCount = 2400;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const std::uint32_t id = kFirst + i;
    // Integer division groups the records: i = 0, 1, 2 share #50000, and i = 3, 4, 5 share #50001.
    const std::uint32_t target = 50000 + i / 3;  // three candidates per item
    std::string line;
    // One round spans four target items. The first has two real candidates, since case 0 names no
    // item; the fourth, i = 9 to 11, is won by the blue #106 of i = 9.
    switch (i % 12) {
      case 0: line = fmt::format("#{}=IFCSTYLEDITEM($,(#104),$);", id); break;            // item-less
      case 1: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#110),$);", id, target); break;  // gives nothing
      case 2: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#106),$);", id, target); break;  // wins after #110
      case 3: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#104),$);", id, target); break;  // wins
      case 4: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#113),$);", id, target); break;  // loses, never read
      case 5: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#106),$);", id, target); break;  // loses
      case 6: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#109),$);", id, target); break;  // refused first
      case 7: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#104),$);", id, target); break;  // wins after it
      // Even values take the red style and odd ones the blue, so within an item the winner and its
      // rivals differ and a wrong pick shows up as a wrong colour.
      default: line = fmt::format("#{}=IFCSTYLEDITEM(#{},(#{}),$);", id, target, i % 2 == 0 ? 104 : 106); break;
    }
    lines.push_back(line);
    ids.push_back(id);
  }
  prepass::PrepassSpans s;
  {
    // This fixture serves for offsets alone. The spans stay valid for the later fixtures because
    // those are built from the same lines.
    const StepFixture f(lines);
    for (const std::uint32_t id : ids) {
      const auto [start, end] = f.span_of(id);
      s.styled_items.push_back({start, id, end});
    }
  }
  // Refusals can sit in the caller's decoder or in the result, depending on who read the record.
  // Merging, sorting and removing duplicates makes the two readings comparable whatever the order
  // or the number of reads.
  const auto refused_of = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
  };
  // Allows up to four threads to work on the pooled reading.
  tbb::task_arena arena(4);
  for (const bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "deferred" : "resolved");
    // Fresh fixtures for each mode and each reading, so that refusals noted by one decoder cannot
    // show up in another's list.
    StepFixture ordered_fixture(lines);
    StepFixture pooled_fixture(lines);
    ordered_fixture.decoder().enable_strict_reals();
    pooled_fixture.decoder().enable_strict_reals();
    const prepass::DecoderFactory make_decoder = [&] {
      core::EntityDecoder decoder(pooled_fixture.text());
      // Strictness is set per decoder. Without it here, the pooled decoders would not refuse the
      // oversized reals and the refusal lists would differ.
      decoder.enable_strict_reals();
      return decoder;
    };
    const auto ordered = prepass::resolve_prepass_with_style_seeds(s, ordered_fixture.decoder(), true, defer);
    prepass::ResolvedPrepass pooled;
    // `execute` returns once the work is done, so `pooled` is filled before the comparisons below.
    arena.execute([&] {
      pooled = prepass::resolve_prepass_with_style_seeds(s, pooled_fixture.decoder(), true, defer, std::nullopt,
                                                         make_decoder);
    });
    EXPECT_EQ(pooled.geometry_styles, ordered.geometry_styles);
    EXPECT_EQ(pooled.styled_item_colours, ordered.styled_item_colours);
    EXPECT_EQ(pooled.deferred_styled_items, ordered.deferred_styled_items);
    EXPECT_EQ(refused_of(pooled_fixture.decoder().refused_ids(), pooled.refused_ids),
              refused_of(ordered_fixture.decoder().refused_ids(), ordered.refused_ids));
  }
  // The loop above proves just that the readings agree. This part pins the actual winners, so that
  // both being wrong in the same way would still fail.
  StepFixture ordered_fixture(lines);
  ordered_fixture.decoder().enable_strict_reals();
  const auto ordered = prepass::resolve_prepass_with_style_seeds(s, ordered_fixture.decoder(), true, false);
  EXPECT_EQ(ordered.geometry_styles.at(50000).color, kBlue);  // #1001 gave nothing, #1002 won
  EXPECT_EQ(ordered.geometry_styles.at(50001).color, kRed);
  EXPECT_EQ(ordered.geometry_styles.at(50002).color, kRed);  // #1007 won after the refused #1006
  // The first record is item-less, so its colour is found under its own id, #1000.
  EXPECT_EQ(ordered.styled_item_colours.at(kFirst), kRed);
  // #111 is absent: the style that leads to it, #113, is named by candidates that come after a
  // winner.
  EXPECT_EQ(refused_of(ordered_fixture.decoder().refused_ids(), {}), (std::vector<std::uint32_t>{107}));
}

// The relationship lists read side by side on the pool, each by a decoder of its own, give what one
// decoder reading everything in order gives, refusals included: a refused relation counts either
// way, and a refused layer of a material selection only when the material colours come to the
// selections (with a styled material), as the ordered reading reads them only then.
TEST(Prepass, RelationsReadSideBySideMatchTheOrderedReading) {
  struct Case {
    const char* name;
    bool styled_material;
    // The refused records expected from both readings, in ascending order as the merged list is
    // sorted.
    std::vector<std::uint32_t> refused;
  };
  // The cases differ in what #1 styles. With `$` as its item it colours material #7 through #5 and
  // #6; with #50 it is an ordinary geometry style and no material has a colour.
  for (const Case& c : {Case{"styled material", true, {16, 30}}, Case{"no material style", false, {16}}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = with_styles({
        c.styled_material ? "#1=IFCSTYLEDITEM($,(#104),$);" : "#1=IFCSTYLEDITEM(#50,(#104),$);",
        "#5=IFCSTYLEDREPRESENTATION($,$,$,(#1));",
        "#6=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#5),#7);",
        "#7=IFCMATERIAL('m',$,$);",
        "#8=IFCMATERIAL('n',$,$);",
        "#30=IFCMATERIALLAYER(#7,1.E400,$);",  // refused under strict reals
        "#31=IFCMATERIALLAYER(#7,0.2,$);",
        "#32=IFCMATERIALLAYERSET((#30,#31),'set',$);",
        "#33=IFCMATERIALLAYERSETUSAGE(#32,.AXIS2.,.POSITIVE.,0.,$);",
        "#10=IFCRELASSOCIATESMATERIAL('a',$,$,$,(#60,#70),#33);",
        "#11=IFCRELASSOCIATESMATERIAL('b',$,$,$,(#61),#8);",
        "#12=IFCRELDEFINESBYTYPE('t',$,$,$,(#62),#70);",
        "#13=IFCRELFILLSELEMENT('f',$,$,$,#80,#81);",
        "#16=IFCRELFILLSELEMENT('g',$,1.E400,$,#82,#83);",  // refused
        "#14=IFCRELVOIDSELEMENT('v',$,$,$,#60,#80);",
        "#20=IFCINDEXEDCOLOURMAP(#52,$,#21,(1,2,2));",
        "#21=IFCCOLOURRGBLIST(((1.,0.,0.),(0.,1.,0.)));",
    });
    // Gives the byte ranges for both readings, which use fixtures built from the same lines.
    const StepFixture layout(lines);
    prepass::PrepassSpans s;
    s.styled_items = spans(layout, {1});
    s.indexed_colour_maps = spans(layout, {20});
    s.material_definition_representations = spans(layout, {6});
    s.rel_associates_material = spans(layout, {10, 11});
    s.rel_defines_by_type = spans(layout, {12});
    // #16 is a fillings relation with an oversized real among its attributes, so it is refused
    // while #13 still counts.
    s.rel_fills_element = spans(layout, {13, 16});
    s.rel_voids_element = spans(layout, {14});
    const auto refused_of = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
      a.insert(a.end(), b.begin(), b.end());
      std::sort(a.begin(), a.end());
      a.erase(std::unique(a.begin(), a.end()), a.end());
      return a;
    };
    StepFixture ordered_fixture(lines);
    StepFixture pooled_fixture(lines);
    ordered_fixture.decoder().enable_strict_reals();
    pooled_fixture.decoder().enable_strict_reals();
    const prepass::DecoderFactory make_decoder = [&] {
      core::EntityDecoder decoder(pooled_fixture.text());
      decoder.enable_strict_reals();
      return decoder;
    };
    const auto ordered = prepass::resolve_prepass_with_style_seeds(s, ordered_fixture.decoder(), true, false);
    prepass::ResolvedPrepass pooled;
    // The temporary arena lives until the end of the statement, and `execute` waits for the call,
    // so `pooled` is complete afterwards.
    tbb::task_arena(4).execute([&] {
      pooled = prepass::resolve_prepass_with_style_seeds(s, pooled_fixture.decoder(), true, false, std::nullopt,
                                                         make_decoder);
    });
    EXPECT_EQ(pooled.geometry_styles, ordered.geometry_styles);
    EXPECT_EQ(pooled.styled_item_colours, ordered.styled_item_colours);
    EXPECT_EQ(pooled.indexed_colours, ordered.indexed_colours);
    EXPECT_EQ(pooled.material_representations, ordered.material_representations);
    EXPECT_EQ(pooled.element_materials, ordered.element_materials);
    EXPECT_EQ(pooled.element_material_colours, ordered.element_material_colours);
    EXPECT_EQ(pooled.opening_fillings, ordered.opening_fillings);
    EXPECT_EQ(pooled.void_index, ordered.void_index);
    // #30 is a layer of the set #32 behind the usage #33, and it joins the list just in the styled
    // case. #16 is refused in both.
    EXPECT_EQ(refused_of(ordered_fixture.decoder().refused_ids(), ordered.refused_ids), c.refused);
    EXPECT_EQ(refused_of(pooled_fixture.decoder().refused_ids(), pooled.refused_ids), c.refused);
    // #62 has no association of its own. Its type #70 shares the layer set usage #33 with #60, and
    // the readable layer #31 leads to the coloured material #7.
    EXPECT_EQ(ordered.element_material_colours.contains(62), c.styled_material);  // through its type
  }
}

// An element #1 whose shape holds the given items; item #9 is mapped through a map that holds #8.
std::vector<std::string> element_with_items(const std::string& type, const std::string& name,
                                            const std::string& items) {
  // `name` is pasted in as it is, so it must bring its own quotes or be `$`. `items` is a
  // comma-separated list of references, and an empty one gives an element whose shape holds
  // nothing. #5, #6 and #8 exist in the text whether or not the shape names them.
  return {
      "#1=" + type + "('g',$," + name + ",$,$,$,#2,$,$);",
      "#2=IFCPRODUCTDEFINITIONSHAPE($,$,(#3));",
      "#3=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(" + items + "));",
      "#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,$,$);",
      "#5=IFCEXTRUDEDAREASOLID($,$,$,1.);",
      "#6=IFCEXTRUDEDAREASOLID($,$,$,1.);",
      "#8=IFCEXTRUDEDAREASOLID($,$,$,1.);",
      "#9=IFCMAPPEDITEM(#10,$);",
      "#10=IFCREPRESENTATIONMAP($,#11);",
      "#11=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#8));",
  };
}

// Builds the job in two steps: type, id and byte range first, then the identity read from the
// decoded entity, without which name and representation would stay unset.
EntityJob job_of(StepFixture& f, std::uint32_t id = 1) {
  const auto [start, end] = f.span_of(id);
  EntityJob job = EntityJob::product(f.entity(id).ifc_type, id, start, end);
  set_identity(job, f.entity(id));
  return job;
}

// Walks through the order of evidence: glass in the element's name, then the styles of its items,
// then the material colours, and last the type, where a door counts as opaque and a window as
// glazed.
TEST(OpeningFilter, OpaqueOrGlazed) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    prepass::GeometryStyles styles;
    std::vector<Rgba> material;
    bool opaque;
  };
  const GeometryStyleInfo opaque{std::nullopt, {1, 1, 1, 1}, std::nullopt};
  const GeometryStyleInfo glassy{std::nullopt, {1, 1, 1, 0.5F}, std::nullopt};
  const GeometryStyleInfo named{std::string("GLASS pane"), {1, 1, 1, 1}, std::nullopt};
  // Neighbouring cases differ in one input where possible. In "translucent style" #5 is opaque and
  // #6 is not, which shows that one translucent item is enough to make the opening glazed.
  const Case cases[] = {
      {"named glass", element_with_items("IFCDOOR", "'Glass door'", "#5"), {}, {}, false},
      {"named in German", element_with_items("IFCDOOR", "'Tür mit Glas'", "#5"), {}, {}, false},
      {"translucent style", element_with_items("IFCDOOR", "$", "#5,#6"), {{5, opaque}, {6, glassy}}, {}, false},
      {"style named glass", element_with_items("IFCDOOR", "$", "#5"), {{5, named}}, {}, false},
      {"opaque style beats material", element_with_items("IFCDOOR", "$", "#5"), {{5, opaque}}, {{1, 1, 1, 0.3F}}, true},
      {"unstyled with translucent material", element_with_items("IFCDOOR", "$", "#5"), {}, {{1, 1, 1, 0.3F}}, false},
      {"unstyled with opaque material", element_with_items("IFCDOOR", "$", "#5"), {}, {{1, 1, 1, 1}}, true},
      {"door without items", element_with_items("IFCDOOR", "$", ""), {}, {}, true},
      {"window without items", element_with_items("IFCWINDOW", "$", ""), {}, {}, false},
      {"unstyled window", element_with_items("IFCWINDOW", "$", "#5"), {}, {}, false},
      {"unstyled window, opaque material", element_with_items("IFCWINDOW", "$", "#5"), {}, {{1, 1, 1, 1}}, true},
      {"style through a mapped item", element_with_items("IFCDOOR", "$", "#9"), {{8, glassy}}, {}, false},
  };
  for (const auto& c : cases) {
    StepFixture f(c.lines);
    style::ElementMaterialColours colours;
    // `colours[1]` would create an entry by being read, so an element without materials is kept
    // out of the map altogether.
    if (!c.material.empty()) {
      for (const Rgba& m : c.material) colours[1].append(m);
    }
    EXPECT_EQ(opening_filter::is_opaque_opening(job_of(f), c.styles, colours, f.decoder()), c.opaque) << c.name;
  }
}

TEST(OpeningFilter, Modes) {
  StepFixture f({
      "#1=IFCDOOR('d',$,$,$,$,$,$,$,$);",
      "#2=IFCWINDOW('v',$,$,$,$,$,$,$,$);",
      "#3=IFCDOORSTANDARDCASE('x',$,$,$,$,$,$,$,$);",
  });
  const std::vector<EntityJob> jobs{job_of(f, 1), job_of(f, 2), job_of(f, 3)};
  // Voids run from host to openings, fillings from opening to the element that fills it. Opening
  // #20 is cut into two hosts so that its removal has to show in both.
  const geometry::VoidIndex voids{{10, {20, 21}}, {11, {20}}, {12, {22}}};
  const core::IdHashMap<std::uint32_t> fillings{{20, 1}, {21, 2}, {22, 3}};
  const auto run = [&](const std::vector<EntityJob>& list, std::uint8_t mode) {
    return opening_filter::apply_opening_filter(list, voids, fillings, {}, {}, f.decoder(), mode);
  };
  const auto off = run(jobs, 0);
  EXPECT_TRUE(off.skipped_fillings.empty());
  EXPECT_EQ(off.void_index, voids);
  // Once a door or window is among the jobs, this mode drops the whole void index, including
  // opening #22, whose filling is the standard-case door.
  const auto all = run(jobs, 1);
  EXPECT_EQ(all.skipped_fillings, (core::IdHashSet{1, 2}));
  EXPECT_TRUE(all.void_index.empty());
  EXPECT_EQ(run({job_of(f, 3)}, 1).void_index, voids);  // no door or window: unchanged
  // The opaque door's opening stays uncut; the glazed window's is cut; a standard-case door is no
  // filling here.
  const auto classified = run(jobs, 2);
  EXPECT_EQ(classified.skipped_fillings, (core::IdHashSet{1}));
  // Opening #20 goes from hosts 10 and 11. Host 10 keeps #21, while host 11 has nothing left and
  // loses its entry.
  EXPECT_EQ(classified.void_index, (geometry::VoidIndex{{10, {21}}, {12, {22}}}));
}

TEST(ElementColour, StyleSourcesThroughMappedItems) {
  // Item #1000 reaches a styled item through `depth` mapped items.
  auto chain = [](int depth) {
    std::vector<std::string> lines{"#9999=IFCEXTRUDEDAREASOLID($,$,$,1.);"};
    for (int i = 0; i < depth; ++i) {
      // Three ids per level: level 0 uses 1000 to 1002, level 1 uses 1003 to 1005. Even 33 levels
      // end at 1098, well below the solid's 9999.
      const int item = 1000 + 3 * i, map = item + 1, rep = item + 2;
      const int next = i + 1 == depth ? 9999 : item + 3;
      lines.push_back("#" + std::to_string(item) + "=IFCMAPPEDITEM(#" + std::to_string(map) + ",$);");
      lines.push_back("#" + std::to_string(map) + "=IFCREPRESENTATIONMAP($,#" + std::to_string(rep) + ");");
      lines.push_back("#" + std::to_string(rep) + "=IFCSHAPEREPRESENTATION($,$,$,(#" + std::to_string(next) + "));");
    }
    return lines;
  };
  const prepass::GeometryStyles styles{{9999, GeometryStyleInfo{std::nullopt, kRed, std::nullopt}}};
  // The two depths sit on either side of the limit: 32 mapped items are followed to the styled
  // solid, 33 are not.
  for (const auto& [depth, found] : {std::pair{32, true}, std::pair{33, false}}) {
    StepFixture f(chain(depth));
    EXPECT_EQ(element_color::find_geometry_item_color(1000, styles, f.decoder()).has_value(), found) << depth;
  }
}

TEST(ElementColour, PresentationColours) {
  StepFixture f(element_with_items("IFCDOOR", "$", "#5"));
  const prepass::GeometryStyles styles{{6, GeometryStyleInfo{std::string("Oak"), kRed, std::nullopt}},
                                       {7, GeometryStyleInfo{std::nullopt, {1, 1, 1, 0.65F}, std::nullopt}}};
  using presentation_source::Mode;
  // Passed on by every call of the lambda below, so the calls affect one another and their order
  // is part of the test.
  std::uint32_t turn = 0;
  const Rgba grey{0.5F, 0.5F, 0.5F, 1};
  auto colour = [&](std::uint32_t item, const style::MaterialColours* m, const IfcType& t = IfcType::IfcDoor) {
    return presentation_source::color(t, item, grey, m, turn, styles, f.decoder(), Mode::Mesh);
  };
  // A named style gives its own name as the source, with no type-based name in its place.
  EXPECT_EQ(colour(6, nullptr).source_name, "Oak");
  EXPECT_EQ(colour(7, nullptr).source_name, "Door_Glass");  // alpha 0.65 still counts as glass
  const auto plain = colour(42, nullptr);
  EXPECT_EQ(plain.color, grey);
  // Item 42 has neither style nor material, so the base grey stays and the name is made from the
  // type and the item id.
  EXPECT_EQ(plain.source_name, "Door_Frame_42");
  // A wall gets no such made-up name, unlike the door with the same inputs.
  EXPECT_FALSE(colour(42, nullptr, IfcType::IfcWall).source_name);
  style::MaterialColours material;
  material.append({0.2F, 0.2F, 0.2F, 1.0F});
  material.append({0.5F, 0.7F, 0.9F, 0.3F});
  // Starts the count afresh, so the result does not hang on what the calls above did to it.
  turn = 0;
  EXPECT_EQ(colour(42, &material).color, (Rgba{0.5F, 0.7F, 0.9F, 0.3F}));  // the first takes a translucent one
  // The second item takes the opaque colour, so two parts of one door end up with different
  // materials.
  EXPECT_EQ(colour(43, &material).color, (Rgba{0.2F, 0.2F, 0.2F, 1.0F}));
  // Two coloured calls move the counter from 0 to 2, one step each.
  EXPECT_EQ(turn, 2U);
  // The third turn comes round to the translucent colour again, which the glass name shows.
  EXPECT_EQ(colour(44, &material).source_name, "Door_Glass");
}

TEST(ElementColour, IndexedColourReach) {
  style::FullIndexedColourMap uniform;
  uniform.colours = {kRed, kBlue};
  // The map lists two colours, but both faces use position 1, so it counts as single-coloured.
  uniform.indices = {1, 1};
  style::FullIndexedColourMap mixed = uniform;
  mixed.indices = {0, 1};
  StepFixture f(element_with_items("IFCWALL", "$", "#5,#9"));
  const auto entity = f.entity(1);
  // #5 is one of the element's own items, yet a map with one colour in use is not what this looks
  // for.
  EXPECT_FALSE(element_color::element_reaches_indexed_colour(entity, {{5, uniform}}, f.decoder()));
  // #8 is reached through the mapped item #9, its map #10 and the representation #11.
  EXPECT_TRUE(element_color::element_reaches_indexed_colour(entity, {{8, mixed}}, f.decoder()));
  // Found on the element's own items only.
  EXPECT_FALSE(element_color::find_indexed_colour_for_element(entity, {{8, mixed}}, f.decoder()));
  // The result pairs the item's id with what was found for it, and a single-coloured map is good
  // enough here.
  EXPECT_EQ(element_color::find_indexed_colour_for_element(entity, {{5, uniform}}, f.decoder())->first, 5U);
}

TEST(ElementColour, IndexedColourReachThroughACycleWithAMemo) {
  // Representation #20 maps #21, which maps back to #20 and holds the multi-colour face set #30.
  StepFixture f({
      "#1=IFCWALL('a',$,$,$,$,$,#2,$,$);",
      "#2=IFCPRODUCTDEFINITIONSHAPE($,$,(#20));",
      "#3=IFCWALL('b',$,$,$,$,$,#4,$,$);",
      "#4=IFCPRODUCTDEFINITIONSHAPE($,$,(#21));",
      "#5=IFCWALL('c',$,$,$,$,$,#6,$,$);",
      "#6=IFCPRODUCTDEFINITIONSHAPE($,$,(#22));",
      "#20=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#40));",
      "#21=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#41,#30));",
      "#22=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#42));",
      "#40=IFCMAPPEDITEM(#50,$);",
      "#41=IFCMAPPEDITEM(#51,$);",
      "#42=IFCMAPPEDITEM(#52,$);",
      "#50=IFCREPRESENTATIONMAP($,#21);",
      "#51=IFCREPRESENTATIONMAP($,#20);",
      "#52=IFCREPRESENTATIONMAP($,#23);",
      "#23=IFCSHAPEREPRESENTATION($,'Body','Tessellation',(#31));",
  });
  style::FullIndexedColourMap mixed;
  mixed.colours = {kRed, kBlue};
  mixed.indices = {0, 1};
  const style::FullIndexedColours maps{{30, mixed}};
  element_color::ReachMemo memo;
  // Entering at #20 leads through #40 to #21, whose first item #41 leads back to #20 before #30 is
  // seen. A "no" noted for #20 at that moment would be wrong, and the second round, which meets a
  // filled memo, would expose it.
  for (const std::uint32_t id : {1U, 3U, 1U, 3U}) {
    EXPECT_TRUE(element_color::element_reaches_indexed_colour(f.entity(id), maps, f.decoder(), &memo)) << id;
  }
  // The third wall leads to #23, whose item #31 has no colour map, so the shared memo must not
  // turn this into a hit.
  EXPECT_FALSE(element_color::element_reaches_indexed_colour(f.entity(5), maps, f.decoder(), &memo));
  // The memo is keyed by representation id and keeps negative answers too.
  EXPECT_EQ(memo.find(23), false);
  EXPECT_EQ(memo.find(20), true);
}

TEST(FinishJoin, ColourMustMatchTheStyleSource) {
  StepFixture f(with_styles({
      "#1=IFCWALL('g',$,$,$,$,$,#2,$,$);",
      "#2=IFCPRODUCTDEFINITIONSHAPE($,$,(#3));",
      "#3=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#5));",
      "#5=IFCEXTRUDEDAREASOLID($,$,$,1.);",
      "#20=IFCSTYLEDITEM(#5,(#104),$);",
  }));
  // The decoder is moved into `finishes`, so from here on the finishes are asked and the fixture's
  // decoder is left alone.
  auto finishes = finish::ModelFinishes::from_spans(spans(f, {20}), std::move(f.decoder()));
  // No geometry item is given, so the mesh is matched by colour: the wall's item #5 carries the
  // style #104, which is red and metallic.
  const auto metal = finishes.finish_for_mesh(1, std::nullopt, kRed);
  ASSERT_TRUE(metal);
  EXPECT_EQ(metal->metallic, 1.0F);
  // Same element, but blue is not the colour of that style, so the metal finish must not be handed
  // over.
  EXPECT_FALSE(finishes.finish_for_mesh(1, std::nullopt, kBlue));
  EXPECT_TRUE(finishes.finish_for_mesh(1, 5U, kBlue));  // the geometry item decides
}

TEST(Appearance, ColoursAndLayers) {
  StepFixture f(with_styles({
      "#1=IFCWALL('g',$,$,$,$,$,#2,$,$);",
      "#2=IFCPRODUCTDEFINITIONSHAPE($,$,(#3));",
      "#3=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#9));",
      "#9=IFCMAPPEDITEM(#10,$);",
      "#10=IFCREPRESENTATIONMAP($,#11);",
      "#11=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#8));",
      "#8=IFCEXTRUDEDAREASOLID($,$,$,1.);",
      "#30=IFCSLAB('h',$,$,$,$,$,#32,$,$);",
      "#31=IFCSLAB('i',$,$,$,$,$,$,$,$);",
      "#32=IFCPRODUCTDEFINITIONSHAPE($,$,(#33));",
      "#33=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#34));",
      "#34=IFCEXTRUDEDAREASOLID($,$,$,1.);",
  }));
  // Just the solid #8 has a style. The wall reaches it through a mapped item, and neither slab
  // does.
  auto styles = std::make_shared<const prepass::GeometryStyles>(
      prepass::GeometryStyles{{8, GeometryStyleInfo{std::nullopt, kRed, std::nullopt}}});
  // The first map gives material colours by element id, the second layer names by the id of the
  // item they are assigned to.
  AppearanceResolver resolver({{30, kBlue}}, {{8, "Layer A"}}, true);
  EntityJob wall = job_of(f, 1), slab = job_of(f, 30), bare = job_of(f, 31);
  resolver.resolve(wall, styles, f.decoder());
  resolver.resolve(slab, styles, f.decoder());
  resolver.resolve(bare, styles, f.decoder());
  EXPECT_EQ(wall.color, kRed);
  EXPECT_EQ(wall.layer, "Layer A");  // through the mapped item
  EXPECT_EQ(slab.color, kBlue);      // no style: the element's material colour
  EXPECT_FALSE(slab.layer);
  // This slab has no representation and no material colour, so the default of its type is all that
  // remains.
  EXPECT_EQ(bare.color, style::default_color_for_type(IfcType::IfcSlab));
  EXPECT_FALSE(bare.layer);

  // A new style map recolours what was emitted in another colour.
  const std::string text = f.text();
  // The update below decodes from the text itself and needs the byte range of each entity in it.
  // `text` is a named variable because the scanner reads it and it is used again for the updates.
  const scan::ProcessingIndex index = [&] {
    auto map = std::make_shared<core::HashEntityIndex>();
    core::EntityScanner scanner(text);
    while (const auto r = scanner.next_entity()) map->insert_or_assign(r->id, {r->start, r->end});
    return scan::ProcessingIndex::from_hash(map);
  }();
  const prepass::GeometryStyles blue{{8, GeometryStyleInfo{std::nullopt, kBlue, std::nullopt}}};
  std::vector<std::uint32_t> refused;
  // The jobs carry the colours resolved above, red for the wall and blue for the slab, and the
  // updates are measured against those.
  const std::vector<EntityJob> emitted{wall, slab};
  const auto updates = build_color_updates_for_jobs(emitted, blue, text, index, refused);
  // The slab reaches no styled item, so the new map has nothing to say about it and just the wall
  // is listed.
  EXPECT_EQ(updates, (std::vector<ColorUpdate>{{1, kBlue}}));
  // The same map as before finds red for the wall again, and an unchanged colour gives no update.
  EXPECT_TRUE(build_color_updates_for_jobs(emitted, *styles, text, index, refused).empty());
}

TEST(Jobs, IdentityAndPriority) {
  // The first wall tests trimming: a padded `$` as global id counts as none, and the name loses
  // its spaces. The second stops after six attributes, so the place of the representation lies
  // past its end.
  StepFixture f({"#1=IFCWALL('  $  ',$,'  Wall  ',$,$,$,#5,$,$);", "#2=IFCWALL('',$,$,$,$,$);"});
  EntityJob a = job_of(f, 1);
  EXPECT_FALSE(a.global_id);
  EXPECT_EQ(a.name, "Wall");
  EXPECT_EQ(a.representation, 5U);
  EntityJob b = job_of(f, 2);
  EXPECT_FALSE(b.representation);
  // The special wall and slab subtypes need a rank of their own here, as the type is compared and
  // not its family.
  EXPECT_EQ(type_priority(IfcType::IfcSlabStandardCase), 50);
  EXPECT_EQ(type_priority(IfcType::IfcWallElementedCase), 50);
  std::vector<EntityJob> jobs;
  for (const auto& [id, type] : std::vector<std::pair<std::uint32_t, IfcType>>{
           {1, IfcType::IfcDoor}, {2, IfcType::IfcWall}, {3, IfcType::IfcFurnishingElement},
           {4, IfcType::IfcPlate}, {5, IfcType::IfcWall}, {6, IfcType::IfcFooting}}) {
    // The byte ranges are zero because the sort does not need the records themselves.
    jobs.push_back(EntityJob::product(type, id, 0, 0));
  }
  sort_by_priority(jobs);
  std::vector<std::uint32_t> order;
  for (const auto& j : jobs) order.push_back(j.express_id);
  // The two walls, 2 and 5, keep their order, followed by footing, plate, door and furnishing.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 5, 6, 4, 1, 3}));
}

}  // namespace
}  // namespace korvo::processing
