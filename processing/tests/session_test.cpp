/*
 * Drives the element session with scripted replies in place of real geometry, and checks which
 * requests it makes, in what order, and what it publishes. A test builds a Harness over one IFC
 * record, sets reply and calls run(). The session then calls back into the harness's executor,
 * which logs the request key and returns the scripted payload, and kinds() turns that log into the
 * sequence the tests compare. The reply has to be set before a run that makes requests, since
 * calling an empty std::function throws.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "element/degenerate.hpp"
#include "element/session.hpp"
#include "korvo/geometry/resource.hpp"
#include "step_fixture.hpp"

namespace korvo::processing::element {
namespace {

using namespace session_work;
using core::IfcType;
using testing::StepFixture;

// Vertex i takes x, y and z from bits 0, 1 and 2 of i, so vertex 5 (binary 101) sits at (size, 0,
// size). The 36 indices give two outward-facing triangles per face, 12 in total, over 8 shared
// vertices without normals.
geometry::Mesh cube(float size = 1.0F) {
  geometry::Mesh m;
  for (int i = 0; i < 8; ++i) {
    m.positions.push_back(size * static_cast<float>(i & 1));
    m.positions.push_back(size * static_cast<float>((i >> 1) & 1));
    m.positions.push_back(size * static_cast<float>((i >> 2) & 1));
  }
  m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return m;
}

// A product session over one record, with scripted replies.
struct Harness {
  StepFixture fixture;
  core::DecodedEntity entity;
  ElementMeshMetadata metadata;
  // Points at the entity and metadata beside it, and the executor captures this, so a copied or
  // moved Harness would still reach into the first one. Build it in place.
  ElementMeshJob job;
  ProductionModel model = ProductionModel::create();
  OwnedMeshProductionData data;
  geometry::GeometryRouter router;
  std::vector<RequestKey> requests;
  std::function<WorkPayload(const RequestKey&)> reply;
  Executor executor;

  explicit Harness(const std::string& record, std::uint32_t id = 1) : fixture({record}) {
    entity = fixture.entity(id);
    metadata.global_id = std::string("g");
    job.ifc_type = entity.ifc_type;
    job.entity = &entity;
    job.metadata = &metadata;
    job.colour_override = Rgba{0.5F, 0.5F, 0.5F, 1.0F};
    job.express_id = id;
    data.styles = std::make_shared<const prepass::GeometryStyles>();
    data.voids = std::make_shared<const geometry::VoidIndex>();
    executor = [this](const RequestKey& key, const ElementMeshJob&, const OwnedMeshProductionData&,
                      core::EntityDecoder&, geometry::GeometryRouter&) {
      // Logged before the reply is made, so a request that ends in a stop still shows up in
      // kinds().
      requests.push_back(key);
      return reply(key);
    };
  }

  // Takes a new snapshot on each call, so the production context is current when the session
  // starts.
  std::expected<ProducedElementMeshes, ProductionContextError> run() {
    SessionJob session{model.snapshot(data), &job, SessionOptions{}, &router, &executor};
    return with_source_resources(fixture.decoder(), session);
  }
  std::vector<std::uint8_t> kinds() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : requests) out.push_back(r.kind);
    return out;
  }
};

// Record #9 is not in the fixture: what counts here is that the representation slot is filled, as
// the scripted executor does not resolve it.
const char* kWall = "#1=IFCWALL('g',$,'w',$,$,$,#9,$,$);";

TEST(Session, LadderFallsBackToThePlainElement) {
  Harness h(kWall);
  h.reply = [](const RequestKey& key) -> WorkPayload {
    switch (key.kind) {
      case kSubMeshes: return SubMeshesPayload{};
      case kWithOpenings: return VoidPartsPayload{};
      default: return PartsPayload{{cube()}};
    }
  };
  const auto produced = h.run();
  ASSERT_TRUE(produced);
  EXPECT_EQ(h.kinds(), (std::vector<std::uint8_t>{kSubMeshes, kWithOpenings, kPlain}));
  ASSERT_EQ(produced->meshes.size(), 1U);
  const MeshData& m = produced->meshes[0];
  EXPECT_EQ(m.express_id, 1U);
  EXPECT_EQ(m.ifc_type, "IFCWALL");
  EXPECT_EQ(m.global_id, "g");
  EXPECT_EQ(m.color, (Rgba{0.5F, 0.5F, 0.5F, 1.0F}));
  EXPECT_EQ(m.triangle_count(), 12U);
  // The cube brings no normals, so equal sizes show that the session filled in one per vertex.
  EXPECT_EQ(m.normals.size(), m.positions.size());
}

TEST(Session, RequestsAndTheirEnds) {
  // One row per way the ladder can end: kinds is the exact request sequence, meshes the number
  // published. A default payload moves on to the next rung, while HostConsumed and NoneTextured
  // end the ladder with no mesh.
  struct Case {
    const char* name;
    const char* record;
    std::function<WorkPayload(const RequestKey&)> reply;
    std::vector<std::uint8_t> kinds;
    std::size_t meshes;
  };
  geometry::SubMeshCollection styled;
  styled.add(7, cube());
  const Case cases[] = {
      {"styled sub-meshes end the ladder", kWall,
       [styled](const RequestKey&) -> WorkPayload { return SubMeshesPayload{SubMeshesPayload::List, styled}; },
       {kSubMeshes}, 1},
      {"a host consumed by its openings publishes nothing", kWall,
       [](const RequestKey& key) -> WorkPayload {
         if (key.kind == kSubMeshes) return SubMeshesPayload{};
         return VoidPartsPayload{VoidPartsPayload::HostConsumed, {}};
       },
       {kSubMeshes, kWithOpenings}, 0},
      {"a failed textured annotation does not fall back", "#1=IFCANNOTATION('g',$,$,$,$,$,#9);",
       [](const RequestKey&) -> WorkPayload { return SubMeshesPayload{SubMeshesPayload::NoneTextured, {}}; },
       {kSubMeshes}, 0},
      {"nothing to mesh without a representation", "#1=IFCWALL('g',$,'w',$,$,$,$,$,$);",
       [](const RequestKey&) -> WorkPayload { return PartsPayload{{cube()}}; }, {}, 0},
      {"an alignment is meshed without one", "#1=IFCALIGNMENT('g',$,$,$,$,$,$,$);",
       [](const RequestKey& key) -> WorkPayload {
         if (key.kind == kSubMeshes) return SubMeshesPayload{};
         if (key.kind == kWithOpenings) return VoidPartsPayload{};
         return PartsPayload{{cube()}};
       },
       {kSubMeshes, kWithOpenings, kPlain}, 1},
  };
  for (const auto& c : cases) {
    Harness h(c.record);
    h.reply = c.reply;
    const auto produced = h.run();
    ASSERT_TRUE(produced) << c.name;
    EXPECT_EQ(h.kinds(), c.kinds) << c.name;
    EXPECT_EQ(produced->meshes.size(), c.meshes) << c.name;
  }
}

TEST(Session, TypeMapsOneRequestEach) {
  Harness h("#1=IFCWALLTYPE('g',$,'t',$,$,$,(#5,#6),$,$,.NOTDEFINED.);");
  // Each id becomes the map_id of one request, in list order, and the second number comes back as
  // the role of the meshes made from that map.
  h.job.type_maps = std::vector<std::pair<std::uint32_t, std::uint8_t>>{{5, 1}, {6, 1}};
  h.reply = [](const RequestKey& key) -> WorkPayload {
    std::vector<geometry::TypePart> parts;
    // Map 5 yields no parts and map 6 one cube: an empty map neither stops the later one nor
    // publishes a mesh.
    if (key.map_id == 6) parts.push_back(geometry::TypePart{cube(), {}, std::nullopt});
    return MapPartsPayload{std::move(parts)};
  };
  const auto produced = h.run();
  ASSERT_TRUE(produced);
  ASSERT_EQ(h.requests.size(), 2U);
  EXPECT_EQ(h.requests[0].map_id, 5U);
  EXPECT_EQ(h.requests[1].map_id, 6U);
  ASSERT_EQ(produced->meshes.size(), 1U);
  EXPECT_EQ(produced->meshes[0].role, 1U);  // the map flag

  Harness empty("#1=IFCWALLTYPE('g',$,'t',$,$,$,(#5),$,$,.NOTDEFINED.);");
  // The record still names #5, yet no request follows: the job's list decides, not the record.
  empty.job.type_maps = std::vector<std::pair<std::uint32_t, std::uint8_t>>{};
  empty.reply = [](const RequestKey&) -> WorkPayload { return MapPartsPayload{}; };
  ASSERT_TRUE(empty.run());
  EXPECT_TRUE(empty.requests.empty());
}

TEST(Session, OpeningsTakeTheOpeningColourWithoutTextures) {
  Harness h("#1=IFCOPENINGELEMENT('g',$,$,$,$,$,#9,$,$);");
  h.reply = [](const RequestKey& key) -> WorkPayload {
    if (key.kind == kSubMeshes) return SubMeshesPayload{};
    if (key.kind == kWithOpenings) return VoidPartsPayload{};
    return PartsPayload{{cube()}};
  };
  const auto produced = h.run();
  ASSERT_TRUE(produced);
  ASSERT_EQ(produced->meshes.size(), 1U);
  // The harness's grey override is set here too, so the opening colour takes precedence over it.
  EXPECT_EQ(produced->meshes[0].color, (Rgba{1.0F, 0.42F, 0.29F, 0.4F}));
}

TEST(Session, StopsAndRefusals) {
  const core::ProgramStop stop = core::ProgramStop::cancelled();
  {
    // A stop during a request empties the product: nothing is published.
    Harness h(kWall);
    h.reply = [&](const RequestKey&) -> WorkPayload { return StoppedPayload{stop}; };
    const auto produced = h.run();
    ASSERT_FALSE(produced);
    EXPECT_EQ(produced.error(), ProductionContextError::Refused);
    EXPECT_EQ(h.kinds(), (std::vector<std::uint8_t>{kSubMeshes}));
  }
  {
    // A stop pending before the session: an empty product, no request.
    Harness h(kWall);
    h.reply = [](const RequestKey&) -> WorkPayload { return PartsPayload{{cube()}}; };
    // Kept as a named local so that the scope lasts through run().
    auto scope = geometry::resource::terminal_scope();
    (void)geometry::resource::stop(stop);
    const auto produced = h.run();
    // Unlike a stop in mid-request, this one gives a value without meshes rather than an error.
    ASSERT_TRUE(produced);
    EXPECT_TRUE(produced->meshes.empty());
    EXPECT_TRUE(h.requests.empty());
  }
  {
    // A router whose owner is leased elsewhere.
    Harness h(kWall);
    h.reply = [](const RequestKey&) -> WorkPayload { return PartsPayload{{cube()}}; };
    const auto held = h.router.try_execution_lease();
    ASSERT_TRUE(held);
    const auto produced = h.run();
    ASSERT_FALSE(produced);
    EXPECT_EQ(produced.error(), ProductionContextError::Refused);
  }
  {
    // A production context of an older generation.
    Harness h(kWall);
    h.reply = [](const RequestKey&) -> WorkPayload { return PartsPayload{{cube()}}; };
    SessionJob session{h.model.snapshot(h.data), &h.job, SessionOptions{}, &h.router, &h.executor};
    // The snapshot has to be taken before this step to be stale. Going through run() would take a
    // new one after it and miss the case.
    h.model.state()->generation.fetch_add(1);
    const auto produced = with_source_resources(h.fixture.decoder(), session);
    ASSERT_FALSE(produced);
    EXPECT_EQ(produced.error(), ProductionContextError::StaleSource);
  }
}

TEST(Session, SnapshotsAreNumbered) {
  const ProductionModel a = ProductionModel::create();
  const ProductionModel b = ProductionModel::create();
  EXPECT_LT(a.value(), b.value());
  // Each model counts its own snapshots from 1, and the count moves on even through a const model.
  EXPECT_EQ(a.snapshot({})->sequence, 1U);
  EXPECT_EQ(a.snapshot({})->sequence, 2U);
  EXPECT_EQ(public_error(WorkError::StaleSource), ProductionContextError::StaleSource);
  EXPECT_EQ(public_error(WorkError::LeaseBusy), ProductionContextError::Refused);
}

// A mesh whose one degenerate triangle the backstop removes.
geometry::Mesh with_needle() {
  geometry::Mesh m = cube();
  // Naming corner 0 twice gives a triangle of zero area, so 13 triangles go in and 12 should come
  // out.
  m.indices.insert(m.indices.end(), {0, 0, 1});
  return m;
}

std::uint64_t dropped_by_backstop() {
  Harness h(kWall);
  h.reply = [](const RequestKey& key) -> WorkPayload {
    if (key.kind == kSubMeshes) return SubMeshesPayload{};
    if (key.kind == kWithOpenings) return VoidPartsPayload{};
    return PartsPayload{{with_needle()}};
  };
  const auto produced = h.run();
  // 99 marks a failed run. It differs from the counts the two callers expect, 1 and 0, so a
  // failure cannot pass for either.
  return produced ? produced->degenerate_dropped : 99;
}

TEST(Session, DegenerateBackstopCountsPerElement) {
  if (!degenerate::backstop_enabled()) GTEST_SKIP() << "switched off in this environment";
  EXPECT_EQ(dropped_by_backstop(), 1U);
}

TEST(SessionDeathTest, BackstopSwitchedOffByAnEmptyValue) {
  // This style runs the test binary afresh for the child, so state built up by earlier tests does
  // not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set in the child process, which leaves this one's environment alone. The child
  // exits with 1 if the backstop is still on, otherwise with the number of triangles dropped, so
  // code 0 proves both that it is off and that nothing was dropped.
  EXPECT_EXIT(
      {
        ::setenv("KORVO_DISABLE_DEGENERATE_BACKSTOP", "", 1);
        std::exit(degenerate::backstop_enabled() ? 1 : static_cast<int>(dropped_by_backstop()));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvo::processing::element
