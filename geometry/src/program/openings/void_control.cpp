// The void control: a host product and its openings. The host is walked by its product control;
// then its openings are meshed and classified into cutters, and every part of the host goes down
// the cut ladder. What the ladder recorded is published to the router's diagnostics, with one
// outcome per opening.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include <fmt/format.h>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/frames.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/opening/probe.hpp"
#include "program/openings/execution.hpp"
#include "router/state.hpp"
#include "router/voids/geom/opening_frame.hpp"
#include "router/voids/bool2d_path.hpp"
#include "router/voids/probe/rectangular.hpp"
#include "router/voids/switches.hpp"
#include "router/voids/synthesis/merge.hpp"

namespace korvo::geometry::program {

using openings::Execution;
using openings::NumericalOutcome;
using openings::VoidContext;
using router::diagnostics::OpeningOutcome;
using router::diagnostics::OpeningOutcomeKind;
using router::voids::CutterKind;
using router::voids::OpeningBounds;

namespace detail {

struct CuttingState;
struct CuttingDelete {
  void operator()(CuttingState* p) const noexcept;
};
struct HostOpenings;
struct HostOpeningsDelete {
  void operator()(HostOpenings* p) const noexcept;
};

struct VoidState {
  std::optional<ProductControl> host;  // while it walks
  std::optional<Result<ProductOutput>> walked;  // the walk's result, waiting for its openings' analysis
  std::unique_ptr<HostOpenings, HostOpeningsDelete> analysis;  // the openings' analysis, step by step
  std::unique_ptr<CuttingState, CuttingDelete> cutting;  // the parts going down the ladder one by one
  core::DecodedEntity product;
  std::vector<std::uint32_t> openings;
  std::uint32_t host_id = 0;
  bool done = false;
  std::optional<Result<ProductOutput>> result;
  // The host's placement root when it is a far site: host and openings are meshed and cut in its
  // coordinates, where 32-bit positions keep their precision, and the parts carried to the model
  // at the end.
  router::CutFrame cut_frame;
  // The model bounds of the part whose cut is out, taken when its outcome comes back.
  std::optional<std::array<float, 6>> pending_bounds;
};

}  // namespace detail

namespace {

// Several parts of one host saw the same opening: the same precedence as across the parts of an
// aggregate (a refusal anywhere wins, then a cut).
void combine(std::map<std::uint32_t, OpeningOutcome>& all, OpeningOutcome o) {
  auto [it, fresh] = all.try_emplace(o.opening, o);
  if (!fresh && router::diagnostics::outcome_outranks(o.kind, it->second.kind)) it->second = std::move(o);
}

bool has_mesh(const ProductOutput& output) {
  if (const auto* parts = std::get_if<ProductOutput::Parts>(&output.value))
    return std::any_of(parts->meshes.begin(), parts->meshes.end(), [](const Mesh& m) { return !m.indices.empty(); });
  const auto& subs = std::get<ProductOutput::SubMeshes>(output.value).sub_meshes;
  return std::any_of(subs.begin(), subs.end(), [](const SubMesh& s) { return !s.mesh.indices.empty(); });
}


// The opening's parts: meshed by a nested product program in the same frame as the host, slivers
// dropped.
Result<std::vector<Mesh>> opening_parts(const core::DecodedEntity& opening, GeometryRouter& router,
                                        core::EntityDecoder& decoder) {
  auto meshes = router.process_element_parts(opening, decoder);
  if (!meshes) return meshes;
  std::vector<Mesh> kept;
  for (Mesh& m : *meshes) {
    if (m.positions.empty()) continue;
    m.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
    if (m.indices.empty()) continue;
    kept.push_back(std::move(m));
  }
  return kept;
}

OpeningBounds mesh_box(const Mesh& m) {
  OpeningBounds b;
  if (m.positions.empty()) {
    b.min = b.max = m.origin;
    return b;
  }
  const auto [lo, hi] = m.bounds();
  for (std::size_t a = 0; a < 3; ++a) {
    b.min[a] = static_cast<double>(lo[a]) + m.origin[a];
    b.max[a] = static_cast<double>(hi[a]) + m.origin[a];
  }
  return b;
}

// One opening part as a cutter: a box whose faces follow the model axes becomes an axis box, a
// box in a frame of its own a framed box, anything else a mesh cutter.
CutterKind classify_part(Mesh part, std::uint32_t opening) {
  namespace of = router::voids::geom::opening_frame;
  OpeningBounds box = mesh_box(part);
  const auto frame = of::infer_opening_frame(part, std::nullopt);
  const bool is_box = of::is_rectangular_box_mesh(part);
  if (frame) box.depth = frame->depth;
  if (is_box && (!frame || frame->is_axis_aligned())) return CutterKind::axis_box(box, {opening});
  if (is_box) return CutterKind::framed_box(*frame, std::move(part), {opening});
  return CutterKind::mesh_cutter(box, std::move(part), {opening});
}

// Runs the opening probe in one mode. A stop ends the analysis; any other failure is an empty
// result.
Result<std::optional<opening::ProbeOutput>> run_probe(bool meshes_mode, const core::DecodedEntity& entity,
                                                      GeometryRouter& router, core::EntityDecoder& decoder) {
  opening::OpeningProgram probe(meshes_mode);
  auto out = opening::drive(probe, entity, router, decoder);
  if (!out && out.error().is_stop()) return std::unexpected(std::move(out.error()));
  if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
  if (!out) return std::optional<opening::ProbeOutput>{};
  return std::optional<opening::ProbeOutput>(std::move(*out));
}

struct Analysis {
  VoidContext context;
  std::map<std::uint32_t, OpeningOutcome> outcomes;  // settled before the ladder
  std::vector<std::uint32_t> subtracted;              // the ids the ladder is to account for
};

// A host without triangles gives its openings nothing to cut: each is unmeshable with the reason
// (an aggregate's own openings then take the outcome of the parts that carry its shape), and the
// ladder is not entered.
void settle_meshless_host(Analysis& a, const core::DecodedEntity& host) {
  const core::AttributeValue* representation = host.get(6);
  const bool has_representation = representation != nullptr && !representation->is_null() && !representation->is_derived();
  const char* reason = has_representation ? "host has no mesh" : "host has no representation";
  for (std::uint32_t id : a.subtracted) combine(a.outcomes, OpeningOutcome{id, OpeningOutcomeKind::Unmeshable, "", reason});
  a.subtracted.clear();
  a.context = VoidContext{};
}

}  // namespace

namespace detail {

// The host-openings program: the host's openings analysed one request at a time. The host's
// parametric rectangle, then each opening on its own (meshed, its items probed for their boxes
// and depth, classified into cutters, its rectangles checked), the merge of touching boxes, the
// host's extrusion and each opening's footprint in its profile plane. Each request is executed
// apart from the program and its answer folded in when it comes back.
struct HostOpenings {
  enum class Step : std::uint8_t { HostRect, Opening, Merge, PlanarHost, Footprint, Done };

  Step step = Step::Merge;
  std::size_t index = 0;  // the opening of an Opening or Footprint step
  bool out = false;       // the step's request is out, its answer not yet folded in
  std::vector<std::uint32_t> ids;  // ascending, each once
  Analysis analysis;
  std::uint64_t records = 0;
  std::optional<openings::RectParam> host_rect;
  std::optional<std::vector<openings::RectParam>> rect_openings;  // while every opening has them
  std::optional<router::voids::bool2d_path::PlanarHost> planar;
  std::vector<std::vector<Point2>> accepted;  // footprints of the openings the 2D path takes
  std::vector<std::uint32_t> taken, residual;
};
void HostOpeningsDelete::operator()(HostOpenings* p) const noexcept { delete p; }

// The answer of one step.
struct VoidOpenings {
  struct HostRect {
    std::optional<openings::RectParam> rect;
  };
  struct Opening {
    std::optional<OpeningOutcome> settled;         // not subtracted, or unmeshable
    std::optional<core::IfcType> unmeshable_type;  // reported as unmeshable with this type
    std::vector<CutterKind> cutters;
    bool rect_checked = false;
    std::optional<std::vector<openings::RectParam>> rect;  // none ends the rectangle stage
  };
  struct Merge {
    std::vector<CutterKind> merged;
  };
  struct PlanarHost {
    std::optional<router::voids::bool2d_path::PlanarHost> host;
  };
  struct Footprint {
    std::optional<std::vector<std::vector<Point2>>> rings;  // none leaves the opening to the ladder
  };
  HostOpenings::Step step = HostOpenings::Step::Done;
  std::size_t index = 0;
  Result<std::variant<HostRect, Opening, Merge, PlanarHost, Footprint>> answer = HostRect{};
};

}  // namespace detail

namespace {

using detail::HostOpenings;
using detail::VoidOpenings;

// The program for a host's openings, at its first step.
std::unique_ptr<HostOpenings, detail::HostOpeningsDelete> start_openings(std::vector<std::uint32_t> ids) {
  std::unique_ptr<HostOpenings, detail::HostOpeningsDelete> h(new HostOpenings{});
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  h->ids = std::move(ids);
  if (h->ids.empty()) {
    h->step = HostOpenings::Step::Merge;
  } else if (router::voids::switches::param_enabled()) {
    h->step = HostOpenings::Step::HostRect;
  } else {
    h->step = HostOpenings::Step::Opening;
  }
  return h;
}

// One opening: subtracted at all, decodable, meshed; its items placed one by one into the host's
// frame give its boxes with their depth (the extrusion direction) and, when needed, its placed
// item meshes; from these its cutters, and the check of its parametric rectangles.
Result<VoidOpenings::Opening> analyse_opening(const HostOpenings& h, std::uint32_t id, GeometryRouter& router,
                                             core::EntityDecoder& decoder) {
  namespace rect_probe = router::voids::probe::rectangular;
  VoidOpenings::Opening out;
  if (!GeometryRouter::opening_requires_subtraction(id, decoder)) {
    out.settled = OpeningOutcome{id, OpeningOutcomeKind::NotSubtracted, "", ""};
    return out;
  }
  auto entity = decoder.decode_by_id(id);
  if (!entity) {
    out.settled = OpeningOutcome{id, OpeningOutcomeKind::Unmeshable, "", "not decodable"};
    out.unmeshable_type = core::IfcType::IfcFeatureElementSubtraction;
    return out;
  }
  auto parts = opening_parts(*entity, router, decoder);
  if (!parts && parts.error().is_stop()) return std::unexpected(std::move(parts.error()));
  if (!parts || parts->empty()) {
    out.settled = OpeningOutcome{id, OpeningOutcomeKind::Unmeshable, "", "no mesh"};
    out.unmeshable_type = entity->ifc_type;
    return out;
  }
  // The rectangle stage: the opening's boxes must share the host's frame and fill its item meshes,
  // placed one by one.
  if (h.rect_openings) {
    out.rect_checked = true;
    std::optional<std::vector<openings::RectParam>> boxes;
    if (entity->ifc_type == core::IfcType::IfcOpeningElement)
      boxes = rect_probe::parametric_rect_probe_all(router, *entity, decoder);
    if (boxes && !boxes->empty()) boxes = rect_probe::share_frame(h.host_rect->axes, std::move(*boxes));
    if (boxes && !boxes->empty()) {
      auto probed = run_probe(true, *entity, router, decoder);
      if (!probed) return std::unexpected(std::move(probed.error()));
      auto* meshes = *probed ? std::get_if<opening::ProbeOutput::Meshes>(&(*probed)->value) : nullptr;
      boxes = meshes ? rect_probe::reconcile(std::move(*boxes), meshes->meshes) : std::nullopt;
    }
    if (boxes && !boxes->empty()) {
      for (openings::RectParam& b : *boxes) b.opening = id;
      out.rect = std::move(boxes);
    }
  }
  for (Mesh& part : *parts) {
    // Items merged into one part whose solids overlap would reach the cut as one self-intersecting
    // mesh that no rung can subtract; each is cut as a cutter of its own instead.
    std::vector<Mesh> shells = router::voids::overlapping_shells(part);
    if (shells.empty()) {
      out.cutters.push_back(classify_part(std::move(part), id));
    } else {
      for (Mesh& shell : shells) out.cutters.push_back(classify_part(std::move(shell), id));
    }
  }
  return out;
}

// The footprints of one opening in the host's profile plane: every item an extrusion that runs
// straight through the host, inside its profile; none leaves the opening to the rest of the ladder.
std::optional<std::vector<std::vector<Point2>>> opening_footprints(const router::voids::bool2d_path::PlanarHost& host,
                                                                   std::uint32_t id, GeometryRouter& router,
                                                                   core::EntityDecoder& decoder) {
  namespace path = router::voids::bool2d_path;
  namespace probe = router::voids::probe;
  auto entity = decoder.decode_by_id(id);
  if (!entity || entity->ifc_type != core::IfcType::IfcOpeningElement) return std::nullopt;
  auto solids = probe::opening_extruded_solids(router, *entity, decoder);
  if (!solids || solids->empty()) return std::nullopt;
  const double margin = std::fabs(host.description.depth) * 1e-6 + 1e-9;
  std::vector<std::vector<Point2>> rings;
  for (const probe::ExtrudedSolidInfo& solid : *solids) {
    auto footprint =
        path::footprint::opening_solid_footprint(solid, host.inverse, host.direction, host.lower, host.upper, margin);
    if (!footprint || !path::footprint::footprint_interior(*footprint, host.description.profile)) return std::nullopt;
    rings.push_back(std::move(*footprint));
  }
  return rings;
}

// Executes the program's current step: reads the program, changes nothing of it.
VoidOpenings execute_step(const HostOpenings& h, const detail::VoidState& s, GeometryRouter& router,
                          core::EntityDecoder& decoder) {
  namespace path = router::voids::bool2d_path;
  VoidOpenings out;
  out.step = h.step;
  out.index = h.index;
  switch (h.step) {
    case HostOpenings::Step::HostRect: {
      auto product = s.product;
      out.answer = VoidOpenings::HostRect{router::voids::probe::rectangular::parametric_rect_probe(router, product, decoder)};
      break;
    }
    case HostOpenings::Step::Opening: {
      auto one = analyse_opening(h, h.ids[h.index], router, decoder);
      if (!one) {
        out.answer = std::unexpected(std::move(one.error()));
      } else {
        out.answer = std::move(*one);
      }
      break;
    }
    case HostOpenings::Step::Merge:
      out.answer = VoidOpenings::Merge{router::voids::synthesis::merge_rectangular_openings(h.analysis.context.cutters)};
      break;
    case HostOpenings::Step::PlanarHost: {
      VoidOpenings::PlanarHost planar;
      if (auto described = router::voids::probe::host_extruded_solid(router, s.product, decoder))
        planar.host = path::PlanarHost::prepare(std::move(*described));
      out.answer = std::move(planar);
      break;
    }
    case HostOpenings::Step::Footprint:
      out.answer = VoidOpenings::Footprint{
          opening_footprints(*h.planar, h.analysis.subtracted[h.index], router, decoder)};
      break;
    case HostOpenings::Step::Done: break;
  }
  return out;
}

// The 2D path's prepared cut from the accepted footprints; the openings it leaves go to the rest of
// the ladder with their cutters.
void finish_planar(HostOpenings& h, GeometryRouter& router) {
  namespace path = router::voids::bool2d_path;
  if (h.accepted.empty() || !h.planar) return;
  openings::Bool2dCut cut;
  cut.profile = std::move(h.planar->description.profile);
  cut.footprints = std::move(h.accepted);
  cut.depth = h.planar->description.depth;
  cut.direction_sign = h.planar->description.direction_sign;
  cut.transform = path::scale_placement(h.planar->description.transform, router.unit_scale(), router.world_frame().offset).m;
  cut.openings = std::move(h.taken);
  if (!h.residual.empty()) {
    auto rest = std::make_unique<VoidContext>();
    for (const CutterKind& c : h.analysis.context.cutters)
      for (std::uint32_t id : c.openings)
        if (std::binary_search(h.residual.begin(), h.residual.end(), id)) {
          rest->cutters.push_back(c);
          break;
        }
    rest->merged = rest->cutters;
    cut.rest = std::move(rest);
  }
  h.analysis.context.bool2d = std::move(cut);
}

// Folds a step's answer into the program and moves it to its next step. False when the answer
// does not belong to the step that is out (it is then dropped).
bool fold_step(HostOpenings& h, const core::DecodedEntity& host, std::uint32_t host_id, VoidOpenings& answer,
               GeometryRouter& router) {
  if (!h.out || answer.step != h.step || answer.index != h.index || !answer.answer) return false;
  h.out = false;
  Analysis& a = h.analysis;
  auto planar_or_done = [&] {
    h.step = router::voids::bool2d_path::enabled() && !a.subtracted.empty() ? HostOpenings::Step::PlanarHost
                                                                           : HostOpenings::Step::Done;
    h.index = 0;
  };
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, VoidOpenings::HostRect>) {
          h.host_rect = r.rect;
          if (h.host_rect) h.rect_openings.emplace().reserve(h.ids.size());
          h.step = HostOpenings::Step::Opening;
          h.index = 0;
        } else if constexpr (std::is_same_v<T, VoidOpenings::Opening>) {
          const std::uint32_t id = h.ids[h.index];
          if (r.settled) {
            if (r.unmeshable_type) router.record_unmeshable_opening(id, *r.unmeshable_type);
            combine(a.outcomes, std::move(*r.settled));
          } else {
            if (r.rect_checked && h.rect_openings) {
              if (r.rect) {
                h.rect_openings->insert(h.rect_openings->end(), r.rect->begin(), r.rect->end());
              } else {
                h.rect_openings.reset();
              }
            }
            for (CutterKind& cutter : r.cutters) {
              router.count_opening_class(static_cast<std::size_t>(cutter.kind()));
              ++h.records;
              a.context.cutters.push_back(std::move(cutter));
            }
            a.subtracted.push_back(id);
          }
          if (++h.index == h.ids.size()) {
            h.step = HostOpenings::Step::Merge;
            h.index = 0;
          }
        } else if constexpr (std::is_same_v<T, VoidOpenings::Merge>) {
          if (h.records != 0) router.record_host_opening_diagnostic(host_id, fmt::format("{}", host.ifc_type), h.records);
          a.context.merged = std::move(r.merged);
          if (h.host_rect && h.rect_openings && !h.rect_openings->empty())
            a.context.rect.emplace(std::move(*h.rect_openings), *h.host_rect);
          planar_or_done();
        } else if constexpr (std::is_same_v<T, VoidOpenings::PlanarHost>) {
          h.planar = std::move(r.host);
          h.step = h.planar ? HostOpenings::Step::Footprint : HostOpenings::Step::Done;
          h.index = 0;
        } else {
          static_assert(std::is_same_v<T, VoidOpenings::Footprint>);
          const std::uint32_t id = a.subtracted[h.index];
          if (r.rings) {
            h.taken.push_back(id);
            for (auto& ring : *r.rings) h.accepted.push_back(std::move(ring));
          } else {
            h.residual.push_back(id);
          }
          if (++h.index == a.subtracted.size()) {
            finish_planar(h, router);
            h.step = HostOpenings::Step::Done;
            h.index = 0;
          }
        }
      },
      *answer.answer);
  return true;
}

// Outcome effects of one part's cut, taken out of the effect set and folded into `part`.
void take_outcomes(openings::EffectSet& effects, std::map<std::uint32_t, OpeningOutcome>& part) {
  openings::EffectSet kept;
  openings::EffectSet all = effects.split_off(0);
  for (const openings::Effect& e : all.effects()) {
    if (const auto* o = std::get_if<openings::Outcomes>(&e.payload)) {
      for (const OpeningOutcome& x : o->list) combine(part, x);
    } else {
      kept.push(e);
    }
  }
  effects = std::move(kept);
}

}  // namespace

namespace detail {

// The host's parts going down the ladder. Each part takes two requests: its cut (answered by the
// ladder's outcome, published when accepted) and the keeping of the cleaned cut part.
struct CuttingState {
  enum class Request : std::uint8_t { None, Cut, Keep };

  Analysis analysis;
  ProductOutput output;       // plain meshes are cut in their own slots
  std::size_t cursor = 0;     // the part being cut
  std::vector<SubMesh> kept;  // sub-meshes kept so far
  Request slot = Request::None;      // the request handed out next
  Request awaiting = Request::None;  // the request executed and not yet answered
  Mesh mesh;                         // the part of the request in the slot
  std::uint32_t item_id = 0;         // its geometry item (0 for a plain mesh)
  std::map<std::uint32_t, OpeningOutcome> ladder;  // what the ladder made of each opening so far
  bool open_after = false;                         // a part that entered strictly closed left open
  // Carried from a part's outcome to its keeping.
  std::map<std::uint32_t, OpeningOutcome> part_outcomes;
  bool closed_before = false;
};
void CuttingDelete::operator()(CuttingState* p) const noexcept { delete p; }
void opaque_delete(VoidState* p) noexcept { delete p; }

struct VoidOutcome {
  NumericalOutcome outcome;
  std::map<std::uint32_t, OpeningOutcome> part_outcomes;
  bool closed_before = false;
};
void opaque_delete(VoidOpenings* p) noexcept { delete p; }
void opaque_delete(VoidOutcome* p) noexcept { delete p; }

}  // namespace detail

namespace {

using detail::CuttingState;
using detail::VoidState;

void end_with(VoidState& s, Result<ProductOutput> result) {
  s.host.reset();
  s.walked.reset();
  s.analysis.reset();
  s.cutting.reset();
  s.done = true;
  s.result = std::move(result);
}

// The walk has ended: without openings (or with an error) the host is done; otherwise its openings
// are analysed next.
void host_walked(VoidState& s, Result<ProductOutput> output) {
  s.host.reset();
  if (output && s.cut_frame.framed()) {
    // A host that reaches beyond the frame's reach gains nothing from it: walked again in model
    // coordinates (the frame is none from here on).
    bool outgrown = false;
    if (const auto* parts = std::get_if<ProductOutput::Parts>(&output->value)) {
      outgrown = s.cut_frame.outgrown_by(std::span<const Mesh>(parts->meshes));
    } else {
      const auto& subs = std::get<ProductOutput::SubMeshes>(output->value).sub_meshes;
      std::vector<const Mesh*> meshes;
      meshes.reserve(subs.size());
      for (const SubMesh& sub : subs) meshes.push_back(&sub.mesh);
      outgrown = s.cut_frame.outgrown_by(std::span<const Mesh* const>(meshes));
    }
    if (outgrown) {
      // Walked as before: a walk into sub-meshes links its items for styles, one into plain meshes
      // walks them as top-level items.
      const bool sub_meshes = std::holds_alternative<ProductOutput::SubMeshes>(output->value);
      s.host.emplace(s.product, ProductControl::kWithOpenings, nullptr,
                     sub_meshes ? ProductControl::kLinkOpenings : ProductControl::kLinkTopLevel);
      return;
    }
  }
  if (!output || s.openings.empty()) {
    end_with(s, std::move(output));
    return;
  }
  s.walked = std::move(output);
  s.analysis = start_openings(s.openings);
}

// Takes the next part out of the host output: a plain mesh leaves an empty mesh in its slot; a
// sub-mesh gives its mesh and item id, its texture coordinates and texture stay behind.
bool take_part(CuttingState& c) {
  if (auto* parts = std::get_if<ProductOutput::Parts>(&c.output.value)) {
    if (c.cursor >= parts->meshes.size()) return false;
    c.mesh = std::exchange(parts->meshes[c.cursor], Mesh{});
    c.item_id = 0;
    return true;
  }
  auto& subs = std::get<ProductOutput::SubMeshes>(c.output.value).sub_meshes;
  if (c.cursor >= subs.size()) return false;
  c.mesh = std::move(subs[c.cursor].mesh);
  c.item_id = subs[c.cursor].item_id;
  return true;
}

// Stores a cut part: a plain mesh back into its slot; a sub-mesh with positions into the kept list,
// without texture coordinates or texture (a sub-mesh cut to nothing is left out).
void keep_cut(CuttingState& c, std::uint32_t item_id, Mesh mesh) {
  if (auto* parts = std::get_if<ProductOutput::Parts>(&c.output.value)) {
    if (c.cursor < parts->meshes.size()) parts->meshes[c.cursor] = std::move(mesh);
  } else if (!mesh.positions.empty()) {
    SubMesh out;
    out.mesh = std::move(mesh);
    out.item_id = item_id;
    c.kept.push_back(std::move(out));
  }
  ++c.cursor;
}

// The next part's cut request, or, after the last part, one outcome per opening published with the
// host's closure and the host done. Without cutters the parts are left as walked.
void advance(VoidState& s, GeometryRouter& router) {
  CuttingState& c = *s.cutting;
  if (!c.analysis.context.cutters.empty()) {
    if (take_part(c)) {
      c.slot = CuttingState::Request::Cut;
      return;
    }
    if (auto* subs = std::get_if<ProductOutput::SubMeshes>(&c.output.value)) subs->sub_meshes = std::move(c.kept);
  }
  std::map<std::uint32_t, OpeningOutcome> outcomes = std::move(c.analysis.outcomes);
  for (std::uint32_t id : c.analysis.subtracted) {
    const auto it = c.ladder.find(id);
    combine(outcomes, it != c.ladder.end() ? it->second : OpeningOutcome{id, OpeningOutcomeKind::MissesHost, "", ""});
  }
  std::vector<OpeningOutcome> list;
  list.reserve(outcomes.size());
  for (auto& [id, o] : outcomes) list.push_back(std::move(o));
  router.record_opening_outcomes(s.host_id, list);
  if (c.open_after) router.record_host_closed_after_cut(s.host_id, false);
  end_with(s, std::move(c.output));
}

// One step's answer is back: folded into the analysis, which ends the host on an error or a stop,
// and hands the parts to the ladder once its last step is done.
void analysis_step(VoidState& s, VoidOpenings& answer, GeometryRouter& router) {
  if (!answer.answer) {
    if (!s.analysis->out || answer.step != s.analysis->step || answer.index != s.analysis->index) return;
    end_with(s, std::unexpected(std::move(answer.answer.error())));
    return;
  }
  if (!fold_step(*s.analysis, s.product, s.host_id, answer, router)) return;
  if (auto stop = resource::check_current()) {
    end_with(s, std::unexpected(Error(std::move(*stop))));
    return;
  }
  if (s.analysis->step != HostOpenings::Step::Done) return;
  Result<ProductOutput> walked = std::move(*s.walked);
  Analysis analysis = std::move(s.analysis->analysis);
  s.walked.reset();
  s.analysis.reset();
  if (!has_mesh(*walked)) settle_meshless_host(analysis, s.product);
  s.cutting.reset(new CuttingState{});
  s.cutting->analysis = std::move(analysis);
  s.cutting->output = std::move(*walked);
  advance(s, router);
}

// One part down the ladder, inside one telemetry transaction; the outcomes the rungs recorded are
// taken out of the effects and travel beside them.
detail::VoidOutcome cut_part(Mesh part, const VoidContext& context, std::uint32_t host_id, GeometryRouter& router) {
  detail::VoidOutcome out;
  // An empty part (an item that gave nothing) has nothing to cut: it neither cuts nor refuses the
  // openings its sibling parts carry.
  if (part.indices.empty()) {
    out.outcome = NumericalOutcome{Result<Mesh>(std::move(part)), openings::EffectSet{}, {}};
    return out;
  }
  out.closed_before = exact_topology::strict_closed_mesh(part);
  const std::size_t indices_before = part.indices.size();
  Execution execution(router.quality());
  auto [mesh, events] = telemetry_transaction::capture([&] {
    Mesh cut = execution.apply_void_context(std::move(part), context, host_id);
    if (indices_before > 2 && cut.indices.size() <= 2) execution.record_void_consumed_host(host_id);
    return cut;
  });
  openings::EffectSet effects = execution.take_effects();
  take_outcomes(effects, out.part_outcomes);
  out.outcome = NumericalOutcome{Result<Mesh>(std::move(mesh)), std::move(effects), std::move(events)};
  return out;
}

// A published cut part cleaned for keeping: thin triangles dropped unless it is strictly closed.
Mesh clean_part(Mesh cut) {
  if (cut.needs_degenerate_cleanup() && !exact_topology::strict_closed_mesh(cut))
    cut.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
  return cut;
}

// The part's bounds in model coordinates relative to the offset the frame recorded: what the
// diagnostics report, while the ladder sees only the frame's own coordinates.
std::array<float, 6> model_bounds(const Mesh& part, const router::CutFrame::Framed& frame) {
  const std::array<double, 6> b = router::cut_frame::bounds_in(part, frame.frame_to_world);
  std::array<float, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<float>(b[i] - frame.world_offset[i % 3]);
  return out;
}

// The bounds the host's record holds from the last cut effect (none without record or bounds).
std::optional<std::array<float, 6>> recorded_bounds(const GeometryRouter& router, std::uint32_t host) {
  const auto& records = router.state().host_opening_diagnostics;
  const auto it = records.find(host);
  if (it == records.end()) return std::nullopt;
  return it->second.bbox;
}

// Brings the parts of a finished host from the cut frame into model coordinates, once.
void place(VoidState& s, GeometryRouter& router) {
  if (!s.done || !s.result || !*s.result || !s.cut_frame.framed()) return;
  router::CutFrame frame = s.cut_frame;
  s.cut_frame.set_none();
  auto carry = [&](Mesh& mesh) {
    (void)mesh_weld::weld(mesh);
    mesh.placed = true;
    const bool had_block = mesh.world_transform.has_value();
    router.bake_root_frame_cut(mesh, frame);
    if (!had_block) {
      mesh.world_transform.reset();
      mesh.local_bounds.reset();
    }
  };
  ProductOutput& output = **s.result;
  if (auto* parts = std::get_if<ProductOutput::Parts>(&output.value)) {
    for (Mesh& mesh : parts->meshes) carry(mesh);
  } else {
    for (SubMesh& sub : std::get<ProductOutput::SubMeshes>(output.value).sub_meshes) carry(sub.mesh);
  }
}

// A kept part: a part that entered strictly closed and left open keeps its shape, and the openings
// it clipped without reveals become refusals.
void part_kept(VoidState& s, Mesh cut, GeometryRouter& router) {
  CuttingState& c = *s.cutting;
  const bool open = c.closed_before && !cut.indices.empty() && !exact_topology::strict_closed_mesh(cut);
  if (open) c.open_after = true;
  for (auto& [id, o] : c.part_outcomes) {
    if (open && o.kind == OpeningOutcomeKind::Cut && o.rung == "box_clip") {
      o.kind = OpeningOutcomeKind::Refused;
      o.reason = "open result";
    }
    combine(c.ladder, o);
  }
  c.part_outcomes.clear();
  keep_cut(c, c.item_id, std::move(cut));
  advance(s, router);
}

}  // namespace

VoidControl::VoidControl(ProductControl host, std::vector<std::uint32_t> openings) : state_(new detail::VoidState{}) {
  state_->host_id = host.product().id;
  state_->product = host.product();
  state_->host.emplace(std::move(host));
  state_->openings = std::move(openings);
}

VoidControl VoidControl::hosts_complete(core::DecodedEntity product, std::vector<std::uint32_t> openings,
                                        Result<ProductOutput> host) {
  VoidControl control;
  control.state_.reset(new detail::VoidState{});
  control.state_->host_id = product.id;
  control.state_->product = std::move(product);
  control.state_->openings = std::move(openings);
  host_walked(*control.state_, std::move(host));
  return control;
}

VoidControl::VoidControl(VoidControl&&) noexcept = default;
VoidControl& VoidControl::operator=(VoidControl&&) noexcept = default;
VoidControl::~VoidControl() = default;

// The walk's own requests while it runs; then the openings' analysis (kind 0) and two requests per
// part (kind 2): its cut and its keeping.
StageAnswer VoidControl::stage() const {
  const detail::VoidState& s = *state_;
  if (s.done) return stage_finished();
  if (s.cutting) return s.cutting->slot != CuttingState::Request::None ? stage_kind(2) : stage_error(ProgramError::Outstanding);
  if (s.walked) return s.analysis && !s.analysis->out ? stage_kind(0) : stage_error(ProgramError::Outstanding);
  if (!s.host) return stage_error(ProgramError::Outstanding);
  return s.host->stage();
}

namespace {

// The frame is decided at the first request: only a host still to be walked, with openings, may be
// meshed and cut in its site's frame.
void choose_frame(VoidState& s, GeometryRouter& router, core::EntityDecoder& decoder) {
  s.cut_frame.choose(s.product, s.host.has_value() && !s.openings.empty(), router, decoder);
}

std::expected<VoidReply, ProgramError> execute_in_frame(VoidState& s, GeometryRouter& router,
                                                        core::EntityDecoder& decoder) {
  if (s.done) return std::unexpected(ProgramError::StaleRequest);
  if (s.cutting) {
    CuttingState& c = *s.cutting;
    const CuttingState::Request request = std::exchange(c.slot, CuttingState::Request::None);
    if (request == CuttingState::Request::None) return std::unexpected(ProgramError::StaleRequest);
    c.awaiting = request;
    Mesh part = std::exchange(c.mesh, Mesh{});
    if (request == CuttingState::Request::Cut) {
      const auto* frame = s.cut_frame.framed();
      s.pending_bounds = frame ? std::optional(model_bounds(part, *frame)) : std::nullopt;
      Opaque<detail::VoidOutcome> outcome(
          new detail::VoidOutcome(cut_part(std::move(part), c.analysis.context, s.host_id, router)));
      return VoidReply{VoidReply::Outcome{std::move(outcome)}};
    }
    return VoidReply{VoidReply::Kept{clean_part(std::move(part))}};
  }
  if (s.walked) {
    if (!s.analysis || s.analysis->out) return std::unexpected(ProgramError::StaleRequest);
    s.analysis->out = true;
    Opaque<detail::VoidOpenings> step(new VoidOpenings(execute_step(*s.analysis, s, router, decoder)));
    return VoidReply{VoidReply::Opening{std::move(step)}};
  }
  if (!s.host) return std::unexpected(ProgramError::StaleRequest);
  auto reply = s.host->execute(router, decoder);
  if (!reply) return std::unexpected(reply.error());
  return VoidReply{std::move(*reply)};
}

// The ladder records the host's bounds in the coordinates it cut in; with a cut frame those are the
// frame's, so a record the cut just wrote is given the part's model bounds instead.
void fix_bounds(const VoidState& s, const std::optional<std::array<float, 6>>& before, const std::array<float, 6>& part,
                GeometryRouter& router) {
  const auto after = recorded_bounds(router, s.host_id);
  if (after && (!before || *before != *after)) router.state().host_opening_diagnostics[s.host_id].bbox = part;
}

void accept_in_frame(VoidState& s, VoidReply reply, GeometryRouter& router) {
  const std::optional<std::array<float, 6>> pending = std::exchange(s.pending_bounds, std::nullopt);
  if (s.done) return;
  if (s.cutting) {
    CuttingState& c = *s.cutting;
    if (auto* outcome = std::get_if<VoidReply::Outcome>(&reply.value)) {
      if (c.awaiting != CuttingState::Request::Cut || !outcome->outcome) return;
      c.awaiting = CuttingState::Request::None;
      const auto before = pending ? recorded_bounds(router, s.host_id) : std::nullopt;
      auto published = std::move(outcome->outcome->outcome).publish(router);
      if (!published) {
        end_with(s, std::unexpected(std::move(published.error())));
        return;
      }
      if (pending) fix_bounds(s, before, *pending, router);
      c.part_outcomes = std::move(outcome->outcome->part_outcomes);
      c.closed_before = outcome->outcome->closed_before;
      c.mesh = std::move(*published);
      c.slot = CuttingState::Request::Keep;
    } else if (auto* kept = std::get_if<VoidReply::Kept>(&reply.value)) {
      if (c.awaiting != CuttingState::Request::Keep) return;
      c.awaiting = CuttingState::Request::None;
      part_kept(s, std::move(kept->mesh), router);
    }
    return;
  }
  if (s.walked) {
    auto* opening = std::get_if<VoidReply::Opening>(&reply.value);
    if (opening == nullptr || !s.analysis || !opening->analysis) return;
    analysis_step(s, *opening->analysis, router);
    return;
  }
  if (!s.host) return;
  auto* product = std::get_if<ProductReply>(&reply.value);
  if (product == nullptr) return;
  s.host->accept(std::move(*product), router);
  if (!s.host->finished()) return;
  auto output = s.host->take_result();
  if (!output) return;
  host_walked(s, std::move(*output));
}

}  // namespace

std::expected<VoidReply, ProgramError> VoidControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  choose_frame(s, router, decoder);
  std::optional<router::CutFrameScope> scope;
  if (const auto* frame = s.cut_frame.framed()) scope.emplace(router, *frame);
  return execute_in_frame(s, router, decoder);
}

// A reply that does not answer the request last executed is dropped and the control stays as it was.
void VoidControl::accept(VoidReply reply, GeometryRouter& router) {
  detail::VoidState& s = *state_;
  {
    std::optional<router::CutFrameScope> scope;
    if (const auto* frame = s.cut_frame.framed()) scope.emplace(router, *frame);
    accept_in_frame(s, std::move(reply), router);
  }
  place(s, router);
}

// The walk by its own control, then every request of the control's own phases executed and
// accepted in place: the same steps, in the same order, as a driver going request by request.
RunAnswer VoidControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  if (s.done) return {};
  while (s.host) {
    choose_frame(s, router, decoder);
    std::optional<router::CutFrameScope> scope;
    if (const auto* frame = s.cut_frame.framed()) scope.emplace(router, *frame);
    if (auto ran = s.host->run(router, decoder); !ran) return ran;
    auto output = s.host->finished() ? s.host->take_result() : std::nullopt;
    if (!output) return std::unexpected(ProgramError::Outstanding);
    host_walked(s, std::move(*output));  // a host that outgrew its frame is walked again without it
  }
  while (!s.done) {
    const StageAnswer stage = this->stage();
    if (!stage) return std::unexpected(stage.error());
    auto reply = execute(router, decoder);
    if (!reply) return std::unexpected(reply.error());
    accept(std::move(*reply), router);
  }
  place(s, router);
  return {};
}

bool VoidControl::finished() const noexcept { return state_->done; }

std::optional<Result<ProductOutput>> VoidControl::take_result() { return std::exchange(state_->result, {}); }

}  // namespace korvo::geometry::program
