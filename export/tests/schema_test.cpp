// Schema conversion between IFC4X3, IFC4 and IFC2X3: renames and plans, line conversion,
// enumerations and required slots, structural records, IFC2X3 placements and style flattening.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "korvo/core/guid.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"

namespace korvo::exports {
namespace {

using namespace schema;

// Wraps bare DATA records in the smallest file the exporter reads, with the label as the schema
// named in the header. The records must end in a line feed, because ENDSEC follows them directly.
// An empty label still writes FILE_SCHEMA, holding an empty name.
std::string file_of(std::string_view data, std::string_view label) {
  std::string f = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('a.ifc','',(''),(''),'','','');\n";
  f += "FILE_SCHEMA(('" + std::string(label) + "'));\nENDSEC;\nDATA;\n";
  f += data;
  f += "ENDSEC;\nEND-ISO-10303-21;\n";
  return f;
}

// Cuts out the records between the DATA line and the closing ENDSEC, so expectations ignore the
// header. Both markers must be present in the text.
std::string data_of(const std::string& out) {
  const auto a = out.find("DATA;\n");
  // The search runs from the back because the header section closes with ENDSEC as well.
  const auto b = out.rfind("ENDSEC;");
  // The 6 is the length of "DATA;" with its line feed, so the result starts at the first record's
  // "#".
  return out.substr(a + 6, b - a - 6);
}

// Runs the whole export, not just the line conversion. A refusal is recorded as a test failure and
// an empty export comes back. It uses EXPECT because gtest's ASSERT macros return without a value
// and so cannot stand in a function that returns one.
StepExport convert_file(std::string_view data, std::string_view from, std::string_view to) {
  step_api::StepOptions options;
  options.target_schema = std::string(to);
  auto r = step::export_step_with_diagnostics(file_of(data, from), options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : StepExport{};
}

// One line converted with a run state.
struct LineRun {
  // The fill points empty owner histories at #7, which is why expected IFC2X3 records show #7
  // where their input has $. Its counters add up over the lines converted with one run.
  Ifc2x3SlotFill fill{7u};
  // Counters, notes and the target label of the run. They also add up from call to call, so a test
  // that expects exact counts starts a new LineRun.
  ConversionChecks checks;
  // The id is passed beside the text, not read from it here, so a caller whose line does not start
  // with #12 passes the matching id when the result depends on it.
  std::expected<std::string, UnrepresentedEntityError> line(std::string_view text, std::string_view from,
                                                            std::string_view to, std::uint32_t id = 12) {
    // The label must be set before the conversion because the warnings name the target. It is the
    // canonical form, so an alias given as target reads the same in messages.
    checks.target_label = std::string(canonical_label(to));
    return convert_step_line(text, from, to, id, fill, checks);
  }
};

// ---- labels, renames, plans

TEST(SchemaLabels, DetectionAndTheNeedToConvert) {
  // A named schema is returned as written. A header without FILE_SCHEMA and one with an empty name
  // both fall back to IFC4.
  EXPECT_EQ(detect_schema(file_of("", "IFC2X3")), "IFC2X3");
  EXPECT_EQ(detect_schema("ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\n"), "IFC4");
  EXPECT_EQ(detect_schema(file_of("", "")), "IFC4");
  // Conversion depends on the schema family, not on equal labels: IFC4X3_ADD2 to IFC4X3 needs
  // none. An empty or unknown source label and IFC4X1 need none towards IFC4 either, so such files
  // keep their records as they are.
  const struct {
    const char* from;
    const char* to;
    bool converts;
  } cases[] = {
      {"IFC4X3_ADD2", "IFC4X3", false}, {"IFC2X3", "IFC4", true}, {"", "IFC4", false},
      {"IFC4X1", "IFC4", false},        {"IFC4", "IFC2X3", true}, {"NOSCHEMA", "IFC4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_conversion(c.from, c.to), c.converts) << c.from << " " << c.to;
}

TEST(SchemaRenames, TablesAndTheirPrecedence) {
  // The same type can be renamed differently for each target: a signal becomes a flow terminal for
  // IFC2X3 but a building element proxy for IFC4. The pair of schemas therefore belongs to the
  // lookup, not just the keyword.
  EXPECT_EQ(rename_type("IFCSIGNAL", "IFC4X3", "IFC2X3"), "IFCFLOWTERMINAL");
  EXPECT_EQ(rename_type("IFCSIGNAL", "IFC4X3", "IFC4"), "IFCBUILDINGELEMENTPROXY");
  EXPECT_EQ(rename_type("IFCDISTRIBUTIONBOARD", "IFC4X3", "IFC2X3"), "IFCELECTRICDISTRIBUTIONPOINT");
  EXPECT_EQ(rename_type("IFCRAILWAYPART", "IFC4X3", "IFC2X3"), "IFCBUILDINGSTOREY");
  // Renames also run upwards, here from IFC2X3 to IFC4X3.
  EXPECT_EQ(rename_type("IFCRELCONNECTSSTRUCTURALELEMENT", "IFC2X3", "IFC4X3"), "IFCRELASSIGNSTOPRODUCT");
  // No value means that the keyword stays, as for a type both schemas define. It does not mean
  // that the record cannot be converted.
  EXPECT_EQ(rename_type("IFCDOORTYPE", "IFC4", "IFC4X3"), std::nullopt);
  EXPECT_EQ(rename_type("IFCWALL", "IFC4", "IFC2X3"), std::nullopt);
  // Attribute renames are tied to a type: NumberOfRiser gains its plural for a stair flight, while
  // the same name on a wall comes back unchanged.
  EXPECT_EQ(newer_name("IFCSTAIRFLIGHT", "NumberOfRiser"), "NumberOfRisers");
  EXPECT_EQ(newer_name("IFCWALL", "NumberOfRiser"), "NumberOfRiser");

  // Every name any table knows, renamed from IFC4X3 and from IFC4 down to IFC2X3.
  std::set<std::string_view> names;
  // The set ignores repeated names, so listing a name twice cannot raise the totals below. IFCWALL
  // has no rename from IFC4, as checked above, and adds nothing to that total.
  for (const std::string_view k :
       {"IFCBRIDGE", "IFCFACILITY", "IFCMARINEFACILITY", "IFCRAILWAY", "IFCROAD", "IFCBRIDGEPART", "IFCFACILITYPART",
        "IFCFACILITYPARTCOMMON", "IFCMARINEPART", "IFCRAILWAYPART", "IFCROADPART", "IFCBUILTELEMENT", "IFCCOURSE",
        "IFCEARTHWORKSCUT", "IFCEARTHWORKSELEMENT", "IFCEARTHWORKSFILL", "IFCKERB", "IFCMOORINGDEVICE",
        "IFCNAVIGATIONELEMENT", "IFCRAIL", "IFCREINFORCEDSOIL", "IFCSIGN", "IFCSIGNAL", "IFCTRACKELEMENT",
        "IFCMOBILETELECOMMUNICATIONSAPPLIANCE", "IFCDISTRIBUTIONBOARD", "IFCCONVEYORSEGMENT", "IFCLIQUIDTERMINAL",
        "IFCELECTRICFLOWTREATMENTDEVICE", "IFCCAISSONFOUNDATION", "IFCPAVEMENT", "IFCBEARING", "IFCCHIMNEY",
        "IFCCIVILELEMENT", "IFCGEOGRAPHICELEMENT", "IFCDOORTYPE", "IFCWINDOWTYPE", "IFCBURNERTYPE", "IFCDEEPFOUNDATION",
        "IFCSTRUCTURALCURVEACTION", "IFCSTRUCTURALSURFACEACTION", "IFCSTRUCTURALLOADCASE", "IFCACTUATOR", "IFCALARM",
        "IFCCONTROLLER", "IFCFLOWINSTRUMENT", "IFCPROTECTIVEDEVICETRIPPINGUNIT", "IFCSENSOR", "IFCUNITARYCONTROLELEMENT",
        "IFCELECTRICDISTRIBUTIONBOARD", "IFCAIRTOAIRHEATRECOVERY", "IFCBOILER", "IFCBURNER", "IFCCHILLER", "IFCCOIL",
        "IFCCONDENSER", "IFCCOOLEDBEAM", "IFCCOOLINGTOWER", "IFCELECTRICGENERATOR", "IFCELECTRICMOTOR", "IFCENGINE",
        "IFCEVAPORATIVECOOLER", "IFCEVAPORATOR", "IFCHEATEXCHANGER", "IFCHUMIDIFIER", "IFCMOTORCONNECTION",
        "IFCSOLARDEVICE", "IFCTRANSFORMER", "IFCTUBEBUNDLE", "IFCUNITARYEQUIPMENT", "IFCAIRTERMINALBOX", "IFCDAMPER",
        "IFCELECTRICTIMECONTROL", "IFCFLOWMETER", "IFCPROTECTIVEDEVICE", "IFCSWITCHINGDEVICE", "IFCVALVE",
        "IFCCABLECARRIERFITTING", "IFCCABLEFITTING", "IFCDUCTFITTING", "IFCJUNCTIONBOX", "IFCPIPEFITTING",
        "IFCCOMPRESSOR", "IFCFAN", "IFCPUMP", "IFCCABLECARRIERSEGMENT", "IFCCABLESEGMENT", "IFCDUCTSEGMENT",
        "IFCPIPESEGMENT", "IFCELECTRICFLOWSTORAGEDEVICE", "IFCTANK", "IFCAIRTERMINAL", "IFCAUDIOVISUALAPPLIANCE",
        "IFCCOMMUNICATIONSAPPLIANCE", "IFCELECTRICAPPLIANCE", "IFCFIRESUPPRESSIONTERMINAL", "IFCLAMP",
        "IFCLIGHTFIXTURE", "IFCMEDICALDEVICE", "IFCOUTLET", "IFCSANITARYTERMINAL", "IFCSPACEHEATER",
        "IFCSTACKTERMINAL", "IFCWASTETERMINAL", "IFCDUCTSILENCER", "IFCFILTER", "IFCINTERCEPTOR", "IFCWALL"}) {
    names.insert(k);
  }
  // Two totals over the same names, since the IFC4X3 and IFC4 sources each have their own answer
  // for a name.
  std::size_t from_4x3 = 0, from_4 = 0;
  for (const std::string_view k : names) {
    from_4x3 += rename_type(k, "IFC4X3", "IFC2X3") ? 1 : 0;
    from_4 += rename_type(k, "IFC4", "IFC2X3") ? 1 : 0;
  }
  // The totals pin how many of the listed names are renamed. Removing the rename of a listed name
  // changes them, but a new table entry shows up only once its name is added to the list above.
  // The difference, 107 - 97, means that at least ten names are renamed from IFC4X3 but not from
  // IFC4.
  EXPECT_EQ(from_4x3, 107u);
  EXPECT_EQ(from_4, 97u);
}

// A plan says how the values of one type are reshaped for one pair of schemas. Truncate and Pad
// need one list of attributes to be a prefix of the other; otherwise values are matched by
// attribute name, or the type becomes a proxy or is refused.
TEST(SchemaPlans, KindsByTypeAndPair) {
  const struct {
    const char* keyword;
    const char* from;
    const char* to;
    PlanKind kind;
    // The new keyword, or none when the record keeps its own.
    std::optional<std::string_view> target;
    // The number of values after truncating or padding: a wall goes from 9 to 8 towards IFC2X3 and
    // from 8 to 9 towards IFC4. The zeros given for the other kinds are placeholders and are not
    // compared.
    std::size_t count;
  } cases[] = {
      {"IFCWALL", "IFC4", "IFC2X3", PlanKind::Truncate, std::nullopt, 8},
      {"IFCWALL", "IFC2X3", "IFC4", PlanKind::Pad, std::nullopt, 9},
      // NumberOfRiser and NumberOfRisers count as one name: still a prefix.
      {"IFCSTAIRFLIGHT", "IFC2X3", "IFC4", PlanKind::Pad, std::nullopt, 13},
      {"IFCDOORTYPE", "IFC4", "IFC2X3", PlanKind::ByName, "IFCDOORSTYLE", 0},
      {"IFCALIGNMENT", "IFC4X3", "IFC4", PlanKind::Proxy, std::nullopt, 0},
      {"IFCSIGNAL", "IFC4X3", "IFC2X3", PlanKind::Truncate, "IFCFLOWTERMINAL", 8},
      {"IFCTRIANGULATEDFACESET", "IFC4", "IFC2X3", PlanKind::Unrepresented, std::nullopt, 0},
      // Lists of different lengths, neither a prefix of the other, go by name.
      {"IFCAPPROVAL", "IFC2X3", "IFC4", PlanKind::ByName, std::nullopt, 0},
      {"IFCRAILWAY", "IFC4X3", "IFC4", PlanKind::ByName, "IFCBUILDING", 0},
      // An IFC4X1 source reads its own attribute table: its alignment knows its attributes.
      {"IFCALIGNMENT", "IFC4X1", "IFC4X3", PlanKind::ByName, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const Plan p = plan_for(c.keyword, c.from, c.to);
    EXPECT_EQ(p.kind, c.kind) << c.keyword << " " << c.from << " " << c.to;
    // For proxies and unrepresented types the target is left unchecked, since neither is written
    // as a renamed record.
    if (c.kind != PlanKind::Proxy && c.kind != PlanKind::Unrepresented) {
      EXPECT_EQ(p.target, c.target) << c.keyword;
    }
    // The count has a meaning to compare only where a plan cuts or pads.
    if (c.kind == PlanKind::Truncate || c.kind == PlanKind::Pad) {
      EXPECT_EQ(p.count, c.count) << c.keyword;
    }
  }
  // The cache keeps plans apart by source version.
  PlanCache cache;
  // The first and third calls are equal and the second differs only in its source. A cache keyed
  // by keyword and target alone would hand the second call the ByName plan, although an IFC4
  // source gives Copy.
  EXPECT_EQ(cache.get("IFCALIGNMENT", "IFC4X1", "IFC4X3").kind, PlanKind::ByName);
  EXPECT_EQ(cache.get("IFCALIGNMENT", "IFC4", "IFC4X3").kind, PlanKind::Copy);
  EXPECT_EQ(cache.get("IFCALIGNMENT", "IFC4X1", "IFC4X3").kind, PlanKind::ByName);
}

// ---- line conversion

TEST(LineConversion, RenamesReshapesAndProxies) {
  // A proxy gets a new GlobalId derived from the record id instead of the source's 'g'. The number
  // must therefore equal the default id of LineRun::line, 12, which the input lines carry too.
  const std::string proxy_guid = core::guid::placeholder(12);
  // Each case gives the input, the pair of schemas, the exact output and how many values were
  // lost. In the two wall cases towards IFC2X3 the ninth value is cut either way, but only
  // .SOLIDWALL. counts as lost and $ does not. The map conversion loses its last two values, 2.
  // and $, and so counts one.
  const struct {
    const char* in;
    const char* from;
    const char* to;
    std::string out;
    std::uint64_t dropped;
  } cases[] = {
      // Same family: byte for byte, trailing blanks included.
      {"#12=IFCWALL('g',$,$,$,$,$,$,$,.X.);  ", "IFC4X3_ADD2", "IFC4X3", "#12=IFCWALL('g',$,$,$,$,$,$,$,.X.);  ", 0},
      // Lower-case keyword with blanks: the head, the keyword, the first 8 values; the ninth was $.
      {"#12= ifcwall ('g',#7,'W',$,$,$,$,$,$);", "IFC4", "IFC2X3", "#12=IFCWALL('g',#7,'W',$,$,$,$,$);", 0},
      {"#12=IFCWALL('g',#7,'W',$,$,$,$,$,.SOLIDWALL.);", "IFC4", "IFC2X3", "#12=IFCWALL('g',#7,'W',$,$,$,$,$);", 1},
      {"#12=IFCWALL('g',#7,'W',$,$,$,$,$);", "IFC2X3", "IFC4", "#12=IFCWALL('g',#7,'W',$,$,$,$,$,$);", 0},
      // Comments beside the keyword, one holding a "(", are not part of the type's name.
      {"#12= /* a */ IFCWALL /* b ( */ ('g',#7,'W',$,$,$,$,$,$);", "IFC4", "IFC2X3",
       "#12=IFCWALL('g',#7,'W',$,$,$,$,$);", 0},
      {"#12=IFCRELASSIGNSTOPRODUCT /* a */ ('g',#7,$,$,(#5),$,#9);", "IFC4", "IFC2X3",
       "#12=IFCRELASSIGNSTOPRODUCT('g',#7,$,$,(#5),$,#9);", 0},
      {"#12=IFCALIGNMENT('g',#7,$,$,$,#3,#4,.USERDEFINED.);", "IFC4X3", "IFC4",
       "#12=IFCPROXY('" + proxy_guid + "',#7,'IFCALIGNMENT',$,'IFCALIGNMENT',#3,#4,.NOTDEFINED.,$);", 1},
      // A rooted type IFC2X3 lacks becomes a proxy named after it.
      {"#12=IFCSPATIALZONE('g',#7,'Z',$,$,$,$,$,.NOTDEFINED.);", "IFC4", "IFC2X3",
       "#12=IFCPROXY('" + proxy_guid + "',#7,'IFCSPATIALZONE',$,$,$,$,.NOTDEFINED.,$);", 0},
      // Records that do not parse pass through.
      {"#12 IFCWALL('g');", "IFC4", "IFC2X3", "#12 IFCWALL('g');", 0},
      {"#12=IFCWALL('g',(;", "IFC4", "IFC2X3", "#12=IFCWALL('g',(;", 0},
      // A Latin-1 name survives byte for byte.
      {"#12=IFCWALL('g',#7,'Caf\xE9',$,$,$,$,$);", "IFC2X3", "IFC4", "#12=IFCWALL('g',#7,'Caf\xE9',$,$,$,$,$,$);",
       0},
      // A record of another edition's attribute count goes by name: the target's count, extra values
      // dropped and counted.
      {"#12=IFCMAPCONVERSION(#9,#27,0.,0.,0.,$,$,$,2.,$);", "IFC4X3", "IFC4", "#12=IFCMAPCONVERSION(#9,#27,0.,0.,0.,$,$,$);",
       1},
      // A grid placement of the target's count keeps its text.
      {"#12=IFCGRIDPLACEMENT(#5,#6);", "IFC4X3", "IFC4", "#12=IFCGRIDPLACEMENT(#5,#6);", 0},
  };
  for (const auto& c : cases) {
    // A new run for each case, so the dropped count compared below belongs to this line alone.
    LineRun run;
    const auto r = run.line(c.in, c.from, c.to);
    // Stops the test before the result is dereferenced; a refused line holds an error and no text.
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
    EXPECT_EQ(run.checks.conversion_dropped_attributes, c.dropped) << c.in;
  }
}

// Records that need nothing but their plan are written straight from their slots; what they give
// must be what the whole conversion (without a run state) gives, first time and from the cache.
TEST(LineConversion, RecordsOfPlainTypesMatchTheFullConversion) {
  // The dropped count is for one pass. The cases also fix how much of the text is kept: blanks
  // inside the brackets stay, as in ( 'm' ,$,$), while blanks around the keyword and anything
  // after the closing bracket are replaced by the plain form.
  const struct {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
    std::uint64_t dropped;
  } cases[] = {
      {"#5= IFCCARTESIANPOINT ((0.,0.,0.)) ;", "IFC2X3", "IFC4", "#5=IFCCARTESIANPOINT((0.,0.,0.));", 0},
      {"#5=IFCCARTESIANPOINT((0.,0.)) /* c */;\n", "IFC4", "IFC4X3", "#5=IFCCARTESIANPOINT((0.,0.));", 0},
      {"#5=IFCCARTESIANPOINT();", "IFC4", "IFC2X3", "#5=IFCCARTESIANPOINT();", 0},
      // Truncated, padded, and neither when there are no values.
      {"#5=IFCMATERIAL('m','d','c');", "IFC4", "IFC2X3", "#5=IFCMATERIAL('m');", 2},
      {"#5=IFCMATERIAL('m',$,'c');", "IFC4X3_ADD2", "IFC2X3", "#5=IFCMATERIAL('m');", 1},
      {"#5=IFCMATERIAL('m');", "IFC2X3", "IFC4", "#5=IFCMATERIAL('m',$,$);", 0},
      {"#5=IFCMATERIAL( 'm' );", "IFC2X3", "IFC4X3", "#5=IFCMATERIAL( 'm' ,$,$);", 0},
      {"#5=IFCMATERIAL();", "IFC2X3", "IFC4", "#5=IFCMATERIAL();", 0},
      // A value count neither list has goes by name; a value that does not parse keeps the line.
      {"#5=IFCCARTESIANPOINT((0.,0.),#3);", "IFC4", "IFC4X3", "#5=IFCCARTESIANPOINT((0.,0.));", 1},
      {"#5=IFCCARTESIANPOINT((0.,0.),'x);", "IFC4", "IFC2X3", "#5=IFCCARTESIANPOINT((0.,0.),'x);", 0},
      {"#5=IFCCARTESIANPOINT((0.,0.),@);", "IFC2X3", "IFC4", "#5=IFCCARTESIANPOINT((0.,0.),@);", 0},
      // Types with enumerations, required slots or owner histories: reshaped by their plan, then checked.
      {"#5=IFCWALL('g',$,'W',$,$,$,$,$,.SOLIDWALL.);", "IFC4", "IFC2X3", "#5=IFCWALL('g',#7,'W',$,$,$,$,$);", 1},
      {"#5=IFCWALL('g',$,'W',$,$,$,$,$);", "IFC2X3", "IFC4", "#5=IFCWALL('g',$,'W',$,$,$,$,$,$);", 0},
      {"#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.2);", "IFC4", "IFC2X3", "#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,0.2);",
       0},
  };
  for (const auto& c : cases) {
    LineRun run;
    // The second pass repeats the line with the same run state, so it meets a plan that is already
    // cached and must give the same text.
    for (int pass = 0; pass < 2; ++pass) {
      const auto r = run.line(c.in, c.from, c.to, 5);
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in << " pass " << pass;
      // The comparison needs a fill with the same owner history. Without #7 the wall going down to
      // IFC2X3 would keep $ there and differ from the run's result.
      Ifc2x3SlotFill fill{7u};
      // A null pointer in place of the checks selects the conversion without a run state.
      const auto full = convert_step_line(c.in, c.from, c.to, 5, fill, nullptr);
      ASSERT_TRUE(full) << c.in;
      EXPECT_EQ(*r, *full) << c.in;
    }
    // Both passes add to the same counter, so IFCMATERIAL('m','d','c') with 2 losses a pass must
    // show 4.
    EXPECT_EQ(run.checks.conversion_dropped_attributes, 2 * c.dropped) << c.in;
  }
  // The enumerations are still reconciled after the plan.
  LineRun run;
  // From IFC4X3 to IFC4 the wall keeps its nine values, but IFC4 lacks .RETAININGWALL.; the name
  // moves to the empty object type and the enumeration becomes .USERDEFINED. The second pass shows
  // that a cached plan does not skip this step.
  for (int pass = 0; pass < 2; ++pass) {
    const auto r = run.line("#5=IFCWALL('g',$,$,$,$,$,$,$,.RETAININGWALL.);", "IFC4X3", "IFC4", 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "#5=IFCWALL('g',$,$,$,'RETAININGWALL',$,$,$,.USERDEFINED.);");
  }
}

TEST(LineConversion, ShapedRecordsOfIfc2x3TargetsFillAndCountAsTheFullConversion) {
  // Records the plan shapes, then the IFC2X3 fill: owner histories and required slots filled (with
  // an owner history to point at) or counted as missing and unfilled (without one).
  const struct {
    const char* in;
    const char* out;  // with owner history #7
    // Required slots, other than the owner history, that stay $ in one pass. The representation
    // context has two. The beam type's empty last slot is not counted, because it can be filled
    // with .NOTDEFINED.
    std::uint64_t unfilled;
    // Owner histories left empty in one pass when there is no record to point at. With an owner
    // history the expected number is 0 for each case.
    std::uint64_t missing_owner;  // without an owner history
  } cases[] = {
      {"#5=IFCPROPERTYSET('g',#7,'n',$,(#8));", "#5=IFCPROPERTYSET('g',#7,'n',$,(#8));", 0, 0},
      {"#5=IFCPROPERTYSET('g',$,'n',$,(#8));", "#5=IFCPROPERTYSET('g',#7,'n',$,(#8));", 0, 1},
      {"#5=IFCPROPERTYSET($,#7,'n',$,(#8));", "#5=IFCPROPERTYSET($,#7,'n',$,(#8));", 1, 0},
      {"#5=IFCPROPERTYSET( $ ,$,'n',$,(#8));", "#5=IFCPROPERTYSET( $ ,#7,'n',$,(#8));", 1, 1},
      // (Too few values: they go by name, the full path's own work.)
      {"#5=IFCPROPERTYSET('g',$);", "#5=IFCPROPERTYSET('g',#7,$,$,$);", 1, 1},
      {"#5=IFCMATERIAL($,'d','c');", "#5=IFCMATERIAL($);", 1, 0},
      {"#5=IFCPROPERTYSINGLEVALUE($,$,IFCLABEL('x'),$);", "#5=IFCPROPERTYSINGLEVALUE($,$,IFCLABEL('x'),$);", 1, 0},
      {"#5=IFCGEOMETRICREPRESENTATIONCONTEXT($,'M',$,1.E-05,$,$);",
       "#5=IFCGEOMETRICREPRESENTATIONCONTEXT($,'M',$,1.E-05,$,$);", 2, 0},
      {"#5=IFCBEAMTYPE('g',#7,'n',$,$,$,$,$,$,$);", "#5=IFCBEAMTYPE('g',#7,'n',$,$,$,$,$,$,.NOTDEFINED.);", 0, 0},
      {"#5=IFCBEAMTYPE('g',$,'n',$,$,$,$,$,$,.BEAM.);", "#5=IFCBEAMTYPE('g',#7,'n',$,$,$,$,$,$,.BEAM.);", 0, 1},
  };
  for (const auto& c : cases) {
    // Each record runs once with #7 to point at and once with none, since the fill takes a
    // different course in the two.
    for (const std::optional<std::uint32_t> owner : {std::optional<std::uint32_t>(7u), std::optional<std::uint32_t>()}) {
      SCOPED_TRACE(fmt::format("{} owner {}", c.in, owner ? "#7" : "none"));
      LineRun run;
      // Replaces the default fill of LineRun, which points at #7, so that the run without an owner
      // history really has none.
      run.fill = Ifc2x3SlotFill(owner);
      // Lives across both passes like the run's own fill; otherwise the counters compared after
      // the loop would cover different numbers of records.
      Ifc2x3SlotFill full_fill(owner);
      for (int pass = 0; pass < 2; ++pass) {
        const auto r = run.line(c.in, "IFC4", "IFC2X3", 5);
        const auto full = convert_step_line(c.in, "IFC4", "IFC2X3", 5, full_fill, nullptr);
        ASSERT_TRUE(r);
        ASSERT_TRUE(full);
        EXPECT_EQ(*r, *full);
        // The expected text shows #7 filled in, so it applies only with an owner history. Without
        // one, the two conversions are still compared with each other above.
        if (owner) {
          EXPECT_EQ(*r, c.out);
        }
      }
      EXPECT_EQ(run.fill.unfilled_required_slots, full_fill.unfilled_required_slots);
      EXPECT_EQ(run.fill.missing_owner_history, full_fill.missing_owner_history);
      // Doubled for the two passes, and the same with or without an owner history: the
      // representation context gives 2 x 2 = 4 in both runs.
      EXPECT_EQ(run.fill.unfilled_required_slots, 2 * c.unfilled);
      EXPECT_EQ(run.fill.missing_owner_history, owner ? 0 : 2 * c.missing_owner);
    }
  }
}

TEST(LineConversion, UnrepresentedEntitiesEndTheExport) {
  LineRun run;
  // The face set can be neither renamed nor replaced with a proxy, so the line gives an error
  // instead of text. The error carries the type name apart from the message.
  const auto r = run.line("#12=IFCTRIANGULATEDFACESET(#3,$,$,((1,2,3)),$);", "IFC4", "IFC2X3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().type_name, "IFCTRIANGULATEDFACESET");
  EXPECT_EQ(r.error().text,
            "Cannot convert #12 (IFCTRIANGULATEDFACESET) to IFC2X3: IFCTRIANGULATEDFACESET has no representation in "
            "IFC2X3 and is not an IfcRoot subtype, so it can be neither dropped (the referencing entity would dangle) "
            "nor replaced with IFCPROXY (an IfcProduct, not a valid substitute for a representation item or resource "
            "type). Remove or pre-convert this entity before targeting IFC2X3.");
  // The same record sent through the whole export must be refused with exactly the same message,
  // so nothing is put before or after it on the way up.
  step_api::StepOptions options;
  options.target_schema = "IFC2X3";
  const auto refused = step::export_step_with_diagnostics(
      file_of("#12=IFCTRIANGULATEDFACESET(#3,$,$,((1,2,3)),$);\n", "IFC4"), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), r.error().text);
}

TEST(LineConversion, TypesTheTargetDoesNotDefineAreKeptAndCounted) {
  // IFC4X3 defines neither of these style types. Unlike the face set towards IFC2X3, such records
  // do not stop the export: they are written under their own keyword and counted.
  const auto out = convert_file(
      "#1=IFCDOORSTYLE('g',$,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,.WOOD.,.F.,.F.);\n"
      "#2=IFCDOORSTYLE('h',$,'E',$,$,$,$,$,.SINGLE_SWING_LEFT.,.WOOD.,.F.,.F.);\n"
      "#3=IFCWINDOWSTYLE('i',$,'W',$,$,$,$,$,.OTHER.,.SINGLE_PANEL.,.F.,.F.);\n",
      "IFC2X3", "IFC4X3");
  EXPECT_EQ(out.stats.conversion_unknown_types, 3u);
  // Guards the access to the first warning, which would be undefined on an empty list.
  ASSERT_FALSE(out.warnings.empty());
  // One warning covers all the records and breaks the total down by type: 2 door styles and 1
  // window style make 3.
  EXPECT_EQ(out.warnings.front(),
            "3 record(s) of types that IFC4X3 does not define were kept as written (IFCDOORSTYLE 2, IFCWINDOWSTYLE 1); "
            "the file is not valid against its header.");
  // Only the start of the record is compared, enough to show that keyword, GlobalId and name were
  // kept.
  EXPECT_NE(data_of(out.bytes).find("#1=IFCDOORSTYLE('g',$,'D'"), std::string::npos);
}

TEST(LineConversion, RequiredIfc4SlotsLeftUnsetAreCounted) {
  // An IFC4 target has required slots checked but not filled: the count tells how many keep $.
  // Only the count is compared here, not the converted text.
  const struct {
    const char* in;
    std::uint64_t unset;
  } cases[] = {
      {"#12=IFCACTOR('g',$,$,$,$,$);", 1},            // TheActor
      {"#12=IFCACTOR('g',$,$,$,$,/* c */ $ );", 1},   // a comment before $ still leaves it unset
      {"#12=IFCACTOR('g',$,$,$,$,/* open $ );", 0},   // an unclosed comment counts as set
      {"#12=IFCACTOR($,$,$,$,$,#5);", 1},             // GlobalId
  };
  for (const auto& c : cases) {
    LineRun run;
    ASSERT_TRUE(run.line(c.in, "IFC4X3", "IFC4")) << c.in;
    EXPECT_EQ(run.checks.conversion_required_slots, c.unset) << c.in;
  }
  // A new run, because the count inside the warning must be exactly 1.
  LineRun run;
  ASSERT_TRUE(run.line("#12=IFCACTOR('g',$,$,$,$,$);", "IFC4X3", "IFC4"));
  // Compares just the first 51 characters, which hold the count, the target label and the reason;
  // the rest of the wording is left open.
  EXPECT_EQ(run.checks.warnings().front().substr(0, 51), "1 slot(s) keep $ where IFC4 requires a value and th");
}

// ---- enumerations and IFC2X3 slots

TEST(EnumReconciliation, FallbacksAndTheirWarnings) {
  // One object takes all the calls below, so its counters grow from step to step and the order of
  // the expectations matters.
  EnumReconciliation e;
  // A member IFC4 lacks, the object type unset: the member becomes the object type, nothing is lost.
  EXPECT_EQ(e.apply("#5=IFCWALL('g',$,$,$,$,$,$,$,.RETAININGWALL.);", "IFC4"),
            "#5=IFCWALL('g',$,$,$,'RETAININGWALL',$,$,$,.USERDEFINED.);");
  // Nothing counts as lost while the member's name survives in the object type.
  EXPECT_EQ(e.lost(), 0u);
  // The object type already holds 'Mine', which is kept, so there is no slot left for the name
  // RETAININGWALL. That is the one loss counted below.
  EXPECT_EQ(e.apply("#5=IFCWALL('g',$,$,$,'Mine',$,$,$,.RETAININGWALL.);", "IFC4"),
            "#5=IFCWALL('g',$,$,$,'Mine',$,$,$,.USERDEFINED.);");
  EXPECT_EQ(e.lost(), 1u);
  // Members the target defines, in any case, stay; so do wrong value counts.
  EXPECT_EQ(e.apply("#5=IFCWALL('g',$,$,$,$,$,$,$,.solidwall.);", "IFC4"), "#5=IFCWALL('g',$,$,$,$,$,$,$,.solidwall.);");
  // With eight values instead of nine the slot positions cannot be relied on, so the record stays
  // as it is even though it holds a member IFC4 lacks.
  EXPECT_EQ(e.apply("#5=IFCWALL('g',$,$,$,$,$,$,.RETAININGWALL.);", "IFC4"),
            "#5=IFCWALL('g',$,$,$,$,$,$,.RETAININGWALL.);");
  // IFC2X3 offers no fallback for an owner history's change action: kept and refused.
  for (int i = 0; i < 3; ++i) {
    // Neither .USERDEFINED. nor another substitute fits this enumeration, so the text is unchanged
    // and each call adds one refusal.
    EXPECT_EQ(e.apply("#1=IFCOWNERHISTORY(#2,#3,$,.NOTDEFINED.,$,$,$,0);", "IFC2X3"),
              "#1=IFCOWNERHISTORY(#2,#3,$,.NOTDEFINED.,$,$,$,0);");
  }
  EXPECT_EQ(e.refused(), 3u);
  // Warnings are grouped: the three equal refusals share one entry with the count 3, and the
  // losses come before the refusals.
  const auto w = e.warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "1 enum value(s) the target schema does not define were written as .USERDEFINED. but the label slot already "
            "held a value, so the member name was not kept: IFCWALL.PredefinedType .RETAININGWALL. (#5365).");
  EXPECT_EQ(w[1],
            "3 enum value(s) the target schema does not define were KEPT as written, so the file is not valid against "
            "its header; the target schema offers no value for it: IFCOWNERHISTORY.ChangeAction .NOTDEFINED. (#5365).");
}

TEST(Ifc2x3SlotFill, OwnerHistoriesAndRequiredSlots) {
  Ifc2x3SlotFill fill(7u);
  // The simplest fill: the second value, OwnerHistory, goes from $ to #7, and the other empty
  // slots of a wall may stay empty in IFC2X3.
  EXPECT_EQ(fill.apply("#5=IFCWALL('g',$,$,$,$,$,$,$);"), "#5=IFCWALL('g',#7,$,$,$,$,$,$);");
  // Here the empty slots are required but have a neutral value: the enumeration takes .NOTDEFINED.
  // and the two booleans take .F.
  EXPECT_EQ(fill.apply("#5=IFCDOORSTYLE('g',#7,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,$,$,$);"),
            "#5=IFCDOORSTYLE('g',#7,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,.NOTDEFINED.,.F.,.F.);");
  EXPECT_EQ(fill.apply("#5=IFCDOORSTYLE($,#7,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,$,$,$,$);"),
            "#5=IFCDOORSTYLE($,#7,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,$,$,$,$);");  // wrong count: untouched
  // Still zero, since the slots filled above are not missing and the record with 13 values instead
  // of 12 was skipped as a whole, empty GlobalId included.
  EXPECT_EQ(fill.unfilled_required_slots, 0u);
  // No substitute is made up for an empty GlobalId; it stays $ and is counted.
  EXPECT_EQ(fill.apply("#5=IFCWALL($,#7,$,$,$,$,$,$);"), "#5=IFCWALL($,#7,$,$,$,$,$,$);");
  EXPECT_EQ(fill.unfilled_required_slots, 1u);
  // A default fill has no owner history to point at, so the record keeps $ and the gap is counted
  // and reported.
  Ifc2x3SlotFill none;
  EXPECT_EQ(none.apply("#5=IFCWALL('g',$,$,$,$,$,$,$);"), "#5=IFCWALL('g',$,$,$,$,$,$,$);");
  EXPECT_EQ(none.missing_owner_history, 1u);
  EXPECT_EQ(none.warnings().front(),
            "1 record(s) keep $ in OwnerHistory, which IFC2X3 requires, because the export writes no IfcOwnerHistory to "
            "point them at; the file is not valid IFC2X3 (#4686).");
  // An owner history alone raises no warning; only records that went through the fill can.
  EXPECT_TRUE(Ifc2x3SlotFill(3u).warnings().empty());
}

// ---- structural records

TEST(Structural, StiffnessValuesBothWays) {
  // IFC2X3 writes a stiffness as a plain number in which -1 means fixed; IFC4 wraps it in a typed
  // value. For a node, values 1 to 3 are linear and 4 to 6 rotational, so -1. becomes
  // IFCBOOLEAN(.T.) and 5.E3 in the fifth slot a rotational measure. Going back, .T. gives -1. and
  // .F. gives 0. A measure of the wrong kind for its slot, such as a rotational one in the first,
  // is left alone.
  const struct {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"#5=IFCBOUNDARYNODECONDITION('N',-1.,0.,$,-1,5.E3,$);", "IFC2X3", "IFC4",
       "#5=IFCBOUNDARYNODECONDITION('N',IFCBOOLEAN(.T.),IFCLINEARSTIFFNESSMEASURE(0.),$,IFCBOOLEAN(.T.),"
       "IFCROTATIONALSTIFFNESSMEASURE(5.E3),$);"},
      {"#5=IFCBOUNDARYNODECONDITION('N',IFCBOOLEAN(.T.),IFCBOOLEAN(.F.),IFCLINEARSTIFFNESSMEASURE(1000.),$,$,$);",
       "IFC4", "IFC2X3", "#5=IFCBOUNDARYNODECONDITION('N',-1.,0.,1000.,$,$,$);"},
      // A value of unknown form leaves the record to the general conversion.
      {"#5=IFCBOUNDARYNODECONDITION('N',IFCBOOLEAN(.U.),$,$,$,$,$);", "IFC4", "IFC2X3",
       "#5=IFCBOUNDARYNODECONDITION('N',IFCBOOLEAN(.U.),$,$,$,$,$);"},
      {"#5=IFCBOUNDARYNODECONDITION('N',IFCROTATIONALSTIFFNESSMEASURE(1.),$,$,$,$,$);", "IFC4", "IFC2X3",
       "#5=IFCBOUNDARYNODECONDITION('N',IFCROTATIONALSTIFFNESSMEASURE(1.),$,$,$,$,$);"},
      // Only indexes 1 to 3 of a face condition are stiffness values.
      {"#5=IFCBOUNDARYFACECONDITION('F',1.,2.,-1);", "IFC2X3", "IFC4",
       "#5=IFCBOUNDARYFACECONDITION('F',IFCMODULUSOFSUBGRADEREACTIONMEASURE(1.),IFCMODULUSOFSUBGRADEREACTIONMEASURE(2."
       "),IFCBOOLEAN(.T.));"},
      // IFC2X3 element-member relationships become assignments, also for IFC4X3.
      {"#5=IFCRELCONNECTSSTRUCTURALELEMENT('g',#7,$,$,#11,#10);", "IFC2X3", "IFC4X3",
       "#5=IFCRELASSIGNSTOPRODUCT('g',#7,$,$,(#10),$,#11);"},
      // Constant actions: CausedBy goes, PredefinedType comes as .CONST., and back.
      {"#5=IFCSTRUCTURALLINEARACTION('g',#7,$,$,$,$,$,#9,.GLOBAL_COORDS.,.F.,#44,.TRUE_LENGTH.);", "IFC2X3", "IFC4",
       "#5=IFCSTRUCTURALLINEARACTION('g',#7,$,$,$,$,$,#9,.GLOBAL_COORDS.,.F.,.TRUE_LENGTH.,.CONST.);"},
      {"#5=IFCSTRUCTURALCURVEACTION('g',#7,$,$,$,$,$,#9,.GLOBAL_COORDS.,.F.,.TRUE_LENGTH.,.CONST.);", "IFC4", "IFC2X3",
       "#5=IFCSTRUCTURALLINEARACTION('g',#7,$,$,$,$,$,#9,.GLOBAL_COORDS.,.F.,$,.TRUE_LENGTH.);"},
  };
  for (const auto& c : cases) {
    // Where these records have an owner history it is already #7, so the fill does not alter it
    // and the comparison shows only the structural change.
    Ifc2x3SlotFill fill(7u);
    const auto r = convert_step_line(c.in, c.from, c.to, 5, fill, nullptr);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Structural, NotesCountPerRecord) {
  LineRun run;
  // Three equal records must add up in one note, not give three.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run.line("#5=IFCSTRUCTURALCURVEMEMBER('g',#7,$,$,$,$,$,.RIGID_JOINED_MEMBER.);", "IFC2X3", "IFC4"));
  }
  ASSERT_TRUE(run.line("#6=IFCRELCONNECTSSTRUCTURALELEMENT('g',#7,$,$,#11,#10);", "IFC2X3", "IFC4"));
  // This relationship lacks its sixth value. It is still noted as mapped to an assignment, which
  // makes the note's count 2, but it takes the general way and loses a value.
  ASSERT_TRUE(run.line("#6=IFCRELCONNECTSSTRUCTURALELEMENT('g',#7,$,$,#11);", "IFC2X3", "IFC4"));
  ASSERT_TRUE(run.line("#8=IFCSTRUCTURALLINEARACTION('g',#7,$,$,$,$,$,#9,.GLOBAL_COORDS.,.F.,#44,.TRUE_LENGTH.);",
                       "IFC2X3", "IFC4"));
  // CausedBy, and the RelatingElement of the five-slot relationship the general conversion writes
  // by name.
  EXPECT_EQ(run.checks.conversion_dropped_attributes, 2u);
  const auto w = run.checks.structural.warnings();
  // One entry for each kind of note, however many records share it: 3 members, 1 action and 2
  // relationships.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0],
            "3 structural conversion record(s): IFCSTRUCTURALCURVEMEMBER.Axis is required by IFC4 but unknown; output "
            "does not conform until the model's section orientation is resolved (#9668).");
  EXPECT_EQ(w[1],
            "1 structural conversion record(s): IFCSTRUCTURALLINEARACTION.CausedBy has no slot in IFC4; its value is "
            "omitted (#9668).");
  EXPECT_EQ(w[2],
            "2 structural conversion record(s): IfcRelConnectsStructuralElement is mapped to IfcRelAssignsToProduct; "
            "the relationship kind is not kept in the target file (#9668).");
  // IFC2X3 to IFC4X3 notes only the relationship.
  LineRun up;
  // The member that raised a note towards IFC4 raises none towards IFC4X3, so the notes stay empty
  // rather than holding a zero.
  ASSERT_TRUE(up.line("#5=IFCSTRUCTURALCURVEMEMBER('g',#7,$,$,$,$,$,.RIGID_JOINED_MEMBER.);", "IFC2X3", "IFC4X3"));
  EXPECT_TRUE(up.checks.structural.counts.empty());
}

// An owner history under #1 that test files put in front of their records, which refer to it as
// #1. It ends in a line feed so that more records can follow directly.
constexpr std::string_view kOwner = "#1=IFCOWNERHISTORY(#2,#3,$,.ADDED.,$,$,$,0);\n";

TEST(Structural, AxesFromProfileProperties) {
  // Four members test how a direction on a profile relationship becomes a member's axis. #20 is
  // named by two relationships that agree on #30. #21 is named by one but has a placement of its
  // own, #9. #22 gets both #30 and #31. #23 gets #32, whose components are all zero.
  const std::string base = std::string(kOwner) +
                           "#30=IFCDIRECTION((0.,0.,1.));\n#31=IFCDIRECTION((0.,1.,0.));\n"
                           "#32=IFCDIRECTION((0.,0.,0.));\n"
                           "#20=IFCSTRUCTURALCURVEMEMBER('g',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.);\n"
                           "#21=IFCSTRUCTURALCURVEMEMBER('h',#1,$,$,$,#9,$,.RIGID_JOINED_MEMBER.);\n"
                           "#22=IFCSTRUCTURALCURVEMEMBER('i',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.);\n"
                           "#23=IFCSTRUCTURALCURVEMEMBER('j',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.);\n"
                           "#40=IFCRELASSOCIATESPROFILEPROPERTIES('a',#1,$,$,(#20,#21),$,$,#30);\n"
                           "#41=IFCRELASSOCIATESPROFILEPROPERTIES('b',#1,$,$,(#20,#22),$,$,#30);\n"
                           "#42=IFCRELASSOCIATESPROFILEPROPERTIES('c',#1,$,$,(#22),$,$,#31);\n"
                           "#43=IFCRELASSOCIATESPROFILEPROPERTIES('d',#1,$,$,(#23),$,$,#32);\n";
  const auto out = convert_file(base, "IFC2X3", "IFC4");
  const std::string data = data_of(out.bytes);
  // Naming the same direction twice is no conflict, so #30 fills the new ninth slot.
  EXPECT_NE(data.find("#20=IFCSTRUCTURALCURVEMEMBER('g',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#30);"), std::string::npos);
  // A placed member, two directions, a zero direction: no axis, one note each.
  EXPECT_NE(data.find("#21=IFCSTRUCTURALCURVEMEMBER('h',#1,$,$,$,#9,$,.RIGID_JOINED_MEMBER.,$);"), std::string::npos);
  // Two different directions leave no single answer, so the axis stays $ instead of taking the
  // first one found.
  EXPECT_NE(data.find("#22=IFCSTRUCTURALCURVEMEMBER('i',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,$);"), std::string::npos);
  EXPECT_NE(data.find("#23=IFCSTRUCTURALCURVEMEMBER('j',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,$);"), std::string::npos);
  bool noted = false;
  // The count must be 3, for #21, #22 and #23; the resolved #20 is not included. The loop looks
  // through the whole list, so the note's place among the warnings does not matter.
  for (const auto& w : out.warnings) noted = noted || w.starts_with("3 structural conversion record(s): IFCSTRUCTURALCURVEMEMBER.Axis");
  EXPECT_TRUE(noted);
}

TEST(Structural, LinksFromAssignments) {
  // Three assignments between the curve member #10 and the beam #11. Only #12 has the form of an
  // element-member link: one related object, a structural member, assigned to an element.
  const std::string data = std::string(kOwner) +
                           "#10=IFCSTRUCTURALCURVEMEMBER('m',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#30);\n"
                           "#11=IFCBEAM('b',#1,$,$,$,$,$,$,.BEAM.);\n"
                           "#12=IFCRELASSIGNSTOPRODUCT('g',#1,'n',$,(#10),$,#11);\n"
                           "#13=IFCRELASSIGNSTOPRODUCT('h',#1,'n',$,(#11),$,#10);\n"
                           "#14=IFCRELASSIGNSTOPRODUCT('i',#1,'n',$,(#10,#11),$,#11);\n";
  const std::string out = data_of(convert_file(data, "IFC4", "IFC2X3").bytes);
  // The link stores single references with the element first, so the list (#10) and the product
  // #11 become #11,#10.
  EXPECT_NE(out.find("#12=IFCRELCONNECTSSTRUCTURALELEMENT('g',#1,'n',$,#11,#10);"), std::string::npos);
  // The roles are reversed here, a beam assigned to a member, so the record stays an assignment.
  EXPECT_NE(out.find("#13=IFCRELASSIGNSTOPRODUCT('h',#1,'n',$,(#11),$,#10);"), std::string::npos);
  // Two related objects do not fit a link, which has room for one member.
  EXPECT_NE(out.find("#14=IFCRELASSIGNSTOPRODUCT('i',#1,'n',$,(#10,#11),$,#11);"), std::string::npos);
}

TEST(Structural, LinksFromRecordsWrittenAnyWay) {
  // Heads the scanner reads the long way (white space, lower case), and an id written
  // twice: only its last record counts.
  const struct {
    const char* name;
    const char* records;
    // Whether the file's last record under #12 is an assignment that can become a link.
    bool linked;
  } cases[] = {
      {"spaced heads",
       "#10= IFCSTRUCTURALCURVEMEMBER('m',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#30);\n#11=IFCBEAM('b',#1,$,$,$,$,$,$,.BEAM.);\n"
       "#12 = IfcRelAssignsToProduct ('g',#1,'n',$,(#10),$,#11);\n",
       true},
      {"an earlier record of a repeated id",
       "#10=IFCSTRUCTURALCURVEMEMBER('m',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#30);\n#11=IFCBEAM('b',#1,$,$,$,$,$,$,.BEAM.);\n"
       "#12=IFCRELASSIGNSTOPRODUCT('g',#1,'n',$,(#10),$,#11);\n#12=IFCPROPERTYSET('p',#1,$,$,(#11));\n",
       false},
      {"a later record of a repeated id",
       "#10=IFCSTRUCTURALCURVEMEMBER('m',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#30);\n#11=IFCBEAM('b',#1,$,$,$,$,$,$,.BEAM.);\n"
       "#12=IFCPROPERTYSET('p',#1,$,$,(#11));\n#12=IFCRELASSIGNSTOPRODUCT('g',#1,'n',$,(#10),$,#11);\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = data_of(convert_file(std::string(kOwner) + c.records, "IFC4", "IFC2X3").bytes);
    // The text searched for starts at the keyword, and finding it must agree with the flag both
    // ways, so a link wrongly written from the replaced record fails as well.
    EXPECT_EQ(out.find("IFCRELCONNECTSSTRUCTURALELEMENT('g',#1,'n',$,#11,#10);") != std::string::npos, c.linked) << out;
  }
}

TEST(Structural, VaryingLoadsBothWays) {
  // A varying action names its first load, #60, and lists the others, (#61). IFC4 wants one load,
  // so a configuration joining both must be created for each action. #80 stands before #50 to tell
  // file order from id order, and #99 is the highest id, so the new records start at #100.
  const std::string ifc2x3 =
      std::string(kOwner) +
      "#40=IFCPRODUCTDEFINITIONSHAPE($,$,(#41,#42));\n#70=IFCSHAPEASPECT((#41,#42),'L',$,.T.,#40);\n"
      "#60=IFCSTRUCTURALLOADLINEARFORCE('a',0.,0.,-1.,0.,0.,0.);\n"
      "#61=IFCSTRUCTURALLOADLINEARFORCE('b',0.,0.,-2.,0.,0.,0.);\n"
      "#80=IFCSTRUCTURALLINEARACTIONVARYING('h',#1,$,$,$,$,#40,#60,.GLOBAL_COORDS.,.F.,$,.TRUE_LENGTH.,#70,(#61));\n"
      "#50=IFCSTRUCTURALLINEARACTIONVARYING('g',#1,$,$,$,$,#40,#60,.GLOBAL_COORDS.,.F.,$,.TRUE_LENGTH.,#70,(#61));\n"
      "#99=IFCDIRECTION((1.,0.,0.));\n";
  const auto up = convert_file(ifc2x3, "IFC2X3", "IFC4");
  const std::string data = data_of(up.bytes);
  // Although it is written second, #50 takes the first new id because ids are handed out in the
  // order of the actions' ids.
  EXPECT_NE(data.find("#50=IFCSTRUCTURALCURVEACTION('g',#1,$,$,$,$,#40,#100,.GLOBAL_COORDS.,.F.,.TRUE_LENGTH.,"
                      ".NOTDEFINED.);"),
            std::string::npos);
  EXPECT_NE(data.find("#80=IFCSTRUCTURALCURVEACTION('h',#1,$,$,$,$,#40,#101,"), std::string::npos);
  // The configurations come after the last line, in id order.
  EXPECT_TRUE(data.ends_with("#100=IFCSTRUCTURALLOADCONFIGURATION($,(#60,#61),$);\n"
                             "#101=IFCSTRUCTURALLOADCONFIGURATION($,(#60,#61),$);\n"));
  // Eight source records and the two new configurations.
  EXPECT_EQ(up.stats.written_records, 10u);

  // The reverse: a surface action loaded by configuration #9 with three loads. IFC2X3 wants the
  // first load apart from the rest and a shape aspect, which the action does not name. #12 is the
  // one that describes the action's shape #40. The lower-case .bilinear. must be understood too.
  const std::string ifc4 =
      std::string(kOwner) +
      "#5=IFCSTRUCTURALLOADPLANARFORCE('p',0.,0.,-1.);\n#6=IFCSTRUCTURALLOADPLANARFORCE('q',0.,0.,-2.);\n"
      "#7=IFCSTRUCTURALLOADPLANARFORCE('r',0.,0.,-3.);\n#9=IFCSTRUCTURALLOADCONFIGURATION('c',(#5,#6,#7),$);\n"
      "#40=IFCPRODUCTDEFINITIONSHAPE($,$,(#41,#42,#43));\n#12=IFCSHAPEASPECT((#41,#42,#43),'L',$,.T.,#40);\n"
      "#20=IFCSTRUCTURALSURFACEACTION('g',#1,$,$,$,$,#40,#9,.GLOBAL_COORDS.,$,$,.bilinear.);\n";
  const auto down = convert_file(ifc4, "IFC4", "IFC2X3");
  const std::string d = data_of(down.bytes);
  // The load slot takes #5, the list takes (#6,#7) and #12 is added as the shape aspect. The
  // source has no value for DestabilizingLoad, so .F. is written and a warning says so.
  EXPECT_NE(d.find("#20=IFCSTRUCTURALPLANARACTIONVARYING('g',#1,$,$,$,$,#40,#5,.GLOBAL_COORDS.,.F.,$,$,#12,(#6,#7));"),
            std::string::npos);
  // Once its loads are spread over the action, nothing refers to the configuration and it is left
  // out.
  EXPECT_EQ(d.find("#9="), std::string::npos);
  bool destabilizing = false;
  for (const auto& w : down.warnings) destabilizing = destabilizing || w.find("DestabilizingLoad is unknown") != std::string::npos;
  EXPECT_TRUE(destabilizing);
  // A configuration something else refers to stays, and IFC2X3 cannot carry it.
  step_api::StepOptions options;
  options.target_schema = "IFC2X3";
  // The added group relationship also refers to #9, so the configuration can no longer be left
  // out. With no IFC2X3 form to convert to, it makes the whole export fail.
  const auto kept = step::export_step_with_diagnostics(
      file_of(ifc4 + "#21=IFCRELASSIGNSTOGROUP('x',#1,$,$,(#9),$,#22);\n", "IFC4"), options);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message().starts_with("Cannot convert #9 (IFCSTRUCTURALLOADCONFIGURATION) to IFC2X3"));
}

// Files of several megabytes are scanned in shards at the same time: the records the scans look
// for, at the start and at the end of such a file, must be found there as in a small file, and text
// inside a string that looks like a record must not be taken for one.
TEST(Structural, LargeFilesAreScannedAsSmallOnes) {
  // The filler separates the records that depend on each other and has ids from 100000 up, clear
  // of the small ids used at both ends.
  std::string filler;
  std::uint32_t id = 100000;
  // 17 x 2^19 bytes, or 8.5 MiB.
  while (filler.size() < (std::size_t{17} << 19)) {  // past the size below which files are scanned serially
    // At every id divisible by 997, the first being 100697, a string holds line feeds and text
    // that reads like the records #12 and #11. A scan that starts in the middle of the file must
    // still see that these lie inside a string.
    if (id % 997 == 0) {
      filler += fmt::format("#{}=IFCPROPERTYSINGLEVALUE('x',$,IFCLABEL(';\n#12=IFCBEAM($);\n#11=IFCWALL('),$);\n",
                            id++);
    }
    filler += fmt::format("#{}=IFCCARTESIANPOINT((1.,2.,3.));\n", id++);
  }
  // The ids in the filler end at next - 1 and those at both ends are far smaller, so this is the
  // id a created record must get.
  const std::uint32_t next = id;  // the first id the export hands out
  const struct {
    const char* name;
    const char* from;
    const char* to;
    // Head and tail go before and after the filler, so a conversion that needs both succeeds only
    // if what was found at the two ends of the file is brought together.
    std::string head, tail;
    // Texts that the output must and must not contain. The absent ones start with a line feed so
    // that they match a record's own start; the owner history always comes first, so such a record
    // would have a line feed before it.
    std::vector<std::string> present, absent;
    std::string error;  // the start of the export's refusal, when it refuses
  } cases[] = {
      {"varying loads up", "IFC2X3", "IFC4",
       "#40=IFCPRODUCTDEFINITIONSHAPE($,$,(#41,#42));\n#70=IFCSHAPEASPECT((#41,#42),'L',$,.T.,#40);\n"
       "#60=IFCSTRUCTURALLOADLINEARFORCE('a',0.,0.,-1.,0.,0.,0.);\n",
       "#61=IFCSTRUCTURALLOADLINEARFORCE('b',0.,0.,-2.,0.,0.,0.);\n"
       "#50=IFCSTRUCTURALLINEARACTIONVARYING('g',#1,$,$,$,$,#40,#60,.GLOBAL_COORDS.,.F.,$,.TRUE_LENGTH.,#70,(#61));\n",
       {fmt::format("#50=IFCSTRUCTURALCURVEACTION('g',#1,$,$,$,$,#40,#{},.GLOBAL_COORDS.,.F.,.TRUE_LENGTH.,"
                    ".NOTDEFINED.);",
                    next),
        fmt::format("#{}=IFCSTRUCTURALLOADCONFIGURATION($,(#60,#61),$);", next)},
       {},
       ""},
      {"links down", "IFC4", "IFC2X3",
       "#10=IFCSTRUCTURALCURVEMEMBER('m',#1,$,$,$,$,$,.RIGID_JOINED_MEMBER.,#30);\n",
       "#11=IFCBEAM('b',#1,$,$,$,$,$,$,.BEAM.);\n#12=IFCRELASSIGNSTOPRODUCT('g',#1,'n',$,(#10),$,#11);\n",
       {"#12=IFCRELCONNECTSSTRUCTURALELEMENT('g',#1,'n',$,#11,#10);"},
       {},
       ""},
      {"varying loads down", "IFC4", "IFC2X3",
       "#5=IFCSTRUCTURALLOADPLANARFORCE('p',0.,0.,-1.);\n#6=IFCSTRUCTURALLOADPLANARFORCE('q',0.,0.,-2.);\n"
       "#7=IFCSTRUCTURALLOADPLANARFORCE('r',0.,0.,-3.);\n#9=IFCSTRUCTURALLOADCONFIGURATION('c',(#5,#6,#7),$);\n",
       "#40=IFCPRODUCTDEFINITIONSHAPE($,$,(#41,#42,#43));\n#12=IFCSHAPEASPECT((#41,#42,#43),'L',$,.T.,#40);\n"
       "#20=IFCSTRUCTURALSURFACEACTION('g',#1,$,$,$,$,#40,#9,.GLOBAL_COORDS.,$,$,.BILINEAR.);\n",
       {"#20=IFCSTRUCTURALPLANARACTIONVARYING('g',#1,$,$,$,$,#40,#5,.GLOBAL_COORDS.,.F.,$,$,#12,(#6,#7));"},
       {"\n#9="},
       ""},
      {"a configuration named elsewhere", "IFC4", "IFC2X3",
       "#5=IFCSTRUCTURALLOADPLANARFORCE('p',0.,0.,-1.);\n#6=IFCSTRUCTURALLOADPLANARFORCE('q',0.,0.,-2.);\n"
       "#7=IFCSTRUCTURALLOADPLANARFORCE('r',0.,0.,-3.);\n#9=IFCSTRUCTURALLOADCONFIGURATION('c',(#5,#6,#7),$);\n",
       "#40=IFCPRODUCTDEFINITIONSHAPE($,$,(#41,#42,#43));\n#12=IFCSHAPEASPECT((#41,#42,#43),'L',$,.T.,#40);\n"
       "#20=IFCSTRUCTURALSURFACEACTION('g',#1,$,$,$,$,#40,#9,.GLOBAL_COORDS.,$,$,.BILINEAR.);\n"
       "#21=IFCRELASSIGNSTOGROUP('x',#1,$,$,(#9),$,#22);\n",
       {},
       {},
       "Cannot convert #9 (IFCSTRUCTURALLOADCONFIGURATION) to IFC2X3"},
      {"styles flattened", "IFC4", "IFC4X3",
       "#20=IFCSURFACESTYLE('a',.BOTH.,(#22));\n#21=IFCSURFACESTYLE('b',.BOTH.,(#22));\n"
       "#30=IFCPRESENTATIONSTYLEASSIGNMENT((#20,#21));\n",
       "#40=IFCSTYLEDITEM(#50,(#30),$);\n",
       {"#40=IFCSTYLEDITEM(#50,(#20,#21),$);"},
       {"\n#30="},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step_api::StepOptions options;
    options.target_schema = c.to;
    const auto r = step::export_step_with_diagnostics(
        file_of(std::string(kOwner) + c.head + filler + c.tail, c.from), options);
    // A case with an error text expects a refusal and has no output to look into, so the rest of
    // the loop is skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const std::string out = data_of(r->bytes);
    for (const auto& line : c.present) EXPECT_NE(out.find(line), std::string::npos) << line;
    for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text;
    // The filler's strings come through whole.
    EXPECT_NE(out.find("IFCLABEL(';\n#12=IFCBEAM($);\n#11=IFCWALL(')"), std::string::npos);
  }
}

// ---- IFC2X3 placements

constexpr std::string_view kGrid =
    "#1=IFCCARTESIANPOINT((0.,0.));\n#2=IFCCARTESIANPOINT((10.,0.));\n#3=IFCPOLYLINE((#1,#2));\n"
    "#4=IFCGRIDAXIS('A',#3,.T.);\n#5=IFCCARTESIANPOINT((0.,0.));\n#6=IFCCARTESIANPOINT((0.,10.));\n"
    "#7=IFCPOLYLINE((#5,#6));\n#8=IFCGRIDAXIS('1',#7,.T.);\n"
    "#9=IFCGRID('g',$,$,$,$,#90,$,(#4),(#8),$);\n#90=IFCLOCALPLACEMENT($,#91);\n"
    "#91=IFCAXIS2PLACEMENT3D(#92,$,$);\n#92=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#10=IFCVIRTUALGRIDINTERSECTION((#4,#8),$);\n#11=IFCGRIDPLACEMENT(#10,$);\n";

// Puts a column #15 on a placement #12 that stands relative to the grid placement #11, moved by
// the given point. Extra records must take unused ids; with #92 the highest, the first new id is
// #93.
std::string grid_with(std::string_view point, std::string_view more = "") {
  return std::string(kGrid) + "#12=IFCLOCALPLACEMENT(#11,#13);\n#13=IFCAXIS2PLACEMENT3D(#14,$,$);\n" +
         "#14=IFCCARTESIANPOINT(" + std::string(point) + ");\n#15=IFCCOLUMN('c',$,$,$,$,#12,$,$);\n" +
         std::string(more);
}

TEST(Ifc2x3Placements, GridPlacementsFoldBakeOrGo) {
  // No result means that nothing had to change: there is no grid placement, and the one placement
  // has one user.
  EXPECT_FALSE(place_each_object_once("#1=IFCWALL('g',$,$,$,$,#2,$,$);\n#2=IFCLOCALPLACEMENT($,$);\n"));
  // Unused: left out with its line feed and the intersection only it used.
  auto unused = place_each_object_once(std::string(kGrid) + "ENDSEC;\n");
  ASSERT_TRUE(unused);
  EXPECT_EQ(unused->text.find("#10="), std::string::npos);
  EXPECT_EQ(unused->text.find("#11="), std::string::npos);
  EXPECT_TRUE(unused->text.ends_with("#92=IFCCARTESIANPOINT((0.,0.,0.));\nENDSEC;\n"));
  // The grid placement #11 and the intersection #10, which had no other user.
  EXPECT_EQ(unused->dropped, 2u);

  // Fold: a vertical offset moves into the intersection.
  auto fold = place_each_object_once(grid_with("(0.,0.,3.)"));
  ASSERT_TRUE(fold);
  EXPECT_NE(fold->text.find("#10=IFCVIRTUALGRIDINTERSECTION((#4,#8),(0.,0.,3.));"), std::string::npos);
  EXPECT_NE(fold->text.find("#12=IFCGRIDPLACEMENT(#10,$);"), std::string::npos);
  EXPECT_EQ(fold->text.find("#11="), std::string::npos);
  // Without offset the intersection is untouched.
  auto flat = place_each_object_once(grid_with("(0.,0.,0.)"));
  ASSERT_TRUE(flat);
  EXPECT_NE(flat->text.find("#10=IFCVIRTUALGRIDINTERSECTION((#4,#8),$);"), std::string::npos);
  EXPECT_NE(flat->text.find("#12=IFCGRIDPLACEMENT(#10,$);"), std::string::npos);
  // An intersection another record uses too gets a new one.
  auto shared = place_each_object_once(grid_with("(0.,0.,3.)", "#16=IFCGRIDPLACEMENT(#10,$);\n#17=IFCCOLUMN('d',$,$,$,$,#16,$,$);\n"));
  ASSERT_TRUE(shared);
  EXPECT_NE(shared->text.find("#93=IFCVIRTUALGRIDINTERSECTION((#4,#8),(0.,0.,3.));"), std::string::npos);
  EXPECT_NE(shared->text.find("#12=IFCGRIDPLACEMENT(#93,$);"), std::string::npos);

  // Bake: a horizontal offset cannot fold; the child gets its own frame under the grid's placement.
  auto bake = place_each_object_once(grid_with("(0.5,0.,3.)"));
  ASSERT_TRUE(bake);
  EXPECT_NE(bake->text.find("#12=IFCLOCALPLACEMENT(#90,#94);"), std::string::npos);
  EXPECT_NE(bake->text.find("#93=IFCCARTESIANPOINT((0.5,0.,3.));\n#94=IFCAXIS2PLACEMENT3D(#93,$,$);\n"),
            std::string::npos);
  // The new point and the new frame.
  EXPECT_EQ(bake->appended, 2u);
}

TEST(Ifc2x3Placements, SharedPlacementsAreCopied) {
  // Three walls share placement #2. The first keeps it and each further wall gets a copy with the
  // next free id, #8 and #9.
  const std::string text =
      "#2=IFCLOCALPLACEMENT($,#3);\n#3=IFCAXIS2PLACEMENT3D(#4,$,$);\n#4=IFCCARTESIANPOINT((0.,0.,0.));\n"
      "#5=IFCWALL('a',$,$,$,$,#2,$,$);\n#6=IFCWALL('b',$,$,$,$,#2,$,$);\n#7=IFCWALL('c',$,$,$,$,#2,$,$);\nENDSEC;\n";
  const auto r = place_each_object_once(text);
  ASSERT_TRUE(r);
  EXPECT_NE(r->text.find("#5=IFCWALL('a',$,$,$,$,#2,$,$);"), std::string::npos);
  EXPECT_NE(r->text.find("#6=IFCWALL('b',$,$,$,$,#8,$,$);"), std::string::npos);
  EXPECT_NE(r->text.find("#7=IFCWALL('c',$,$,$,$,#9,$,$);"), std::string::npos);
  // The copies share the axis placement #3 instead of repeating it, and they go before ENDSEC so
  // that they stay inside the data section.
  EXPECT_TRUE(r->text.ends_with("#8=IFCLOCALPLACEMENT($,#3);\n#9=IFCLOCALPLACEMENT($,#3);\nENDSEC;\n"));
  EXPECT_EQ(r->appended, 2u);
}

TEST(Ifc2x3Placements, UsersAreFoundAmongManyReferences) {
  // Each wall also lists nine other placements: its own placement is still the one it uses.
  std::string others = "(#20";
  for (int i = 21; i < 29; ++i) others += ",#" + std::to_string(i);
  others += ")";
  std::string text = "#2=IFCLOCALPLACEMENT($,#3);\n#3=IFCAXIS2PLACEMENT3D(#4,$,$);\n#4=IFCCARTESIANPOINT((0.,0.,0.));\n";
  for (int i = 20; i < 29; ++i) text += "#" + std::to_string(i) + "=IFCLOCALPLACEMENT($,#3);\n";
  text += "#5=IFCWALL('a',$,$,$,$,#2,$," + others + ");\n#6=IFCWALL('b',$,$,$,$,#2,$," + others + ");\n";
  const auto r = place_each_object_once(text);
  ASSERT_TRUE(r);
  // Only the reference in the placement slot is changed, to #29, the id after the highest one; the
  // list of others must come out untouched.
  EXPECT_NE(r->text.find("#6=IFCWALL('b',$,$,$,$,#29,$," + others + ");"), std::string::npos);
  // Without an ENDSEC in the text the copy goes at the very end.
  EXPECT_TRUE(r->text.ends_with("#29=IFCLOCALPLACEMENT($,#3);\n"));
  EXPECT_EQ(r->appended, 1u);
  // A placement written twice under one id is copied once per further product, not once per record.
  const auto twice = place_each_object_once(
      "#2=IFCLOCALPLACEMENT($,#3);\n#2=IFCLOCALPLACEMENT($,#3);\n#3=IFCAXIS2PLACEMENT3D(#4,$,$);\n"
      "#5=IFCWALL('a',$,$,$,$,#2,$,$);\n#6=IFCWALL('b',$,$,$,$,#2,$,$);\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->appended, 1u);
  EXPECT_NE(twice->text.find("#6=IFCWALL('b',$,$,$,$,#7,$,$);"), std::string::npos);
  // Ids far above the count of records are found as well.
  const auto sparse = place_each_object_once(
      "#2000002=IFCLOCALPLACEMENT($,#3);\n#2000005=IFCWALL('a',$,$,$,$,#2000002,$,$);\n"
      "#2000006=IFCWALL('b',$,$,$,$,#2000002,$,$);\n");
  ASSERT_TRUE(sparse);
  EXPECT_NE(sparse->text.find("#2000006=IFCWALL('b',$,$,$,$,#2000007,$,$);"), std::string::npos);
  EXPECT_NE(sparse->text.find("#2000007=IFCLOCALPLACEMENT($,#3);"), std::string::npos);
  // Lower-case keywords are the same types.
  const auto lower = place_each_object_once(
      "#2=ifcLocalPlacement($,#3);\n#5=ifcwall('a',$,$,$,$,#2,$,$);\n#6=IfcWall('b',$,$,$,$,#2,$,$);\n");
  ASSERT_TRUE(lower);
  EXPECT_NE(lower->text.find("#6=IfcWall('b',$,$,$,$,#7,$,$);"), std::string::npos);
  EXPECT_NE(lower->text.find("#7=IFCLOCALPLACEMENT($,#3);"), std::string::npos);
}

// ---- style flattening

TEST(StyleFlatten, AssignmentsFlattenIntoStyledItems) {
  // #30 and #31 overlap in #21, and #31 also holds a value that is no reference. #32 holds just a
  // null style, so the styled item #41 that uses it ends up without styles. #42 and #43 refer to
  // #41, once beside another item and once alone. #44 has text where a list of styles belongs.
  const std::string src = file_of(
      "#20=IFCSURFACESTYLE('a',.BOTH.,(#22));\n#21=IFCSURFACESTYLE('b',.BOTH.,(#22));\n"
      "#30=IFCPRESENTATIONSTYLEASSIGNMENT((#20,#21));\n#31=IFCPRESENTATIONSTYLEASSIGNMENT((#21,IFCLABEL('x')));\n"
      "#32=IFCPRESENTATIONSTYLEASSIGNMENT((IFCNULLSTYLE(.NULL.)));\n"
      "#40=IFCSTYLEDITEM(#50,(#30,#31),$);\n#41=IFCSTYLEDITEM(#51,(#32),$);\n"
      "#42=IFCSHAPEREPRESENTATION(#60,'Body','Brep',(#50,#41));\n#43=IFCSHAPEREPRESENTATION(#60,'Body','Brep',(#41));\n"
      "#44=IFCSTYLEDITEM(#52,'text',$);\n",
      "IFC4");
  // The flattening gathers styles and records to drop from the whole source first. After that it
  // can take single records in turn, as the loop below does.
  auto f = StyleFlatten::for_export(src, "IFC4", "IFC4X3");
  ASSERT_TRUE(f.active());
  // An assignment goes because its styles move into the styled items; #41 goes because nothing is
  // left for it to carry.
  EXPECT_TRUE(f.drops(30));
  EXPECT_TRUE(f.drops(41));
  EXPECT_FALSE(f.drops(40));
  const struct {
    // The record as given to the flattening.
    const char* in;
    // No value stands for a record that must be left out. For #40 the two lists #20,#21 and
    // #21,IFCLABEL('x') are joined with #21 kept once. An item list may become empty, as in #43,
    // without its record being dropped.
    std::optional<std::string> out;
  } cases[] = {
      {"#40=IFCSTYLEDITEM(#50,(#30,#31),$);", "#40=IFCSTYLEDITEM(#50,(#20,#21,IFCLABEL('x')),$);"},
      {"#41=IFCSTYLEDITEM(#51,(#32),$);", std::nullopt},
      {"#42= IfcShapeRepresentation (#60,'Body','Brep',(#50,#41));",
       "#42= IfcShapeRepresentation (#60,'Body','Brep',(#50));"},
      {"#43=IFCSHAPEREPRESENTATION(#60,'Body','Brep',(#41));", "#43=IFCSHAPEREPRESENTATION(#60,'Body','Brep',());"},
      {"#44=IFCSTYLEDITEM(#52,'text',$);", "#44=IFCSTYLEDITEM(#52,'text',$);"},
  };
  for (const auto& c : cases) {
    std::string line = c.in;
    // The record is edited in place, and the return value says whether to write it. When it is
    // false the text is not looked at.
    const bool kept = f.line("IFC4", line);
    EXPECT_EQ(kept, c.out.has_value()) << c.in;
    if (kept) {
      EXPECT_EQ(line, *c.out) << c.in;
    }
  }
  // Other conversions change nothing.
  auto off = StyleFlatten::for_export(src, "IFC4", "IFC2X3");
  EXPECT_FALSE(off.active());
  EXPECT_FALSE(off.drops(30));
}

TEST(StyleFlatten, GridPlacementsAreLifted) {
  const std::string src = file_of(std::string(kGrid), "IFC2X3");
  const auto out = convert_file(kGrid, "IFC2X3", "IFC4X3");
  // IFC4X3 adds a placement in front of the two old values. It is found by going from intersection
  // #10 over its axes to the grid #9 that owns them, whose own placement is #90.
  EXPECT_NE(data_of(out.bytes).find("#11=IFCGRIDPLACEMENT(#90,#10,$);"), std::string::npos);
  auto f = StyleFlatten::for_export(src, "IFC2X3", "IFC4X3");
  // Keeps only the frames of grids that pass the test, so grid #9 no longer offers its placement.
  // The lifted record then gets $ in the new slot and avoids a reference to something left out.
  f.grid_frames().retain([](std::uint32_t id) { return id != 9; });
  std::string line = "#11=IFCGRIDPLACEMENT(#10,$);";
  ASSERT_TRUE(f.line("IFC2X3", line));
  EXPECT_EQ(line, "#11=IFCGRIDPLACEMENT($,#10,$);");
  // A record that already has three values is not lifted a second time, so its #90 stays although
  // the grid was removed.
  std::string three = "#11=IFCGRIDPLACEMENT(#90,#10,$);";
  ASSERT_TRUE(f.line("IFC2X3", three));
  EXPECT_EQ(three, "#11=IFCGRIDPLACEMENT(#90,#10,$);");
}

// ---- whole files

// A file of many runs of records, each run with every kind of loss: an owner history to fill,
// enumeration values and types the target lacks, required slots left unset, styles to flatten and
// styled items left out with references to them, and a reference the source cannot resolve.
std::string many_losses(std::string_view schema, std::string_view target) {
  // IFC2X3 sources need the eight-value wall; the others get nine values, with an enumeration
  // member that IFC4 and IFC2X3 lack.
  const bool v2 = schema == "IFC2X3";
  std::string data = "#1=IFCOWNERHISTORY($,$,$,.NOTDEFINED.,$,$,$,0);\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n";
  // 240 runs with 20 ids each, the last one starting at 4880. Each run uses at most offsets 0 to
  // 11, so runs never share an id.
  for (std::uint32_t b = 100; b < 100 + 20 * 240; b += 20) {
    const auto r = [&](std::uint32_t k) { return "#" + std::to_string(b + k); };
    data += r(0) + (v2 ? "=IFCWALL('g',$,'W',$,$,$,$,$);\n" : "=IFCWALL('g',$,'W',$,$,$,$,$,.RETAININGWALL.);\n");
    data += r(1) + "=IFCSURFACESTYLE('a',.BOTH.,(" + r(9) + "));\n";
    data += r(2) + "=IFCPRESENTATIONSTYLEASSIGNMENT((" + r(1) + "));\n";
    data += r(3) + "=IFCPRESENTATIONSTYLEASSIGNMENT((IFCNULLSTYLE(.NULL.)));\n";
    data += r(4) + "=IFCSTYLEDITEM($,(" + r(2) + "),$);\n";
    // Its only style is a null style, so when styles are flattened this item is dropped and the
    // shape representation that follows must lose its reference to it.
    data += r(5) + "=IFCSTYLEDITEM($,(" + r(3) + "),$);\n";
    data += r(6) + "=IFCSHAPEREPRESENTATION($,'Body','Brep',(" + r(5) + "," + r(4) + "));\n";
    data += r(7) + "=IFCACTOR('g',$,$,$,$,$);\n";
    // #9999999 is defined nowhere, which gives each run one dangling reference.
    data += r(8) + "=IFCRELAGGREGATES('h',#1,$,$,#9999999,(" + r(0) + "));\n";
    data += r(9) + "=IFCSURFACESTYLERENDERING(#2,0.,$,$,$,$,$,$,.FLAT.);\n";
    data += r(10) + "=IFCDOORSTYLE('d',$,'D',$,$,$,$,$,.SINGLE_SWING_LEFT.,.WOOD.,.F.,.F.);\n";
    if (v2 && target == "IFC4") data += r(11) + "=IFCANNOTATIONTEXTOCCURRENCE($,(" + r(4) + "),$);\n";
  }
  return data;
}

TEST(SchemaConversion, LargeFilesConvertAsRecordByRecord) {
  const struct {
    const char* from;
    const char* to;
    const char* last;  // a record appended at the end: none, or one the target cannot take
  } cases[] = {
      {"IFC4", "IFC2X3", ""},
      {"IFC4", "IFC4X3", ""},
      {"IFC2X3", "IFC4", ""},
      {"IFC2X3", "IFC4X3", ""},
      {"IFC4", "IFC2X3", "#99999=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"},
  };
  for (const auto& c : cases) {
    // The last record, when there is one, stands after all the runs, so a refusal is met only at
    // the end of a long file.
    const std::string file = file_of(many_losses(c.from, c.to) + c.last, c.from);
    step_api::StepOptions options;
    options.target_schema = c.to;
    // The plain export, to be compared with the one below, which converts the same file record by
    // record.
    const auto whole = step::export_step_with_diagnostics(file, options);
    // An edit that writes what the record holds sends every record through the writer one by one.
    options.attribute_mutations = {{"(0.,0.,0.)", 0, 2}};
    const auto one_by_one = step::export_step_with_diagnostics(file, options);
    // Success or failure must agree first; after that either the messages or the full results are
    // compared.
    ASSERT_EQ(whole.has_value(), one_by_one.has_value()) << c.from << " " << c.to;
    if (!whole) {
      EXPECT_EQ(whole.error().message(), one_by_one.error().message());
      continue;
    }
    EXPECT_EQ(whole->bytes, one_by_one->bytes) << c.from << " " << c.to;
    // Equal counters matter as much as equal bytes: a loss counted twice or missed by one of the
    // two ways would not show in the output.
    EXPECT_EQ(whole->stats, one_by_one->stats) << c.from << " " << c.to;
    EXPECT_EQ(whole->warnings, one_by_one->warnings) << c.from << " " << c.to;
    // The sum is used because not each pair of schemas has each kind of loss. It makes sure that
    // the comparisons above did not run on files without losses.
    EXPECT_GT(whole->stats.conversion_dropped_attributes + whole->stats.enum_values_lost +
                  whole->stats.conversion_unknown_types,
              0u)
        << c.from << " " << c.to;
    EXPECT_GT(whole->stats.source_dangling_references, 0u);
  }
}

TEST(SchemaConversion, BodyPiecesArriveInOrder) {
  // Pieces large enough together are copied side by side; the output must read as if appended.
  const auto piece = [](char c, std::size_t n) { return std::string(n, c); };
  const std::size_t mb = std::size_t{1} << 20;
  const struct {
    const char* name;
    // The empty pieces check that a piece of length zero does not shift the ones after it. The
    // large case adds up to 5 MiB and 2 bytes, with an odd length before the last piece.
    std::vector<std::string> pieces;
  } cases[] = {
      {"small", {piece('a', 10), piece('b', 0), piece('c', 7)}},
      {"large", {piece('a', 3 * mb), piece('b', 0), piece('c', 2 * mb + 1), piece('d', 1)}},
      {"one large", {piece('e', 6 * mb)}},
  };
  for (const auto& c : cases) {
    std::string expected = "HEAD;\n";
    for (const auto& p : c.pieces) expected += p;
    // The flag must make no difference to how the pieces are put together.
    for (const bool ifc2x3 : {false, true}) {
      // The output starts with text already in it, which the body must keep and write after.
      std::string out = "HEAD;\n";
      Body body(out, ifc2x3);
      body.write_all(std::span<const std::string>(c.pieces));
      EXPECT_EQ(out.size(), expected.size()) << c.name;
      // Compares with == inside EXPECT_TRUE so that a failure does not print megabytes of text.
      EXPECT_TRUE(out == expected) << c.name;
    }
  }
}

TEST(SchemaConversion, ExportsToEveryTargetAndBack) {
  // Two walls share placement #4. Only #6 has an empty owner history and a type value, so filling,
  // copying and dropping all show up on that one record.
  const std::string ifc4 = std::string(kOwner) +
                           "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCAXIS2PLACEMENT3D(#2,$,$);\n"
                           "#4=IFCLOCALPLACEMENT($,#3);\n#5=IFCWALL('0abcdefghijklmnopqrstu',#1,'W',$,$,#4,$,$,$);\n"
                           "#6=IFCWALL('1abcdefghijklmnopqrstu',$,'V',$,$,#4,$,$,.SOLIDWALL.);\n";
  const auto down = convert_file(ifc4, "IFC4", "IFC2X3");
  EXPECT_NE(down.bytes.find("FILE_SCHEMA(('IFC2X3'));"), std::string::npos);
  const std::string d = data_of(down.bytes);
  EXPECT_NE(d.find("#5=IFCWALL('0abcdefghijklmnopqrstu',#1,'W',$,$,#4,$,$);"), std::string::npos);
  // The owner history is filled; the shared placement is copied for the second wall.
  EXPECT_NE(d.find("#6=IFCWALL('1abcdefghijklmnopqrstu',#1,'V',$,$,#7,$,$);"), std::string::npos);
  EXPECT_NE(d.find("#7=IFCLOCALPLACEMENT($,#3);"), std::string::npos);
  // The .SOLIDWALL. of #6; the ninth value of #5 was $ and does not count.
  EXPECT_EQ(down.stats.conversion_dropped_attributes, 1u);
  // Six source records and the copied placement #7.
  EXPECT_EQ(down.stats.written_records, 7u);
  // Nothing here differs between IFC4 and IFC4X3, so the records must come through byte for byte,
  // with the shared placement and the empty owner history left as they are. Only the label in the
  // header changes, to its full form IFC4X3_ADD2.
  const auto up = convert_file(ifc4, "IFC4", "IFC4X3");
  EXPECT_NE(up.bytes.find("FILE_SCHEMA(('IFC4X3_ADD2'));"), std::string::npos);
  EXPECT_EQ(data_of(up.bytes), ifc4);
  EXPECT_TRUE(up.warnings.empty());
}

}  // namespace
}  // namespace korvo::exports
