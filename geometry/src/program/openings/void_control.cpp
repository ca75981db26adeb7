// The void control: a host product and its openings. The host is walked by its product control;
// then its openings are meshed and classified into cutters, and every part of the host goes down
// the cut ladder. What the ladder recorded is published to the router's diagnostics, with one
// outcome per opening.
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/geom/opening_frame.hpp"

namespace korvo::geometry::program {

using openings::Execution;
using openings::NumericalOutcome;
using openings::VoidContext;
using router::diagnostics::OpeningOutcome;
using router::diagnostics::OpeningOutcomeKind;
using router::voids::CutterKind;
using router::voids::OpeningBounds;

namespace detail {

struct VoidState {
  std::optional<ProductControl> host;  // while it walks
  std::optional<Result<ProductOutput>> walked;  // the walk's result, waiting to be cut
  core::DecodedEntity product;
  std::vector<std::uint32_t> openings;
  std::uint32_t host_id = 0;
  bool done = false;
  std::optional<Result<ProductOutput>> result;
};
void opaque_delete(VoidState* p) noexcept { delete p; }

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

Result<Analysis> analyse_openings(const detail::VoidState& s, GeometryRouter& router, core::EntityDecoder& decoder) {
  Analysis a;
  std::vector<std::uint32_t> ids = s.openings;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::uint64_t records = 0;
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
    for (Mesh& part : *parts) {
      CutterKind cutter = classify(std::move(part), id);
      router.count_opening_class(static_cast<std::size_t>(cutter.kind()));
      ++records;
      a.context.cutters.push_back(std::move(cutter));
    }
    a.subtracted.push_back(id);
  }
  if (records != 0) router.record_host_opening_diagnostic(s.host_id, fmt::format("{}", s.product.ifc_type), records);
  a.context.merged = a.context.cutters;
  return a;
}

// Outcome effects of one part's cut, taken out of the effect set and folded into `all`.
void take_outcomes(openings::EffectSet& effects, std::map<std::uint32_t, OpeningOutcome>& part) {
  openings::EffectSet kept;
  const std::size_t n = effects.size();
  openings::EffectSet all = effects.split_off(0);
  (void)n;
  for (const openings::Effect& e : all.effects()) {
    if (const auto* o = std::get_if<openings::Outcomes>(&e.payload)) {
      for (const OpeningOutcome& x : o->list) combine(part, x);
    } else {
      kept.push(e);
    }
  }
  effects = std::move(kept);
}

// Cuts one part; the part's outcomes are folded into `outcomes`. A part that entered strictly
// closed and left open keeps its shape; its clipped openings become refusals.
Result<Mesh> cut_part(Mesh part, const VoidContext& context, std::uint32_t host_id, GeometryRouter& router,
                      std::map<std::uint32_t, OpeningOutcome>& outcomes, bool& open_after) {
  const bool closed_before = exact_topology::strict_closed_mesh(part);
  const std::size_t indices_before = part.indices.size();
  Execution execution(router.quality());
  auto [mesh, events] = telemetry_transaction::capture([&] {
    Mesh cut = execution.apply_void_context(std::move(part), context, host_id);
    if (indices_before > 2 && cut.indices.size() <= 2) execution.record_void_consumed_host(host_id);
    return cut;
  });
  std::map<std::uint32_t, OpeningOutcome> part_outcomes;
  openings::EffectSet effects = execution.take_effects();
  take_outcomes(effects, part_outcomes);
  NumericalOutcome outcome{Result<Mesh>(std::move(mesh)), std::move(effects), std::move(events)};
  auto published = std::move(outcome).publish(router);
  if (!published) return published;
  Mesh& cut = *published;
  if (cut.needs_degenerate_cleanup() && !exact_topology::strict_closed_mesh(cut))
    cut.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
  const bool open = closed_before && !cut.indices.empty() && !exact_topology::strict_closed_mesh(cut);
  if (open) open_after = true;
  for (auto& [id, o] : part_outcomes) {
    if (open && o.kind == OpeningOutcomeKind::Cut && o.rung == "box_clip") {
      o.kind = OpeningOutcomeKind::Refused;
      o.reason = "open result";
    }
    combine(outcomes, o);
  }
  return std::move(cut);
}

Result<ProductOutput> cut_host(detail::VoidState& s, ProductOutput output, GeometryRouter& router,
                               core::EntityDecoder& decoder) {
  auto analysis = analyse_openings(s, router, decoder);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  std::map<std::uint32_t, OpeningOutcome> outcomes = std::move(analysis->outcomes);
  std::map<std::uint32_t, OpeningOutcome> ladder;
  bool open_after = false;
  const VoidContext& context = analysis->context;
  if (!context.cutters.empty()) {
    if (auto* parts = std::get_if<ProductOutput::Parts>(&output.value)) {
      for (Mesh& mesh : parts->meshes) {
        auto cut = cut_part(std::move(mesh), context, s.host_id, router, ladder, open_after);
        if (!cut) return std::unexpected(std::move(cut.error()));
        mesh = std::move(*cut);
      }
    } else {
      auto& subs = std::get<ProductOutput::SubMeshes>(output.value).sub_meshes;
      std::vector<SubMesh> kept;
      for (SubMesh& sub : subs) {
        auto cut = cut_part(std::move(sub.mesh), context, s.host_id, router, ladder, open_after);
        if (!cut) return std::unexpected(std::move(cut.error()));
        if (cut->positions.empty()) continue;
        SubMesh out;
        out.mesh = std::move(*cut);
        out.item_id = sub.item_id;
        kept.push_back(std::move(out));
      }
      subs = std::move(kept);
    }
  }
  for (std::uint32_t id : analysis->subtracted) {
    const auto it = ladder.find(id);
    combine(outcomes, it != ladder.end() ? it->second : OpeningOutcome{id, OpeningOutcomeKind::MissesHost, "", ""});
  }
  std::vector<OpeningOutcome> list;
  list.reserve(outcomes.size());
  for (auto& [id, o] : outcomes) list.push_back(std::move(o));
  router.record_opening_outcomes(s.host_id, list);
  if (open_after) router.record_host_closed_after_cut(s.host_id, false);
  return output;
}

void finish(detail::VoidState& s, Result<ProductOutput> output, GeometryRouter& router, core::EntityDecoder& decoder) {
  s.host.reset();
  if (output && !s.openings.empty()) output = cut_host(s, std::move(*output), router, decoder);
  s.done = true;
  s.result = std::move(output);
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
  if (control.state_->openings.empty() || !host) {
    control.state_->done = true;
    control.state_->result = std::move(host);
  } else {
    control.state_->walked = std::move(host);
  }
  return control;
}

VoidControl::VoidControl(VoidControl&&) noexcept = default;
VoidControl& VoidControl::operator=(VoidControl&&) noexcept = default;
VoidControl::~VoidControl() = default;

// The walk's own requests while it runs; then one request that cuts the host.
StageAnswer VoidControl::stage() const {
  if (state_->done) return stage_finished();
  if (state_->walked) return stage_kind(2);
  if (!state_->host) return stage_error(ProgramError::Outstanding);
  return state_->host->stage();
}

std::expected<VoidReply, ProgramError> VoidControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  if (s.done) return std::unexpected(ProgramError::StaleRequest);
  if (s.walked) {
    Result<ProductOutput> walked = std::move(*s.walked);
    s.walked.reset();
    if (walked && !s.openings.empty()) walked = cut_host(s, std::move(*walked), router, decoder);
    VoidReply reply;
    reply.cut = std::move(walked);
    return reply;
  }
  if (!s.host) return std::unexpected(ProgramError::StaleRequest);
  auto reply = s.host->execute(router, decoder);
  if (!reply) return std::unexpected(reply.error());
  return VoidReply{std::move(*reply), std::nullopt};
}

void VoidControl::accept(VoidReply reply, GeometryRouter& router) {
  detail::VoidState& s = *state_;
  if (s.done) return;
  if (reply.cut) {
    if (s.host || s.walked) return;  // not the reply to the cut request
    s.done = true;
    s.result = std::move(*reply.cut);
    return;
  }
  if (!s.host) return;
  s.host->accept(std::move(reply.product), router);
  if (!s.host->finished()) return;
  auto output = s.host->take_result();
  if (!output) return;
  s.host.reset();
  if (!*output || s.openings.empty()) {
    s.done = true;
    s.result = std::move(*output);
    return;
  }
  s.walked = std::move(*output);
}

RunAnswer VoidControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  if (s.done) return {};
  if (s.walked) {
    Result<ProductOutput> walked = std::move(*s.walked);
    s.walked.reset();
    finish(s, std::move(walked), router, decoder);
    return {};
  }
  if (!s.host) return std::unexpected(ProgramError::Outstanding);
  if (auto ran = s.host->run(router, decoder); !ran) return ran;
  auto output = s.host->finished() ? s.host->take_result() : std::nullopt;
  if (!output) return std::unexpected(ProgramError::Outstanding);
  finish(s, std::move(*output), router, decoder);
  return {};
}

bool VoidControl::finished() const noexcept { return state_->done; }

std::optional<Result<ProductOutput>> VoidControl::take_result() { return std::exchange(state_->result, {}); }

}  // namespace korvo::geometry::program
