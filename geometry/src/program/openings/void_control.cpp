// The void control: a host product and its openings. The host is walked by its product control;
// then its openings are meshed and classified into cutters, and every part of the host goes down
// the cut ladder. What the ladder recorded is published to the router's diagnostics, with one
// outcome per opening.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/opening/probe.hpp"
#include "program/openings/execution.hpp"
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

struct VoidState {
  std::optional<ProductControl> host;  // while it walks
  std::optional<Result<ProductOutput>> walked;  // the walk's result, waiting for its openings' analysis
  bool analysis_requested = false;              // the analysis request is out and not yet executed
  std::unique_ptr<CuttingState, CuttingDelete> cutting;  // the parts going down the ladder one by one
  core::DecodedEntity product;
  std::vector<std::uint32_t> openings;
  std::uint32_t host_id = 0;
  bool done = false;
  std::optional<Result<ProductOutput>> result;
};

}  // namespace detail

namespace {

// Outcome precedence when several parts of one host saw the same opening: a refusal anywhere
// wins, then a cut, then a miss.
int rank(OpeningOutcomeKind k) {
  switch (k) {
    case OpeningOutcomeKind::Refused: return 4;
    case OpeningOutcomeKind::Unmeshable: return 3;
    case OpeningOutcomeKind::Cut: return 2;
    case OpeningOutcomeKind::NotSubtracted: return 1;
    case OpeningOutcomeKind::MissesHost: return 0;
  }
  return 0;
}

void combine(std::map<std::uint32_t, OpeningOutcome>& all, OpeningOutcome o) {
  auto [it, fresh] = all.try_emplace(o.opening, o);
  if (!fresh && rank(o.kind) > rank(it->second.kind)) it->second = std::move(o);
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
CutterKind classify(Mesh part, std::uint32_t opening) {
  namespace of = router::voids::geom::opening_frame;
  OpeningBounds box = mesh_box(part);
  const auto frame = of::infer_opening_frame(part, std::nullopt);
  const bool is_box = of::is_rectangular_box_mesh(part);
  if (frame) box.depth = frame->depth;
  if (is_box && (!frame || frame->is_axis_aligned())) return CutterKind::axis_box(box, {opening});
  if (is_box) return CutterKind::framed_box(*frame, std::move(part), {opening});
  return CutterKind::mesh_cutter(box, std::move(part), {opening});
}

struct Analysis {
  VoidContext context;
  std::map<std::uint32_t, OpeningOutcome> outcomes;  // settled before the ladder
  std::vector<std::uint32_t> subtracted;              // the ids the ladder is to account for
};

// The planar stage: when the host is one extruded solid, each opening made of extrusions that run
// straight through it becomes footprints in the host's profile plane; the other openings stay for
// the rest of the ladder in the cut's remaining context.
Result<std::optional<openings::Bool2dCut>> planar_stage(const detail::VoidState& s,
                                                        const std::vector<std::uint32_t>& ids,
                                                        const std::vector<CutterKind>& cutters, GeometryRouter& router,
                                                        core::EntityDecoder& decoder) {
  namespace path = router::voids::bool2d_path;
  namespace probe = router::voids::probe;
  auto described = probe::host_extruded_solid(router, s.product, decoder);
  if (!described) return std::nullopt;
  auto host = path::PlanarHost::prepare(std::move(*described));
  if (!host) return std::nullopt;
  const double margin = std::fabs(host->description.depth) * 1e-6 + 1e-9;
  std::vector<std::vector<Point2>> accepted;
  std::vector<std::uint32_t> taken, residual;
  for (std::uint32_t id : ids) {
    if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
    auto entity = decoder.decode_by_id(id);
    std::optional<std::vector<probe::ExtrudedSolidInfo>> solids;
    if (entity && entity->ifc_type == core::IfcType::IfcOpeningElement)
      solids = probe::opening_extruded_solids(router, *entity, decoder);
    std::vector<std::vector<Point2>> mine;
    bool whole = solids.has_value() && !solids->empty();
    if (whole) {
      for (const probe::ExtrudedSolidInfo& solid : *solids) {
        auto footprint = path::footprint::opening_solid_footprint(solid, host->inverse, host->direction, host->lower,
                                                                  host->upper, margin);
        if (!footprint || !path::footprint::footprint_interior(*footprint, host->description.profile)) {
          whole = false;
          break;
        }
        mine.push_back(std::move(*footprint));
      }
    }
    if (!whole) {
      residual.push_back(id);
      continue;
    }
    taken.push_back(id);
    for (auto& f : mine) accepted.push_back(std::move(f));
  }
  if (accepted.empty()) return std::nullopt;
  openings::Bool2dCut cut;
  cut.profile = std::move(host->description.profile);
  cut.footprints = std::move(accepted);
  cut.depth = host->description.depth;
  cut.direction_sign = host->description.direction_sign;
  cut.transform = path::scale_placement(host->description.transform, router.unit_scale(), router.world_frame().offset).m;
  cut.openings = std::move(taken);
  if (!residual.empty()) {
    auto rest = std::make_unique<VoidContext>();
    for (const CutterKind& c : cutters)
      for (std::uint32_t id : c.openings)
        if (std::binary_search(residual.begin(), residual.end(), id)) {
          rest->cutters.push_back(c);
          break;
        }
    rest->merged = rest->cutters;
    cut.rest = std::move(rest);
  }
  return std::optional<openings::Bool2dCut>(std::move(cut));
}

Result<Analysis> analyse_openings(const detail::VoidState& s, GeometryRouter& router, core::EntityDecoder& decoder) {
  Analysis a;
  std::vector<std::uint32_t> ids = s.openings;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::uint64_t records = 0;
  namespace rect_probe = router::voids::probe::rectangular;
  // The parametric rectangles of host and openings, kept only while every opening has them.
  std::optional<openings::RectParam> host_rect;
  if (router::voids::switches::param_enabled() && !ids.empty()) {
    auto product = s.product;
    host_rect = rect_probe::parametric_rect_probe(router, product, decoder);
  }
  std::optional<std::vector<openings::RectParam>> rect_openings;
  if (host_rect) rect_openings.emplace();
  for (std::uint32_t id : ids) {
    if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
    if (!GeometryRouter::opening_requires_subtraction(id, decoder)) {
      combine(a.outcomes, {id, OpeningOutcomeKind::NotSubtracted, "", ""});
      continue;
    }
    auto entity = decoder.decode_by_id(id);
    if (!entity) {
      router.record_unmeshable_opening(id, core::IfcType::IfcFeatureElementSubtraction);
      combine(a.outcomes, {id, OpeningOutcomeKind::Unmeshable, "", "not decodable"});
      continue;
    }
    auto parts = opening_parts(*entity, router, decoder);
    if (!parts && parts.error().is_stop()) return std::unexpected(std::move(parts.error()));
    if (!parts || parts->empty()) {
      router.record_unmeshable_opening(id, entity->ifc_type);
      combine(a.outcomes, {id, OpeningOutcomeKind::Unmeshable, "", "no mesh"});
      continue;
    }
    if (rect_openings) {
      // The rectangle stage: the opening's boxes must share the host's frame and fill its meshes.
      auto boxes = entity->ifc_type == core::IfcType::IfcOpeningElement
                       ? rect_probe::parametric_rect_probe_all(router, *entity, decoder)
                       : std::nullopt;
      if (boxes && !boxes->empty()) boxes = rect_probe::share_frame(host_rect->axes, std::move(*boxes));
      if (boxes && !boxes->empty()) {
        // The boxes must hold the volume of the opening's own item meshes, placed one by one.
        opening::OpeningProgram probe(true);
        auto probed = opening::drive(probe, *entity, router, decoder);
        if (!probed && probed.error().is_stop()) return std::unexpected(std::move(probed.error()));
        if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
        auto* meshes = probed ? std::get_if<opening::ProbeOutput::Meshes>(&probed->value) : nullptr;
        boxes = meshes ? rect_probe::reconcile(std::move(*boxes), meshes->meshes) : std::nullopt;
      }
      if (boxes && !boxes->empty()) {
        for (openings::RectParam& b : *boxes) b.opening = id;
        rect_openings->insert(rect_openings->end(), boxes->begin(), boxes->end());
      } else {
        rect_openings.reset();
      }
    }
    for (Mesh& part : *parts) {
      CutterKind cutter = classify(std::move(part), id);
      router.count_opening_class(static_cast<std::size_t>(cutter.kind()));
      ++records;
      a.context.cutters.push_back(std::move(cutter));
    }
    a.subtracted.push_back(id);
  }
  if (records != 0) router.record_host_opening_diagnostic(s.host_id, fmt::format("{}", s.product.ifc_type), records);
  a.context.merged = router::voids::synthesis::merge_rectangular_openings(a.context.cutters);
  if (host_rect && rect_openings && !rect_openings->empty())
    a.context.rect.emplace(std::move(*rect_openings), *host_rect);
  if (router::voids::bool2d_path::enabled() && !a.subtracted.empty()) {
    auto cut = planar_stage(s, a.subtracted, a.context.cutters, router, decoder);
    if (!cut) return std::unexpected(std::move(cut.error()));
    a.context.bool2d = std::move(*cut);
  }
  return a;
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

struct VoidOpenings {
  Result<Analysis> analysis;
};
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
  s.analysis_requested = false;
  s.cutting.reset();
  s.done = true;
  s.result = std::move(result);
}

// The walk has ended: without openings (or with an error) the host is done; otherwise its openings
// are analysed next.
void host_walked(VoidState& s, Result<ProductOutput> output) {
  s.host.reset();
  if (!output || s.openings.empty()) {
    end_with(s, std::move(output));
    return;
  }
  s.walked = std::move(output);
  s.analysis_requested = true;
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

// The analysis has come back: an error ends the host; otherwise its parts go down the ladder.
void analysis_ready(VoidState& s, Result<Analysis> analysis, GeometryRouter& router) {
  Result<ProductOutput> walked = std::move(*s.walked);
  s.walked.reset();
  if (!analysis) {
    end_with(s, std::unexpected(std::move(analysis.error())));
    return;
  }
  s.cutting.reset(new CuttingState{});
  s.cutting->analysis = std::move(*analysis);
  s.cutting->output = std::move(*walked);
  advance(s, router);
}

// One part down the ladder, inside one telemetry transaction; the outcomes the rungs recorded are
// taken out of the effects and travel beside them.
detail::VoidOutcome cut_part(Mesh part, const VoidContext& context, std::uint32_t host_id, GeometryRouter& router) {
  detail::VoidOutcome out;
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
  if (s.walked) return s.analysis_requested ? stage_kind(0) : stage_error(ProgramError::Outstanding);
  if (!s.host) return stage_error(ProgramError::Outstanding);
  return s.host->stage();
}

std::expected<VoidReply, ProgramError> VoidControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  if (s.done) return std::unexpected(ProgramError::StaleRequest);
  if (s.cutting) {
    CuttingState& c = *s.cutting;
    const CuttingState::Request request = std::exchange(c.slot, CuttingState::Request::None);
    if (request == CuttingState::Request::None) return std::unexpected(ProgramError::StaleRequest);
    c.awaiting = request;
    Mesh part = std::exchange(c.mesh, Mesh{});
    if (request == CuttingState::Request::Cut) {
      Opaque<detail::VoidOutcome> outcome(
          new detail::VoidOutcome(cut_part(std::move(part), c.analysis.context, s.host_id, router)));
      return VoidReply{VoidReply::Outcome{std::move(outcome)}};
    }
    return VoidReply{VoidReply::Kept{clean_part(std::move(part))}};
  }
  if (s.walked) {
    if (!s.analysis_requested) return std::unexpected(ProgramError::StaleRequest);
    s.analysis_requested = false;
    Opaque<detail::VoidOpenings> openings(new detail::VoidOpenings{analyse_openings(s, router, decoder)});
    return VoidReply{VoidReply::Opening{std::move(openings)}};
  }
  if (!s.host) return std::unexpected(ProgramError::StaleRequest);
  auto reply = s.host->execute(router, decoder);
  if (!reply) return std::unexpected(reply.error());
  return VoidReply{std::move(*reply)};
}

// A reply that does not answer the request last executed is dropped and the control stays as it was.
void VoidControl::accept(VoidReply reply, GeometryRouter& router) {
  detail::VoidState& s = *state_;
  if (s.done) return;
  if (s.cutting) {
    CuttingState& c = *s.cutting;
    if (auto* outcome = std::get_if<VoidReply::Outcome>(&reply.value)) {
      if (c.awaiting != CuttingState::Request::Cut || !outcome->outcome) return;
      c.awaiting = CuttingState::Request::None;
      auto published = std::move(outcome->outcome->outcome).publish(router);
      if (!published) {
        end_with(s, std::unexpected(std::move(published.error())));
        return;
      }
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
    if (opening == nullptr || s.analysis_requested || !opening->analysis) return;
    analysis_ready(s, std::move(opening->analysis->analysis), router);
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

// The walk by its own control, then every request of the control's own phases executed and
// accepted in place: the same steps, in the same order, as a driver going request by request.
RunAnswer VoidControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  if (s.done) return {};
  if (s.host) {
    if (auto ran = s.host->run(router, decoder); !ran) return ran;
    auto output = s.host->finished() ? s.host->take_result() : std::nullopt;
    if (!output) return std::unexpected(ProgramError::Outstanding);
    host_walked(s, std::move(*output));
  }
  while (!s.done) {
    const StageAnswer stage = this->stage();
    if (!stage) return std::unexpected(stage.error());
    auto reply = execute(router, decoder);
    if (!reply) return std::unexpected(reply.error());
    accept(std::move(*reply), router);
  }
  return {};
}

bool VoidControl::finished() const noexcept { return state_->done; }

std::optional<Result<ProductOutput>> VoidControl::take_result() { return std::exchange(state_->result, {}); }

}  // namespace korvo::geometry::program
