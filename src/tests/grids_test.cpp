// Grid overlays: their limits and model check, and the grid axes of a model in world metres.

#include <cmath>
#include <limits>

#include "korvo/core/decoder.hpp"
#include "native_grids/native_grids.hpp"
#include "native_grids/overlay_text.hpp"
#include "panels_support.hpp"

namespace ostrel::native_grids {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Sends grid overlays and grid axis requests to a fake app as commands and compares the replies
// with exact texts or coordinates. Before a test body runs, one open model is put in the shared
// state, and overlay requests must name it by number, path and scene. Overlay tests build their
// buckets as JSON values or as raw text, so decoding, limits and the model check can each be made
// to fail alone, and in a known order. The axis test goes through a real file on disk instead and
// needs no record of an open model.
class Grids : public testing::PanelsCase {
 protected:
  // The base set-up runs first, then the record is added. Its index 0 is addressed as model number
  // 1 in requests, because the number is the index plus one.
  void SetUp() override {
    PanelsCase::SetUp();
    app.state.with([](panel_state::StateHub& hub) {
      panel_state::ModelRecord r;
      r.path = "/m/a.ifc";
      r.model_index = 0;
      r.scene = 7;
      hub.models.push_back(r);
    });
  }
  // The defaults match the record from SetUp, so a call that passes only buckets can fail only on
  // the buckets. A test changes one argument to break one part of the match.
  Reply send(json buckets, std::uint32_t model = 1, const std::string& path = "/m/a.ifc", std::uint64_t scene = 7) {
    return *app.call("native_grids_set",
                     {{"model", model}, {"path", path}, {"scene", scene}, {"revision", 99}, {"buckets", std::move(buckets)}});
  }
  // Both lists start as explicit empty arrays, so a count of 0 still sends [] and not null. The
  // points are (0, 0.5, -1), (1, 0.5, -1) and so on. An odd count makes a bucket that is refused,
  // since points come in pairs.
  static json bucket(const std::string& key, std::size_t points, std::size_t labels = 0, const std::string& label = "G") {
    json lines = json::array();
    for (std::size_t i = 0; i < points; ++i) lines.push_back({i, 0.5, -1});
    json tags = json::array();
    for (std::size_t i = 0; i < labels; ++i) tags.push_back({{"content", "A"}, {"pos", {0, 0, 0}}});
    return {{"key", key}, {"label", label}, {"lines", lines}, {"labels", tags}};
  }
  // GoogleTest builds a new fixture object for each test, so a test may clear the models or count
  // blocking tasks without touching the others.
  FakeApp app;
};

TEST_F(Grids, LimitsAtAndPastEachBound) {
  const std::string invalid = "Invalid or oversized grid overlay";
  // The limit counts bytes: 171 characters would be far below 512, but at three bytes each they
  // make 513, one too many.
  std::string key513;
  for (int i = 0; i < 171; ++i) key513 += "\u20ac";  // 171 three-byte characters: 513 bytes
  struct Case {
    std::string name;
    json buckets;
    std::string error;
  };
  json label_1024 = bucket("a", 0);
  label_1024["labels"] = json::array({{{"content", std::string(1024, 'x')}, {"pos", {1, 2, 3}}}});
  json label_1025 = label_1024;
  label_1025["labels"][0]["content"] = std::string(1025, 'x');
  // The infinity is set in the JSON value itself, because JSON text has no way to write it. It
  // passes decoding as a number and is refused by the limits.
  json infinite = bucket("a", 2);
  infinite["lines"][1][2] = std::numeric_limits<double>::infinity();
  // Bucket and label are given by position: key, label, lines, labels, and then content, pos. The
  // explicit json::array calls matter, since a braced list of pairs that begin with strings would
  // turn into an object.
  json array_form = json::array({json::array({"k", "l", json::array({{0, 0, 0}, {1, 1, 1}}), json::array({json::array({"t", {0, 0, 0}})})})});
  // Point and label totals run over all buckets: 600,000 + 400,000 points pass, and neither bucket
  // reaches the limit alone. The failing case adds two points, not one, because an odd count would
  // be refused anyway and prove nothing about the total.
  const Case cases[] = {
      {"empty", json::array(), ""},
      {"one bucket", json::array({bucket("a", 4, 2)}), ""},
      {"array forms", array_form, ""},
      {"same key twice", json::array({bucket("a", 2), bucket("a", 2)}), invalid},
      {"three points", json::array({bucket("a", 3)}), invalid},
      {"1,000,000 points", json::array({bucket("a", 600'000), bucket("b", 400'000)}), ""},
      {"1,000,002 points", json::array({bucket("a", 600'000), bucket("b", 400'002)}), invalid},
      {"100,000 labels", json::array({bucket("a", 0, 60'000), bucket("b", 0, 40'000)}), ""},
      {"100,001 labels", json::array({bucket("a", 0, 60'000), bucket("b", 0, 40'001)}), invalid},
      {"key of 512 bytes", json::array({bucket(std::string(512, 'k'), 0)}), ""},
      {"key of 513 bytes", json::array({bucket(key513, 0)}), invalid},
      {"label of 513 bytes", json::array({bucket("a", 0, 0, std::string(513, 'l'))}), invalid},
      {"content of 1024 bytes", json::array({label_1024}), ""},
      {"content of 1025 bytes", json::array({label_1025}), invalid},
      {"a coordinate not finite", json::array({infinite}), invalid},
  };
  for (const auto& c : cases) {
    const Reply r = send(c.buckets);
    EXPECT_EQ(r.ok() ? "" : r.text, c.error) << c.name;
  }
  // Decoding errors come before the limits.
  json short_point = bucket("a", 2);
  // The second bucket has three points and would be refused by the limits. Getting the decoding
  // message instead shows that the whole list is decoded before a limit is looked at.
  short_point["lines"][0] = {1, 2};
  EXPECT_EQ(send(json::array({short_point, bucket("a", 3)})).text,
            "invalid args `buckets` for command `native_grids_set`: invalid length 2, expected an array of length 3");
  json no_labels = bucket("a", 2);
  // Leaving the member out is an error, while an empty labels array is accepted.
  no_labels.erase("labels");
  EXPECT_EQ(send(json::array({no_labels})).text,
            "invalid args `buckets` for command `native_grids_set`: missing field `labels`");
  json bad_label = bucket("a", 0, 1);
  bad_label["labels"][0]["pos"] = "here";
  EXPECT_EQ(send(json::array({bad_label})).text,
            "invalid args `buckets` for command `native_grids_set`: invalid type: string \"here\", expected an array of length 3");
  EXPECT_EQ(send(json::array({json::array({"k"})})).text,
            "invalid args `buckets` for command `native_grids_set`: invalid length 1, expected struct Bucket with 4 elements");
}

// The payload as text is read without building its JSON value where it has the plain form the page
// sends; every text gives the answer that its parsed and decoded value gives.
TEST_F(Grids, PayloadTextAnswersAsItsDecodedValue) {
  // The text stops right after the buckets key, so each case appends its own value and the closing
  // brace.
  const std::string head = R"({"model":1,"path":"/m/a.ifc","scene":7,"revision":99,"buckets":)";
  // One bucket with two points, whose numbers cover the integer, fraction, negative and exponent
  // forms.
  const std::string two = R"([{"key":"a","label":"G","lines":[[0,0.5,-1],[1e3,-2.5E-2,3]],"labels":[{"content":"A","pos":[0,0,0]}]}])";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the expected reply: "" for null
    bool plain = false;  // read from the text without a parse
  };
  const std::string invalid = "Invalid or oversized grid overlay";
  // The plain flag is about the form of the text, not the outcome: three points or a repeated key
  // are read directly and then refused by the limits. Numbers differ at the two ends of the range:
  // 1e-999 is accepted, while 1e999 makes the whole payload invalid JSON.
  const Case cases[] = {
      {"plain", head + two + "}", "", true},
      {"blanks everywhere", " {\n\"buckets\" : [ ] ,\t\"model\":1,\"path\":\"/m/a.ifc\",\"scene\":7,\"revision\":0 } ", "", true},
      {"no buckets", head + "[]}", "", true},
      {"members in another order", R"({"buckets":[],"revision":1,"scene":7,"path":"/m/a.ifc","model":1})", "", true},
      {"another model", R"({"model":2,"path":"/m/a.ifc","scene":7,"revision":1,"buckets":[]})", "Grid model was removed or replaced", true},
      {"three points", head + R"([{"key":"a","label":"G","lines":[[0,0,0],[1,1,1],[2,2,2]],"labels":[]}]})", invalid, true},
      {"same key twice", head + R"([{"key":"a","label":"","lines":[],"labels":[]},{"labels":[],"lines":[],"label":"","key":"a"}]})", invalid, true},
      {"an overflowing coordinate", head + R"([{"key":"a","label":"G","lines":[[0,0,0],[1,1e999,1]],"labels":[]}]})",
       "the IPC payload is not valid JSON"},
      {"an underflowing coordinate", head + R"([{"key":"a","label":"G","lines":[[0,0,0],[1,1e-999,1]],"labels":[]}]})", "", true},
      {"a label text of 1025 bytes", head + R"([{"key":"a","label":"G","lines":[],"labels":[{"content":")" + std::string(1025, 'x') +
                                         R"(","pos":[0,0,0]}]}]})", invalid, true},
      // Forms the text reader leaves to the general way.
      {"escaped texts", head + R"([{"key":"\u00e9","label":"G\n","lines":[],"labels":[{"content":"\"A\"","pos":[0,0,0]}]}]})", ""},
      {"a path beyond ASCII", R"({"model":1,"path":"/m/\u00e4.ifc","scene":7,"revision":1,"buckets":[]})", "Grid model was removed or replaced"},
      {"array forms", head + R"([["k","l",[[0,0,0],[1,1,1]],[["t",[0,0,0]]]]]})", ""},
      {"a member it does not know", R"({"model":1,"path":"/m/a.ifc","scene":7,"revision":1,"buckets":[],"extra":{"x":[1]}})", ""},
      {"a repeated member", R"({"model":1,"model":1,"path":"/m/a.ifc","scene":7,"revision":1,"buckets":[]})", ""},
      {"a model as a fraction", R"({"model":1.0,"path":"/m/a.ifc","scene":7,"revision":1,"buckets":[]})",
       "invalid args `model` for command `native_grids_set`: invalid type: floating point `1.0`, expected u32"},
      {"a short point after a broken bucket", head + R"([{"key":"a","label":"G","lines":[[0,0,0]],"labels":[]},{"key":"b","label":"G","lines":[[1,2]],"labels":[]}]})",
       "invalid args `buckets` for command `native_grids_set`: invalid length 2, expected an array of length 3"},
      {"a missing member", head + R"([{"key":"a","label":"G","lines":[]}]})",
       "invalid args `buckets` for command `native_grids_set`: missing field `labels`"},
      {"no revision", R"({"model":1,"path":"/m/a.ifc","scene":7,"buckets":[]})",
       "invalid args `revision` for command `native_grids_set`: command native_grids_set missing required key revision"},
      {"cut short", head + R"([{"key":"a")", "the IPC payload is not valid JSON"},
      {"a leading zero", head + R"([{"key":"a","label":"G","lines":[[01,0,0],[1,1,1]],"labels":[]}]})", "the IPC payload is not valid JSON"},
      {"text after the value", head + "[]} x", "the IPC payload is not valid JSON"},
  };
  for (const auto& c : cases) {
    // Checks which way was taken. The replies alone could not show it, since a text the reader
    // declines still gets the right answer the general way.
    EXPECT_EQ(read_overlay_text(c.text).has_value(), c.plain) << c.name;
    const auto by_text = app.call_text("native_grids_set", c.text);
    ASSERT_TRUE(by_text.has_value()) << c.name;
    EXPECT_EQ(by_text->ok() ? "" : by_text->text, c.error) << c.name;
    // The parsed value through the decoders answers the same.
    auto parsed = parse_noting_repeats(c.text);
    // A text that is not valid JSON has no value to decode, so only its reply by text is checked.
    if (!parsed) continue;
    Invocation inv;
    std::optional<Reply> reply;
    inv.command = "native_grids_set";
    inv.payload = std::move(parsed->value);
    // Repeated keys travel beside the value, because a JSON object keeps just one member per name
    // and the repeat would be lost.
    inv.repeated_keys = std::move(parsed->repeated);
    inv.webview_label = inv.window_label = "main";
    // The reply is stored through a reference to a local of this loop pass, and it is read right
    // after dispatch returns. This relies on the command answering before then.
    inv.respond = [&reply](Reply r) { reply = std::move(r); };
    ASSERT_TRUE(dispatch(app, std::move(inv)));
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->ok() ? "" : reply->text, c.error) << c.name << " (decoded)";
  }
}

// Number, path and scene must all match: number 0, a path differing only in case, and scene 8
// instead of 7 are each refused.
TEST_F(Grids, TheModelMustStillBeOpen) {
  EXPECT_TRUE(send(json::array(), 1).ok());
  EXPECT_EQ(send(json::array(), 0).text, "Grid model was removed or replaced");
  EXPECT_EQ(send(json::array(), 1, "/m/A.ifc").text, "Grid model was removed or replaced");
  EXPECT_EQ(send(json::array(), 1, "/m/a.ifc", 8).text, "Grid model was removed or replaced");
  // The limits are checked first.
  EXPECT_EQ(send(json::array({bucket("a", 1)}), 0).text, "Invalid or oversized grid overlay");
  // The same request that succeeded at the start of the test must now fail, because its record is
  // gone.
  app.state.with([](panel_state::StateHub& hub) { hub.models.clear(); });
  EXPECT_EQ(send(json::array(), 1).text, "Grid model was removed or replaced");
  // A model number past the range wraps as the records' index plus one does.
  app.state.with([](panel_state::StateHub& hub) {
    panel_state::ModelRecord r;
    r.path = "/m/b.ifc";
    r.model_index = UINT32_MAX;
    hub.models.push_back(r);
  });
  // UINT32_MAX + 1 wraps to 0 in 32 bits, so number 0 now finds this record. The scene is passed
  // as 0 because the record leaves its scene unset.
  EXPECT_TRUE(send(json::array(), 0, "/m/b.ifc", 0).ok());
}

// A millimetre model whose site stands at (100, 200, 5) m, turned 90° about Z, with a grid placed
// one metre along the site's x axis: two U axes, one V axis drawn against its curve.
constexpr std::string_view kGridModel = R"(ISO-10303-21;
HEADER;FILE_DESCRIPTION((''),'2;1');FILE_NAME('g.ifc','',(''),(''),'','','');FILE_SCHEMA(('IFC4'));ENDSEC;
DATA;
#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'P',$,$,$,$,(#20),#10);
#10=IFCUNITASSIGNMENT((#11));
#11=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#21,$);
#21=IFCAXIS2PLACEMENT3D(#22,$,$);
#22=IFCCARTESIANPOINT((0.,0.,0.));
#30=IFCSITE('1YvctVUKr0kugbFTf53O9L',$,'Site',$,$,#31,$,$,.ELEMENT.,$,$,$,$,$);
#31=IFCLOCALPLACEMENT($,#32);
#32=IFCAXIS2PLACEMENT3D(#33,#34,#35);
#33=IFCCARTESIANPOINT((100000.,200000.,5000.));
#34=IFCDIRECTION((0.,0.,1.));
#35=IFCDIRECTION((0.,1.,0.));
#40=IFCGRID('2YvctVUKr0kugbFTf53O9L',$,'Grid A',$,$,#41,$,(#50,#51),(#52),$,$);
#41=IFCLOCALPLACEMENT(#31,#42);
#42=IFCAXIS2PLACEMENT3D(#43,$,$);
#43=IFCCARTESIANPOINT((1000.,0.,0.));
#50=IFCGRIDAXIS('1',#60,.T.);
#51=IFCGRIDAXIS('2',#61,.T.);
#52=IFCGRIDAXIS('A',#62,.F.);
#60=IFCPOLYLINE((#70,#71));
#61=IFCPOLYLINE((#72,#73));
#62=IFCPOLYLINE((#74,#75));
#70=IFCCARTESIANPOINT((0.,-1000.));
#71=IFCCARTESIANPOINT((0.,9000.));
#72=IFCCARTESIANPOINT((6000.,-1000.));
#73=IFCCARTESIANPOINT((6000.,9000.));
#74=IFCCARTESIANPOINT((-1000.,0.));
#75=IFCCARTESIANPOINT((7000.,0.));
#80=IFCGRID('3YvctVUKr0kugbFTf53O9L',$,$,$,$,#41,$,(#81),(),$,$);
#81=IFCGRIDAXIS('B',$,.T.);
ENDSEC;
END-ISO-10303-21;
)";

// The site's x axis points along world Y and its y axis along world -X. With the grid's one metre
// offset, a local point (x, y) in metres lands at (100 - y, 201 + x, 5).
TEST_F(Grids, AxesOfAMillimetreModelOnAMovedSiteInWorldMetres) {
  const fs::path path = root_ / "grid.ifc";
  write(path, std::string(kGridModel));
  const Reply r = *app.call("native_grid_axes", {{"path", path.string()}});
  ASSERT_TRUE(r.ok()) << r.text;
  const json grids = json::parse(r.text);
  ASSERT_EQ(grids.size(), 1u) << r.text;  // the grid whose only axis has no curve is left out
  EXPECT_EQ(grids[0]["key"], "2YvctVUKr0kugbFTf53O9L");
  EXPECT_EQ(grids[0]["label"], "Grid A");
  // Axis 1 starts at local (0, -1), which gives (101, 201, 5), and ends at (0, 9), which gives
  // (91, 201, 5). Axis A runs from x = -1 to x = 7 in the file, but its sense is .F., so the end
  // at 208 comes first.
  const std::vector<std::pair<std::string, std::vector<std::array<double, 3>>>> want = {
      {"1", {{101, 201, 5}, {91, 201, 5}}},
      {"2", {{101, 207, 5}, {91, 207, 5}}},
      {"A", {{100, 208, 5}, {100, 200, 5}}},
  };
  const json& axes = grids[0]["axes"];
  // The sizes are asserted before indexing, since reading past the end of a const JSON array is
  // undefined behaviour.
  ASSERT_EQ(axes.size(), want.size()) << r.text;
  for (std::size_t a = 0; a < want.size(); ++a) {
    EXPECT_EQ(axes[a]["tag"], want[a].first);
    ASSERT_EQ(axes[a]["points"].size(), want[a].second.size()) << axes[a];
    for (std::size_t p = 0; p < want[a].second.size(); ++p) {
      for (int k = 0; k < 3; ++k) {
        // The tolerance is a billionth of a metre, room only for rounding in the scaling and
        // rotation.
        EXPECT_NEAR(axes[a]["points"][p][k].get<double>(), want[a].second[p][k], 1e-9) << axes[a];
      }
    }
  }
  EXPECT_FALSE(app.call("native_grid_axes", {{"path", (root_ / "none.ifc").string()}})->ok());
  // Both calls so far ran as blocking tasks, including the one for the missing file. The count
  // must be read before the next call adds to it.
  EXPECT_EQ(app.spawned_blocking, 2);
  // A file without grids.
  write(path, "ISO-10303-21;\nDATA;\n#1=IFCWALL('x',$,$,$,$,$,$,$,$);\nENDSEC;\nEND-ISO-10303-21;\n");
  // The path is the same as before but its content is new, so the answer must follow the file as
  // it is now. Having no grids is a success with an empty list, not an error.
  EXPECT_EQ(app.call("native_grid_axes", {{"path", path.string()}})->text, "[]");
}

}  // namespace
}  // namespace ostrel::native_grids
