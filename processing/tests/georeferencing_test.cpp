/*
 * Checks the path from STEP records to georeferencing output, then the mesh frames built on the
 * site's rotation. Keywords are sorted into candidates, candidates are decoded into a
 * Georeferencing, and that value is written as JSON; details() enters this path halfway, with
 * ready parameters instead of a file. The later tests choose a MeshFrame from an offset and a site
 * matrix, and turn mesh data into site axes. Two matrix layouts meet here: transform_matrix,
 * world_matrix() and site() run column by column with the translation at 12 to 14, while
 * native_to_baked() gives rows with it at 3, 7 and 11.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/processing/georeferencing.hpp"
#include "korvo/processing/mesh_frame.hpp"
#include "processor/site_local.hpp"
#include "step_fixture.hpp"
#include "trace.hpp"

namespace korvo::processing {
namespace {

using core::IfcType;
using namespace georeferencing;

// Matching ignores case but takes the whole keyword, so IFCSITES is no site. The scaled map
// conversion is folded into IfcMapConversion, so later steps see one type for both.
TEST(Georeferencing, CandidateKeywords) {
  const std::pair<const char*, std::optional<IfcType>> cases[] = {
      {"IFCSITE", IfcType::IfcSite},
      {"IfcProject", IfcType::IfcProject},
      {"IFCPROPERTYSET", IfcType::IfcPropertySet},
      {"ifcprojectedcrs", IfcType::IfcProjectedCRS},
      {"IFCMAPCONVERSION", IfcType::IfcMapConversion},
      {"IfcMapConversionScaled", IfcType::IfcMapConversion},
      {"IFCGEOGRAPHICCRS", IfcType::IfcGeographicCRS},
      {"IFCWELLKNOWNTEXT", IfcType::IfcWellKnownText},
      {"IFCRIGIDOPERATION", IfcType::IfcRigidOperation},
      {"IFCWALL", std::nullopt},
      {"IFCSITES", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [keyword, type] : cases) EXPECT_EQ(georeferencing_candidate_type(keyword), type) << keyword;
}

// The translation is fixed at three different values, so that a swapped component shows up in the
// matrix. Source and operation keep their defaults, which the Source test relies on for its first
// check.
core::GeoRefDetails details(double a, double o, double s, double fx = 1, double fy = 1, double fz = 1) {
  core::GeoRefDetails d;
  d.georeference.x_axis_abscissa = a;
  d.georeference.x_axis_ordinate = o;
  d.georeference.scale = s;
  d.georeference.factor_x = fx;
  d.georeference.factor_y = fy;
  d.georeference.factor_z = fz;
  d.georeference.eastings = 100;
  d.georeference.northings = 200;
  d.georeference.orthogonal_height = 3;
  return d;
}

TEST(Georeferencing, RotationAndTransform) {
  // With axis (0, 1), scale 2 and factors 3, 5, 7, the x column is (0, 1) * 2 * 3 = (0, 6), the y
  // column is (-1, 0) * 2 * 5 = (-10, 0), and z is 2 * 7 = 14.
  const Georeferencing quarter = from_details(details(0, 1, 2, 3, 5, 7));
  EXPECT_DOUBLE_EQ(quarter.rotation_degrees, 90.0);
  const std::array<double, 16> expected{0, 6, 0, 0, -10, 0, 0, 0, 0, 0, 14, 0, 100, 200, 3, 1};
  EXPECT_EQ(quarter.transform_matrix, expected);
  const Georeferencing scaled = from_details(details(1, 0, 2));
  EXPECT_EQ(scaled.rotation_degrees, 0.0);
  EXPECT_EQ(scaled.transform_matrix[0], 2.0);
  EXPECT_EQ(scaled.transform_matrix[5], 2.0);
  EXPECT_EQ(scaled.transform_matrix[10], 2.0);
  EXPECT_EQ(scaled.transform_matrix[15], 1.0);
  // The axis pair is used as given.
  EXPECT_EQ(from_details(details(3, 4, 1)).transform_matrix[0], 3.0);
}

TEST(Georeferencing, Source) {
  auto d = details(1, 0, 1);
  EXPECT_FALSE(from_details(d).source);
  d.georeference.source = core::GeoRefSource::PropertySet;
  EXPECT_EQ(from_details(d).source, "ePSetMapConversion");
  d.georeference.source = core::GeoRefSource::SiteLocation;
  EXPECT_EQ(from_details(d).source, "siteLocation");
  d.georeference.source = core::GeoRefSource::MapConversion;
  EXPECT_EQ(from_details(d).source, "mapConversion");
  // The source still says MapConversion here: a rigid operation takes precedence over it when the
  // name is chosen.
  d.operation = core::GeoRefOperation::RigidOperation;
  EXPECT_EQ(from_details(d).source, "rigidOperation");
}

TEST(Georeferencing, JsonKeysInByteOrderWithoutAbsentTexts) {
  Georeferencing g = from_details(details(1, 0, 1));
  // Each search covers a group of keys: "map_" stands for projection, zone, unit and unit scale,
  // "datum" for both datums. An absent text must leave out its key altogether, not write null.
  const std::string bare = to_json(g).dump();
  EXPECT_EQ(bare.find("crs"), std::string::npos);
  EXPECT_EQ(bare.find("map_"), std::string::npos);
  EXPECT_EQ(bare.find("datum"), std::string::npos);
  // The matrix entries stay doubles in the JSON, so a whole number is printed as 1.0 and not as 1.
  EXPECT_NE(bare.find("\"transform_matrix\":[1.0,0.0"), std::string::npos);

  g.crs_name = "EPSG:25832";
  g.crs_description = "d";
  g.geodetic_datum = "g";
  g.vertical_datum = "v";
  g.map_projection = "p";
  g.map_zone = "z";
  g.map_unit = "METRE";
  g.map_unit_scale = 1.0;
  g.source = "mapConversion";
  std::vector<std::string> keys;
  // items() refers to the object it is called on, so the JSON needs a name that outlives the loop.
  // nlohmann::json keeps object keys sorted, which gives the byte order expected below.
  const nlohmann::json full = to_json(g);
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  const std::vector<std::string> expected{
      "crs_description", "crs_name",          "eastings",         "factor_x", "factor_y",
      "factor_z",        "geodetic_datum",    "map_projection",   "map_unit", "map_unit_scale",
      "map_zone",        "northings",         "orthogonal_height", "rotation_degrees", "scale",
      "source",          "transform_matrix",  "vertical_datum",   "x_axis_abscissa", "x_axis_ordinate"};
  EXPECT_EQ(keys, expected);
  const std::string text = full.dump();
  EXPECT_LT(text.find("crs_description"), text.find("crs_name"));
}

// Pairs each record's id with its type, in file order, and leaves out records whose keyword is no
// candidate. No text is kept, just ids that the decoder looks up later.
std::vector<core::GeoRefCandidate> candidates_of(std::string_view content) {
  std::vector<core::GeoRefCandidate> out;
  core::EntityScanner scanner(content);
  while (const auto record = scanner.next_entity()) {
    if (auto type = georeferencing_candidate_type(record->keyword)) out.push_back({record->id, std::move(*type)});
  }
  return out;
}

TEST(Georeferencing, ExtractFromCandidates) {
  // Two of these four records are candidates, the conversion and the projected CRS; the context
  // and the unit are not. The axis (0, 1) in the conversion is what gives 90 degrees.
  testing::StepFixture f({
      "#1=IFCMAPCONVERSION(#2,#20,1.,2.,3.,0.,1.,$);",
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,$,3,$,$,$);",
      "#20=IFCPROJECTEDCRS('EPSG:25832','ETRS89 / UTM zone 32N','ETRS89',$,'UTM','32N',#21);",
      "#21=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);",
  });
  const auto candidates = candidates_of(f.text());
  ASSERT_EQ(candidates.size(), 2U);
  const auto g = extract_georeferencing_from_candidates(f.decoder(), candidates);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->crs_name, "EPSG:25832");
  EXPECT_EQ(g->source, "mapConversion");
  EXPECT_DOUBLE_EQ(g->rotation_degrees, 90.0);
  EXPECT_EQ(g->eastings, 1.0);
  // The file does hold a map conversion, but the extraction works from the list it is handed and
  // does not search by itself.
  EXPECT_FALSE(extract_georeferencing_from_candidates(f.decoder(), {}));
}

TEST(Georeferencing, FailedExtractionWarnsAndGivesNothing) {
  testing::StepFixture f({"#1=IFCWALL('x',$,$,$,$,$,$,$,$);"});
  std::vector<std::string> messages;
  trace::set_receiver([&](const trace::Record& r) {
    if (r.level == trace::Level::Warn && r.target == trace::kGeoreferencing) messages.emplace_back(r.name);
  });
  // No record #77 exists, so decoding fails; the caller gets an empty result and one warning
  // instead of an exception.
  const core::GeoRefCandidate missing[] = {{77, IfcType::IfcMapConversion}};
  EXPECT_FALSE(extract_georeferencing_from_candidates(f.decoder(), missing));
  // The receiver holds a reference to the local messages, so it has to be removed before the test
  // returns.
  trace::set_receiver({});
  EXPECT_EQ(messages, std::vector<std::string>{"Georeferencing extraction failed"});
}

// Site matrices column by column.
std::vector<double> site(std::array<double, 3> x, std::array<double, 3> y, std::array<double, 3> t) {
  // z is the cross product of x and y. The result is a rotation only if x and y are perpendicular
  // unit vectors: (0, 1, 0) and (-1, 0, 0) give z = (0, 0, 1).
  const auto z = std::array<double, 3>{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  return {x[0], x[1], x[2], 0, y[0], y[1], y[2], 0, z[0], z[1], z[2], 0, t[0], t[1], t[2], 1};
}

TEST(MeshFrame, FromParts) {
  // Differs from the identity by 1e-10, which from_parts() treats as no rotation. Its own
  // translation of 5 does not decide the kind either; the separate offset argument does.
  const auto nearly = site({1, 1e-10, 0}, {0, 1, 0}, {0, 0, 5});
  const auto quarter = site({0, 1, 0}, {-1, 0, 0}, {0, 0, 0});
  const std::span<const double> nearly_span(nearly), quarter_span(quarter);
  EXPECT_EQ(MeshFrame::from_parts(false, {0, 0, 5}, nearly_span).kind(), MeshFrame::Kind::ModelRtc);
  EXPECT_EQ(MeshFrame::from_parts(false, {0, 0, 0}, nearly_span).kind(), MeshFrame::Kind::RawIfc);
  // An offset has a tolerance as well: 1e-10 counts as zero, so the frame stays RawIfc.
  EXPECT_EQ(MeshFrame::from_parts(false, {0, 0, 1e-10}, std::nullopt).kind(), MeshFrame::Kind::RawIfc);
  EXPECT_EQ(MeshFrame::from_parts(false, {1, 2, 3}, quarter_span).kind(), MeshFrame::Kind::SiteLocal);
  // Set, the flag makes a rotated site matrix count for nothing; a short one never counts.
  EXPECT_EQ(MeshFrame::from_parts(true, {0, 0, 0}, quarter_span).kind(), MeshFrame::Kind::RawIfc);
  EXPECT_EQ(MeshFrame::from_parts(false, {0, 0, 0}, quarter_span.first(15)).kind(), MeshFrame::Kind::RawIfc);

  const auto frame = MeshFrame::from_parts(false, {1, 2, 3}, quarter_span);
  // The rotation comes from the site matrix but the translation from the offset: quarter has no
  // translation of its own, yet 1, 2, 3 stand in the last column.
  const std::array<double, 16> world{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  EXPECT_EQ(frame.world_matrix(), world);
  // For a plain offset the rotation part is the exact identity; the 1e-10 from the site matrix is
  // not carried over.
  const std::array<double, 16> offset_world{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1};
  EXPECT_EQ(MeshFrame::from_parts(false, {0, 0, 5}, nearly_span).world_matrix(), offset_world);
}

TEST(MeshFrame, NativeToBakedUndoesTheWorldMatrix) {
  const auto quarter = site({0, 1, 0}, {-1, 0, 0}, {0, 0, 0});
  const std::span<const double> s(quarter);
  const auto m = native_to_baked(false, s, {1, 2, 3});
  // Row by row: R^T (p - t). The native point (1, 3, 3) is site point (1, 0, 0).
  const std::array<double, 3> p{1, 3, 3};
  std::array<double, 3> q{};
  // The fourth entry of a row holds -R^T t. For the first row that is -2, so q[0] = 0 * 1 + 1 * 3
  // + 0 * 3 - 2 = 1.
  for (int r = 0; r < 3; ++r) q[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
  EXPECT_EQ(q, (std::array<double, 3>{1, 0, 0}));
  // With the flag set the rotation is ignored and the offset alone is subtracted.
  const std::array<double, 16> shift_only{1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3, 0, 0, 0, 1};
  EXPECT_EQ(native_to_baked(true, s, {1, 2, 3}), shift_only);
}

TEST(SiteLocal, InverseRotation) {
  const auto quarter = site({0, 1, 0}, {-1, 0, 0}, {0, 0, 0});
  // Values are taken in threes and each is multiplied by the transposed rotation, so (1, 0, 0)
  // becomes (0, -1, 0). The trailing 7 fills no triple and must stay as it is.
  std::vector<float> values{1, 0, 0, 0, 1, 0, 7};
  site_local::apply_inverse_rotation_in_place(values, quarter);
  EXPECT_EQ(values, (std::vector<float>{0, -1, 0, 1, 0, 0, 7}));
  std::vector<float> untouched{1, 0, 0};
  // Fifteen entries are not a full matrix, so nothing is rotated.
  site_local::apply_inverse_rotation_in_place(untouched, std::span<const double>(quarter).first(15));
  EXPECT_EQ(untouched, (std::vector<float>{1, 0, 0}));

  MeshData at_zero;
  at_zero.positions = {1, 0, 0};
  site_local::convert_mesh_to_site_local(at_zero, std::span<const double>(quarter));
  EXPECT_EQ(at_zero.origin, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(at_zero.positions, (std::vector<float>{0, -1, 0}));
  // The origin is turned along with the positions; turning just one of them would move the mesh in
  // the site's axes.
  MeshData shifted;
  shifted.origin = {1, 0, 0};
  site_local::convert_mesh_to_site_local(shifted, std::span<const double>(quarter));
  EXPECT_EQ(shifted.origin, (std::array<double, 3>{0, -1, 0}));
  MeshData none = shifted;
  site_local::convert_mesh_to_site_local(none, std::nullopt);
  EXPECT_EQ(none.origin, shifted.origin);
}

}  // namespace
}  // namespace korvo::processing
