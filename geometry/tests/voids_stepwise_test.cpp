// The void program driven request by request gives what it gives when it drives itself: the same
// meshes bit for bit and the same diagnostics. The protocol's labels and tags, and replies that do
// not fit the control's phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/router/router.hpp"
#include "step_fixture.hpp"
#include "voids_wall_fixture.hpp"

namespace {

using namespace korvo::geometry;
namespace core = korvo::core;
using korvo::geometry::test::wall_turned_thirty_degrees;
using korvo::geometry::test::wall_on_site;
using korvo::geometry::test::wall_with_openings;
namespace prog = korvo::geometry::program;

using Lines = std::vector<std::string>;

Lines replaced(Lines lines, const std::string& id, const std::string& line) {
  for (std::string& l : lines)
    if (l.rfind(id + "=", 0) == 0) l = line;
  return lines;
}

struct Outcome {
  std::vector<Mesh> meshes;
  std::vector<std::uint32_t> items;
  std::string error;
  router::diagnostics::HostOpeningMap hosts;
  router::diagnostics::RectFastStats rect_fast{};
  router::diagnostics::ClassificationStats classes{};
  std::vector<std::uint8_t> kinds;  // the requests of a stepwise run
};

enum class Entry { Voids, Styled };

prog::GeometryProgram make_program(Entry entry, const core::DecodedEntity& host, std::vector<std::uint32_t> openings) {
  if (entry == Entry::Styled) return prog::GeometryProgram(prog::StyledControl::with_openings(host, openings));
  const std::uint8_t flags = openings.empty() ? prog::ProductControl::kNoOpenings : prog::ProductControl::kWithOpenings;
  return prog::GeometryProgram(
      prog::VoidControl(prog::ProductControl(host, flags, nullptr, prog::ProductControl::kLinkTopLevel), openings));
}

Outcome drive(const Lines& lines, Entry entry, const std::vector<std::uint32_t>& openings, bool stepwise,
              const Vec3d& offset = {0.0, 0.0, 0.0}) {
  korvo::geometry::testing::StepFixture f(lines);
  GeometryRouter router;
  router.set_rtc_offset(offset);
  Outcome out;
  prog::GeometryProgram program = make_program(entry, f.entity(9), openings);
  if (stepwise) {
    for (;;) {
      auto request = program.request();
      if (!request) {
        out.error = std::string(prog::to_string(request.error()));
        break;
      }
      if (!request->has_value()) break;
      out.kinds.push_back((*request)->kind);
      auto reply = program.execute(**request, router, f.decoder());
      if (!reply) {
        out.error = std::string(prog::to_string(reply.error()));
        break;
      }
      if (auto rejected = program.accept(std::move(*reply), router)) {
        out.error = std::string(prog::to_string(rejected->error));
        break;
      }
    }
  } else if (auto ran = program.run(router, f.decoder()); !ran) {
    out.error = ran.error().message();
  }
  if (out.error.empty()) {
    auto output = std::move(program).finish_output();
    if (!output) {
      out.error = output.error().message();
    } else if (auto* product = std::get_if<prog::ProductOutput>(&output->value)) {
      if (auto* parts = std::get_if<prog::ProductOutput::Parts>(&product->value)) {
        out.meshes = std::move(parts->meshes);
      } else {
        for (SubMesh& s : std::get<prog::ProductOutput::SubMeshes>(product->value).sub_meshes) {
          out.items.push_back(s.item_id);
          out.meshes.push_back(std::move(s.mesh));
        }
      }
    }
  }
  out.hosts = router.take_host_opening_diagnostics();
  out.rect_fast = router.take_rect_fast_stats();
  out.classes = router.take_classification_stats();
  return out;
}

TEST(VoidStepwise, InlineEqualToStepwise) {
  const Lines wall = wall_with_openings();
  struct Case {
    const char* name;
    Lines lines;
    std::vector<std::uint32_t> openings;
  };
  const Case cases[] = {
      {"two windows and stray openings", wall, {26, 36, 46, 52, 60}},
      {"turned wall", wall_turned_thirty_degrees(), {26, 36}},
      {"through the top edge", replaced(wall, "#41", "#41=IFCCARTESIANPOINT((0.,0.,2.5));"), {46}},
      {"overlapping openings", replaced(wall, "#31", "#31=IFCCARTESIANPOINT((-0.5,0.,1.));"), {26, 36}},
      {"beside the host only", wall, {46}},
      {"no mesh at all", wall, {52, 60}},
      {"no openings", wall, {}},
      {"far site", wall_on_site(500000.0, 200000.0, 0.0), {26, 36}},
      {"far site, host beyond its frame", wall_on_site(500000.0, 200000.0, 2000.0), {26, 36}},
  };
  for (const Entry entry : {Entry::Voids, Entry::Styled}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (entry == Entry::Styled ? " (styled)" : "");
      const Outcome inline_run = drive(c.lines, entry, c.openings, false);
      const Outcome stepwise = drive(c.lines, entry, c.openings, true);
      ASSERT_EQ(inline_run.error, "") << name;
      ASSERT_EQ(stepwise.error, "") << name;
      if (entry == Entry::Voids || !c.openings.empty()) {
        ASSERT_FALSE(inline_run.meshes.empty()) << name;
      }
      ASSERT_EQ(inline_run.meshes.size(), stepwise.meshes.size()) << name;
      for (std::size_t i = 0; i < inline_run.meshes.size(); ++i) {
        EXPECT_EQ(inline_run.meshes[i].positions, stepwise.meshes[i].positions) << name;
        EXPECT_EQ(inline_run.meshes[i].indices, stepwise.meshes[i].indices) << name;
        EXPECT_EQ(inline_run.meshes[i].normals, stepwise.meshes[i].normals) << name;
        EXPECT_EQ(inline_run.meshes[i].origin, stepwise.meshes[i].origin) << name;
      }
      EXPECT_EQ(inline_run.items, stepwise.items) << name;
      EXPECT_EQ(inline_run.hosts.size(), stepwise.hosts.size()) << name;
      for (const auto& [id, record] : inline_run.hosts) {
        const auto it = stepwise.hosts.find(id);
        ASSERT_NE(it, stepwise.hosts.end()) << name;
        EXPECT_EQ(record, it->second) << name;
      }
      if (!c.openings.empty()) {
        EXPECT_TRUE(inline_run.hosts.contains(9)) << name;
      }
      EXPECT_EQ(inline_run.rect_fast, stepwise.rect_fast) << name;
      EXPECT_EQ(inline_run.classes, stepwise.classes) << name;
    }
  }
}

TEST(VoidStepwise, EachPartIsCutThenKept) {
  const Outcome run = drive(wall_with_openings(), Entry::Voids, {26, 36}, true);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.meshes.size(), 1u);
  // The walk's own requests, then the openings' analysis (kind 0), then the part's cut and its
  // keeping (kind 2 each).
  ASSERT_GE(run.kinds.size(), 3u);
  const std::vector<std::uint8_t> tail(run.kinds.end() - 3, run.kinds.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 2, 2}));
}

// The requests of the host's walk: those before the openings' analysis (the first kind 0 after
// the walk's own; a walk of this wall asks no kind 0 of its own).
std::size_t walk_requests(const Outcome& run) {
  const auto it = std::find(run.kinds.begin(), run.kinds.end(), std::uint8_t{0});
  return static_cast<std::size_t>(it - run.kinds.begin());
}

double volume_of(const std::vector<Mesh>& meshes) {
  double v = 0.0;
  for (const Mesh& m : meshes) v += mesh_check::signed_volume(m);
  return v;
}

std::array<double, 6> world_bounds(const std::vector<Mesh>& meshes) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::array<double, 6> b{inf, inf, inf, -inf, -inf, -inf};
  for (const Mesh& m : meshes) {
    for (std::size_t i = 0; i + 2 < m.positions.size(); i += 3) {
      for (std::size_t a = 0; a < 3; ++a) {
        const double v = static_cast<double>(m.positions[i + a]) + m.origin[a];
        b[a] = std::min(b[a], v);
        b[a + 3] = std::max(b[a + 3], v);
      }
    }
  }
  return b;
}

TEST(VoidStepwise, FarSiteHostIsCutInItsSiteFrame) {
  // The same wall under a site at the origin (no frame: its root placement is the identity) and
  // under a site half a million metres away, the run's offset near it (cut in the site's frame,
  // then carried out); beyond 1000 in the frame the host is walked once more without it. The far
  // one comes out relative to its run's offset, `shift` past the site.
  const Vec3d far{500000.0, 200000.0, 0.0};
  const Vec3d shift{100.0, 50.0, 0.0};
  struct Case {
    double along;
    std::size_t walks;
  } cases[] = {{0.0, 1}, {2000.0, 2}};
  for (const Case& c : cases) {
    const Outcome near = drive(wall_on_site(0.0, 0.0, c.along), Entry::Voids, {26, 36}, true);
    const Outcome away = drive(wall_on_site(far[0], far[1], c.along), Entry::Voids, {26, 36}, true,
                               Vec3d{far[0] + shift[0], far[1] + shift[1], far[2] + shift[2]});
    ASSERT_EQ(near.error, "") << c.along;
    ASSERT_EQ(away.error, "") << c.along;
    EXPECT_EQ(walk_requests(away), c.walks * walk_requests(near)) << c.along;
    // Both cut: two windows out of the wall, the same solid moved by the site's offset.
    EXPECT_NEAR(volume_of(near.meshes), 5.0 * 0.2 * 3.0 - 2.0 * 1.0 * 0.2 * 1.2, 1e-5) << c.along;
    EXPECT_NEAR(volume_of(away.meshes), volume_of(near.meshes), 1e-4) << c.along;
    const auto bn = world_bounds(near.meshes);
    const auto ba = world_bounds(away.meshes);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(ba[i], bn[i] - shift[i % 3], 1e-4) << c.along << " " << i;
    // The host's recorded bounds are model bounds relative to the offset, not the frame's.
    const auto hn = near.hosts.find(9);
    const auto ha = away.hosts.find(9);
    ASSERT_TRUE(hn != near.hosts.end() && ha != away.hosts.end()) << c.along;
    ASSERT_TRUE(hn->second.bbox && ha->second.bbox) << c.along;
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_NEAR((*ha->second.bbox)[i], (*hn->second.bbox)[i] - shift[i % 3], 1e-4) << c.along << " " << i;
    ASSERT_EQ(ha->second.outcomes.size(), 2u) << c.along;
    for (const auto& o : ha->second.outcomes)
      EXPECT_EQ(o.kind, router::diagnostics::OpeningOutcomeKind::Cut) << c.along << " #" << o.opening;
  }
}

// The void control of the wall with two windows, driven by hand: from the start, or, when
// `walked`, made with the host's walk already done, so that its first request is the analysis.
struct Driven {
  explicit Driven(bool walked = false) {
    const auto product = [this] {
      return prog::ProductControl(fixture.entity(9), prog::ProductControl::kWithOpenings, nullptr,
                                  prog::ProductControl::kLinkTopLevel);
    };
    if (!walked) {
      control.emplace(product(), std::vector<std::uint32_t>{26, 36});
      return;
    }
    prog::GeometryProgram walk(product());
    Result<prog::ProductOutput> output = std::unexpected(Error::geometry("not walked"));
    if (walk.run(router, fixture.decoder())) {
      auto finished = std::move(walk).finish_output();
      if (finished && std::holds_alternative<prog::ProductOutput>(finished->value))
        output = std::get<prog::ProductOutput>(std::move(finished->value));
    }
    control.emplace(prog::VoidControl::hosts_complete(fixture.entity(9), {26, 36}, std::move(output)));
  }

  korvo::geometry::testing::StepFixture fixture{wall_with_openings()};
  GeometryRouter router;
  std::optional<prog::VoidControl> control;
  std::vector<std::uint8_t> tags;  // the tags of the replies accepted so far

  bool step() {
    auto reply = control->execute(router, fixture.decoder());
    if (!reply) return false;
    tags.push_back(reply->tag());
    control->accept(std::move(*reply), router);
    return true;
  }

  // Every request of the openings' analysis, each answered on its own; the number of them.
  std::size_t analyse() {
    std::size_t n = 0;
    while (control->stage() == prog::StageAnswer(std::optional<std::uint8_t>(0)) && step()) ++n;
    return n;
  }
};

prog::StageAnswer kind(std::uint8_t k) { return std::optional<std::uint8_t>(k); }

TEST(VoidStepwise, RepliesThatDoNotFitThePhaseAreDropped) {
  using R = prog::VoidReply;
  const Outcome reference = drive(wall_with_openings(), Entry::Voids, {26, 36}, false);
  ASSERT_EQ(reference.meshes.size(), 1u);
  // Before every request of a full run, a kept part and empty analysis and outcome replies: none
  // answers the request about to be handed out, so the run goes on as if they never came.
  Driven d;
  int requests = 0;
  while (!d.control->finished()) {
    const prog::StageAnswer before = d.control->stage();
    ASSERT_TRUE(before.has_value());
    Mesh stray;
    stray.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    stray.indices = {0, 1, 2};
    d.control->accept(R{R::Kept{std::move(stray)}}, d.router);
    d.control->accept(R{R::Opening{}}, d.router);
    d.control->accept(R{R::Outcome{}}, d.router);
    EXPECT_EQ(d.control->stage(), before) << "request " << requests;
    ASSERT_TRUE(d.step());
    ASSERT_LT(++requests, 10000);
  }
  auto result = d.control->take_result();
  ASSERT_TRUE(result && *result);
  const auto& parts = std::get<prog::ProductOutput::Parts>((*result)->value).meshes;
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].positions, reference.meshes[0].positions);
  EXPECT_EQ(parts[0].indices, reference.meshes[0].indices);
}

TEST(VoidStepwise, EachOpeningIsAnsweredOnItsOwn) {
  // The host's rectangle, each of the two openings, the merge, the host's extrusion and each
  // opening's footprint: one request each.
  Driven d(true);
  EXPECT_EQ(d.analyse(), 7u);
  // An answer to another request than the one out is dropped, even from a control of the same
  // host: the answer of the first opening must not be taken for the second's.
  Driven a(true), b(true);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.step());
    ASSERT_TRUE(b.step());
  }
  auto second = b.control->execute(b.router, b.fixture.decoder());  // the second opening's answer
  ASSERT_TRUE(second);
  ASSERT_TRUE(a.step());  // a's second opening done; its merge is next
  auto merge = a.control->execute(a.router, a.fixture.decoder());
  ASSERT_TRUE(merge);
  a.control->accept(std::move(*second), a.router);
  EXPECT_EQ(a.control->stage(), prog::StageAnswer(std::unexpected(prog::ProgramError::Outstanding)));
  a.control->accept(std::move(*merge), a.router);
  EXPECT_EQ(a.control->stage(), kind(0));
  EXPECT_EQ(a.analyse(), 3u);
  EXPECT_EQ(a.control->stage(), kind(2));
  const auto classes = a.router.take_classification_stats();
  EXPECT_EQ(classes, (router::diagnostics::ClassificationStats{2, 0, 0}));
}

TEST(VoidStepwise, OutcomeDuringOpeningsIsDropped) {
  // A real cut outcome, from a second control of the same host.
  Driven other(true);
  ASSERT_GT(other.analyse(), 0u);
  ASSERT_EQ(other.tags.back(), prog::VoidReply::kOpeningTag);
  auto foreign = other.control->execute(other.router, other.fixture.decoder());
  ASSERT_TRUE(foreign);
  ASSERT_EQ(foreign->tag(), prog::VoidReply::kOutcomeTag);

  Driven d(true);
  ASSERT_EQ(d.control->stage(), kind(0));
  d.control->accept(std::move(*foreign), d.router);
  EXPECT_EQ(d.control->stage(), kind(0));
  EXPECT_FALSE(d.router.take_host_opening_diagnostics().contains(9));  // nothing was published
  ASSERT_GT(d.analyse(), 0u);
  EXPECT_EQ(d.tags.back(), prog::VoidReply::kOpeningTag);
  EXPECT_EQ(d.control->stage(), kind(2));
  // Executed twice without a reply between: nothing left to execute.
  auto cut = d.control->execute(d.router, d.fixture.decoder());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->tag(), prog::VoidReply::kOutcomeTag);
  const auto again = d.control->execute(d.router, d.fixture.decoder());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), prog::ProgramError::StaleRequest);
  EXPECT_EQ(d.control->stage(), prog::StageAnswer(std::unexpected(prog::ProgramError::Outstanding)));
  // The keeping's reply before the cut's outcome was accepted: dropped.
  d.control->accept(prog::VoidReply{prog::VoidReply::Kept{}}, d.router);
  EXPECT_EQ(d.control->stage(), prog::StageAnswer(std::unexpected(prog::ProgramError::Outstanding)));
  d.control->accept(std::move(*cut), d.router);
  EXPECT_EQ(d.control->stage(), kind(2));
  ASSERT_TRUE(d.step());
  EXPECT_EQ(d.tags.back(), prog::VoidReply::kKeptTag);
  ASSERT_TRUE(d.control->finished());
  const auto done = d.control->execute(d.router, d.fixture.decoder());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), prog::ProgramError::StaleRequest);
  auto result = d.control->take_result();
  ASSERT_TRUE(result && *result);
  const auto hosts = d.router.take_host_opening_diagnostics();
  ASSERT_TRUE(hosts.contains(9));
  EXPECT_EQ(hosts.at(9).outcomes.size(), 2u);
}

TEST(VoidStepwise, ProtocolLabelsAndTags) {
  struct Label {
    prog::ProgramError error;
    const char* text;
  };
  const Label labels[] = {{prog::ProgramError::WrongPayload, "WrongPayload"},
                          {prog::ProgramError::WrongOwner, "WrongOwner"},
                          {prog::ProgramError::Outstanding, "Outstanding"},
                          {prog::ProgramError::StaleRequest, "StaleRequest"},
                          {prog::ProgramError::AlreadyExecuted, "AlreadyExecuted"},
                          {prog::ProgramError::NotExecuted, "NotExecuted"}};
  for (const Label& l : labels) {
    EXPECT_EQ(prog::to_string(l.error), l.text);
    EXPECT_EQ(prog::protocol_error(l.error).message(),
              Error::geometry(std::string("geometry program protocol: ") + l.text).message());
  }
  using R = prog::VoidReply;
  struct Tag {
    R reply;
    std::uint8_t tag;
  };
  prog::ProductReply output{prog::ProductReply::Output{}};
  Tag tags[] = {{R{prog::ProductReply{}}, 0}, {R{std::move(output)}, 12}, {R{R::Opening{}}, 64},
                {R{R::Outcome{}}, 65},        {R{R::Kept{}}, 66}};
  for (const Tag& t : tags) EXPECT_EQ(t.reply.tag(), t.tag);
}

}  // namespace
