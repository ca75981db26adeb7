// The material-layer control: decides whether an element can be shown as one solid per material
// layer, meshes it once as a whole (its openings cut), cuts the mesh at the layer interfaces and
// hands back one sub-mesh per layer, or declines. Every decision is recorded as an outcome label.
#include <fmt/format.h>

#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/frame_parts.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/router_link.hpp"
#include "router/layers/layers.hpp"

namespace korvo::geometry::program {

using core::DecodedEntity;

namespace detail {

namespace layer_phase {
// The phases run Admit, Host, HostReady, PlanesReady, SliceReady, Cleanup, Done. A skip or an
// error jumps straight to Done. A phase holds just the data its own step consumes.
struct Admit {};
struct Host {
  // Meshes the whole element; the layers wait beside it because they are needed once the mesh
  // exists.
  VoidControl host;
  AdmittedLayers layers;
};
struct HostReady {
  AdmittedLayers layers;
  Mesh mesh;
};
struct PlanesReady {
  ReadyLayerPlanes ready;
};
struct SliceReady {
  ReadyLayerSlice ready;
};
struct Cleanup {
  SubMeshCollection sub_meshes;
};
struct Done {
  std::optional<LayerOutcome> outcome;  // empty once taken
};
// Stands in while a transition has moved the phase out; if it is met from outside, stage and run
// answer Outstanding.
struct Busy {};
using Phase = std::variant<Admit, Host, HostReady, PlanesReady, SliceReady, Cleanup, Done, Busy>;
}  // namespace layer_phase

struct LayerState {
  DecodedEntity element;
  // No value and an empty list both mean that there are no openings to cut.
  std::optional<std::vector<std::uint32_t>> openings;
  layer_phase::Phase phase;
  bool executed = false;  // a step whose data went out in its reply awaits its accept
};
void opaque_delete(LayerState* p) noexcept { delete p; }

}  // namespace detail

namespace {

using namespace detail::layer_phase;
using detail::LayerState;

// Turns a skip code into the label kept in the outcome record. The switch has no default, so the
// return after it catches a value outside the enumerators.
std::string_view skip_label(LayerSkip skip) {
  switch (skip) {
    case LayerSkip::FewerThanTwoLayers: return "skip:fewer-than-2-layers";
    case LayerSkip::NotSingleUnrotatedItem: return "skip:not-single-unrotated-item";
    case LayerSkip::ThinLayersCollapsed: return "skip:thin-layers-collapsed-to-1";
    case LayerSkip::EmptyBaseMesh: return "skip:empty-base-mesh";
    case LayerSkip::PlacementUnresolved: return "skip:placement-unresolved";
    case LayerSkip::NoInterfacePlanes: return "skip:no-interface-planes";
  }
  return "skip:unknown";
}

// Transition logic over borrowed state: execute computes a reply for the current phase, accept and
// host_complete turn a result into the next phase. It is built anew for each call, so nothing may
// be kept here between steps.
struct Steps {
  LayerState& s;
  GeometryRouter& router;

  void declined() { s.phase = Done{LayerOutcome{LayerOutcome::Declined{}}}; }
  // Ends like declined, but first leaves a label under the element's id.
  void skip(LayerSkip code) {
    router::layers::record_outcome(router, s.element.id, skip_label(code));
    declined();
  }

  // The return value holds the admitted layers, a skip code or a plain decline. A real failure
  // goes to error_out, and execute then ignores the Declined that is returned with it. Plain
  // declines leave no label.
  LayerReply::Admission admit_layers(core::EntityDecoder& decoder, Result<LayerReply::Admission>& error_out) {
    const auto& index = router.material_layer_index();
    const material_layer_index::LayerBuildup* buildup = index ? index->buildup(s.element.id) : nullptr;
    if (buildup == nullptr) return LayerReply::Declined{};
    // Alignment elements bypass the representation walk with its error, owner and budget checks;
    // the layer checks further down still apply.
    if (s.element.ifc_type.kind() != core::IfcType::Kind::IfcAlignment) {
      // The owner ids are noted before the walk and compared after it, so a decoder or router
      // whose owner changed meanwhile yields WrongOwner instead of layers.
      const OwnerPair decoder_before = link::decoder_owner(decoder);
      const OwnerPair router_before = link::router_owner(router);
      representation::ProductItems record;
      if (record.check() == representation::WalkFlow::Continue) {
        representation::RepresentationWalk walk;
        walk.budget_limit = 65536;
        // A walk failure is put in the record rather than returned; strict below decides whether
        // it surfaces as an error.
        auto admitted = walk.product_admission(s.element, decoder, record);
        if (!admitted) record.shape_error = std::move(admitted.error());
      }
      if (auto strict = record.strict(); !strict) {
        error_out = std::unexpected(std::move(strict.error()));
        return LayerReply::Declined{};
      }
      if (link::decoder_owner(decoder).id != decoder_before.id || link::router_owner(router).id != router_before.id) {
        error_out = std::unexpected(protocol_error(ProgramError::WrongOwner));
        return LayerReply::Declined{};
      }
      // A budget refusal is no error here: the element is declined without a label.
      if (record.budget_refusal) return LayerReply::Declined{};
    }
    // Counts the layers as declared, before merging. One declared layer stops here, while three
    // that merge into one get as far as ThinLayersCollapsed.
    if (buildup->layers.size() < 2) return LayerSkip::FewerThanTwoLayers;
    if (!router::layers::element_is_single_unrotated_item(s.element, decoder)) return LayerSkip::NotSingleUnrotatedItem;
    std::vector<Layer> layers;
    layers.reserve(buildup->layers.size());
    for (const auto& [thickness, material] : buildup->layers) layers.push_back(Layer{thickness, material});
    auto merged = router::layers::merge_thin_layers(layers, router.unit_scale());
    if (merged.size() < 2) return LayerSkip::ThinLayersCollapsed;
    return AdmittedLayers{std::move(merged), LayerUsage{buildup->sense, buildup->offset, buildup->axis}};
  }

  // Performs the current phase's step and returns its reply; the phase itself changes in accept.
  // Steps that hand their data over set executed, so a second call before accept gets StaleRequest
  // instead of working on moved-from members.
  std::expected<LayerReply, ProgramError> execute(core::EntityDecoder& decoder) {
    if (s.executed) return std::unexpected(ProgramError::StaleRequest);
    return std::visit(
        [&](auto& p) -> std::expected<LayerReply, ProgramError> {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, Admit>) {
            // Starts out holding a value, so finding an error in it means that admit_layers wrote
            // one.
            Result<LayerReply::Admission> error{LayerReply::Declined{}};
            auto admission = admit_layers(decoder, error);
            if (!error) return LayerReply{LayerReply::Admit{std::move(error)}};
            return LayerReply{LayerReply::Admit{std::move(admission)}};
          } else if constexpr (std::is_same_v<T, Host>) {
            auto reply = p.host.execute(router, decoder);
            if (!reply) return std::unexpected(reply.error());
            return LayerReply{LayerReply::Host{std::move(*reply)}};
          } else if constexpr (std::is_same_v<T, HostReady>) {
            // Set before the layers and the mesh move into the request, since they cannot be
            // handed out twice.
            s.executed = true;
            return LayerReply{LayerReply::Planes{router::layers::admit_frame(
                LayerPlaneRequest{std::move(p.layers), std::move(p.mesh)}, s.element, decoder, router)}};
          } else if constexpr (std::is_same_v<T, PlanesReady>) {
            s.executed = true;
            return LayerReply{LayerReply::Slice{router::layers::execute_planes(std::move(p.ready))}};
          } else if constexpr (std::is_same_v<T, SliceReady>) {
            // The cut reads the ready data in place, yet the step still counts as carried out and
            // is not repeated before its reply is accepted.
            s.executed = true;
            return LayerReply{LayerReply::Sliced{
                router::layers::slice_mesh_into_layers(p.ready.mesh, p.ready.layers, p.ready.planes)}};
          } else if constexpr (std::is_same_v<T, Cleanup>) {
            s.executed = true;
            SubMeshCollection cleaned = std::move(p.sub_meshes);
            // Thin triangles are removed after the cut, in every layer's sub-mesh. A sub-mesh
            // stays in the list whatever this leaves of it.
            for (SubMesh& sub : cleaned) sub.mesh.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
            return LayerReply{LayerReply::Cleaned{std::move(cleaned)}};
          } else {
            return std::unexpected(ProgramError::StaleRequest);
          }
        },
        s.phase);
  }

  // Judges the finished host and sets the next phase on each path. Both callers rely on that,
  // because they leave the phase Busy when they call.
  void host_complete(Result<ProductOutput> output, AdmittedLayers layers) {
    // A stop ends the control with that error. Other errors cost just the layering: they are
    // labelled, reported and turned into a decline.
    const auto errored = [&](const Error& error) {
      if (error.is_stop()) {
        s.phase = Done{LayerOutcome{error}};
        return;
      }
      router::layers::record_outcome(router, s.element.id, "skip:base-mesh-error");
      core::report_sink::emit_raw(fmt::format("[material-layers] #{}: sliceable but slicing errored", s.element.id));
      declined();
    };
    if (!output) {
      errored(output.error());
      return;
    }
    // The host has to deliver parts; an output of sub-meshes takes the error route like a failed
    // host.
    auto* parts = std::get_if<ProductOutput::Parts>(&output->value);
    if (parts == nullptr) {
      errored(Error::geometry("layer host completed as sub-meshes"));
      return;
    }
    auto mesh = router::frame_parts::single_frame(s.element.id, std::move(parts->meshes));
    if (!mesh) {
      errored(mesh.error());
      return;
    }
    // No vertices means nothing to cut. This gets its own skip label instead of the base-mesh
    // error label.
    if (mesh->vertex_count() == 0) {
      skip(LayerSkip::EmptyBaseMesh);
      return;
    }
    s.phase = HostReady{std::move(layers), std::move(*mesh)};
  }

  // Moves the control on by one reply, whose kind has to match the phase.
  void accept(LayerReply reply) {
    s.executed = false;
    // Takes the phase into a local first, so the branches can move from its payload while they
    // assign a new phase to the state.
    Phase phase = std::exchange(s.phase, Busy{});
    // A stop outranks the reply: the old phase and the reply are both discarded.
    if (auto stop = resource::check_current()) {
      s.phase = Done{LayerOutcome{Error(std::move(*stop))}};
      return;
    }
    if (std::holds_alternative<Admit>(phase)) {
      if (auto* admit = std::get_if<LayerReply::Admit>(&reply.value)) {
        // An admission error becomes the outcome, unlike a host error, which host_complete turns
        // into a decline unless it is a stop.
        if (!admit->admission) {
          s.phase = Done{LayerOutcome{std::move(admit->admission.error())}};
        } else if (auto* code = std::get_if<LayerSkip>(&*admit->admission)) {
          skip(*code);
        } else if (auto* layers = std::get_if<AdmittedLayers>(&*admit->admission)) {
          // Without a list, or with an empty one, the product runs as kNoOpenings. A list such as
          // {12, 15} selects kWithOpenings and is also copied into the VoidControl.
          const bool with_openings = s.openings && !s.openings->empty();
          ProductControl product(s.element,
                                 with_openings ? ProductControl::kWithOpenings : ProductControl::kNoOpenings, nullptr,
                                 ProductControl::kLinkTopLevel);
          s.phase = Host{VoidControl(std::move(product), s.openings.value_or(std::vector<std::uint32_t>{})),
                         std::move(*layers)};
        } else {
          declined();
        }
        return;
      }
    } else if (auto* host = std::get_if<Host>(&phase)) {
      if (auto* r = std::get_if<LayerReply::Host>(&reply.value)) {
        host->host.accept(std::move(r->reply), router);
        // The host may take several rounds; until it finishes, the same phase goes back and awaits
        // the next reply.
        if (!host->host.finished()) {
          s.phase = std::move(phase);
          return;
        }
        auto output = host->host.take_result();
        host_complete(output ? std::move(*output) : Result<ProductOutput>(std::unexpected(Error::geometry(
                                                         "layer host completed without output"))),
                      std::move(host->layers));
        return;
      }
    } else if (std::holds_alternative<HostReady>(phase)) {
      if (auto* r = std::get_if<LayerReply::Planes>(&reply.value)) {
        if (auto* code = std::get_if<LayerSkip>(&r->planes)) {
          skip(*code);
        } else {
          s.phase = PlanesReady{std::move(std::get<ReadyLayerPlanes>(r->planes))};
        }
        return;
      }
    } else if (std::holds_alternative<PlanesReady>(phase)) {
      if (auto* r = std::get_if<LayerReply::Slice>(&reply.value)) {
        if (auto* code = std::get_if<LayerSkip>(&r->slice)) {
          skip(*code);
        } else {
          s.phase = SliceReady{std::move(std::get<ReadyLayerSlice>(r->slice))};
        }
        return;
      }
    } else if (std::holds_alternative<SliceReady>(phase)) {
      if (auto* r = std::get_if<LayerReply::Sliced>(&reply.value)) {
        const std::size_t n = r->sub_meshes.size();
        // At least two sub-meshes make a layered result. With zero or one the control declines,
        // even though interface planes were found.
        if (n >= 2) {
          router::layers::record_outcome(router, s.element.id, "ok:sliced");
          core::report_sink::emit_raw(
              fmt::format("[material-layers] #{}: sliced into {} layer sub-meshes", s.element.id, n));
          // The label already says sliced, but the outcome exists only once the Cleanup step has
          // been accepted.
          s.phase = Cleanup{std::move(r->sub_meshes)};
        } else {
          router::layers::record_outcome(router, s.element.id, "skip:cut-produced-<2");
          core::report_sink::emit_raw(fmt::format(
              "[material-layers] #{}: sliceable but produced {} sub-mesh(es) (<2) \xE2\x80\x94 keeping single solid",
              s.element.id, n));
          declined();
        }
        return;
      }
    } else if (std::holds_alternative<Cleanup>(phase)) {
      if (auto* r = std::get_if<LayerReply::Cleaned>(&reply.value)) {
        s.phase = Done{LayerOutcome{std::move(r->sub_meshes.sub_meshes)}};
        return;
      }
    }
    s.phase = std::move(phase);  // a reply of another phase: dropped
  }
};

}  // namespace

LayerControl::LayerControl(core::DecodedEntity element, std::optional<std::vector<std::uint32_t>> openings)
    : state_(new LayerState{std::move(element), std::move(openings), Admit{}, false}) {}
LayerControl::LayerControl(LayerControl&&) noexcept = default;
LayerControl& LayerControl::operator=(LayerControl&&) noexcept = default;
LayerControl::~LayerControl() = default;

// Admit and HostReady share a kind, and they are the phases whose own steps read the decoder;
// PlanesReady, SliceReady and Cleanup work from the data they hold. Host passes on the inner
// control's answer.
StageAnswer LayerControl::stage() const {
  return std::visit(
      [](const auto& p) -> StageAnswer {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Host>) {
          return p.host.stage();
        } else if constexpr (std::is_same_v<T, Done>) {
          return stage_finished();
        } else if constexpr (std::is_same_v<T, Busy>) {
          return stage_error(ProgramError::Outstanding);
        } else if constexpr (std::is_same_v<T, Admit> || std::is_same_v<T, HostReady>) {
          return stage_kind(0);
        } else {
          return stage_kind(2);
        }
      },
      state_->phase);
}

std::expected<LayerReply, ProgramError> LayerControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  return Steps{*state_, router}.execute(decoder);
}

void LayerControl::accept(LayerReply reply, GeometryRouter& router) { Steps{*state_, router}.accept(std::move(reply)); }

// Drives the steps to the end in one call, as an alternative to pairing execute and accept by
// hand. The return value carries protocol errors; geometry errors end up in the outcome.
RunAnswer LayerControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  LayerState& s = *state_;
  Steps steps{s, router};
  for (;;) {
    if (std::holds_alternative<Done>(s.phase)) return {};
    if (std::holds_alternative<Busy>(s.phase)) return std::unexpected(ProgramError::Outstanding);
    // The host is driven by its own run, so this branch repeats what accept does for a finished
    // host: take the result, check for a stop, call host_complete.
    if (auto* host = std::get_if<Host>(&s.phase)) {
      if (auto ran = host->host.run(router, decoder); !ran) return ran;
      if (!host->host.finished()) return std::unexpected(ProgramError::Outstanding);
      auto output = host->host.take_result();
      // The layers must leave the phase before Busy replaces it, because that assignment destroys
      // the host and what it holds.
      AdmittedLayers layers = std::move(host->layers);
      s.phase = Busy{};
      if (auto stop = resource::check_current()) {
        s.phase = Done{LayerOutcome{Error(std::move(*stop))}};
        return {};
      }
      steps.host_complete(output ? std::move(*output) : Result<ProductOutput>(std::unexpected(Error::geometry(
                                                              "layer host completed without output"))),
                          std::move(layers));
      continue;
    }
    auto reply = steps.execute(decoder);
    if (!reply) return std::unexpected(reply.error());
    steps.accept(std::move(*reply));
  }
}

bool LayerControl::finished() const noexcept { return std::holds_alternative<Done>(state_->phase); }

// Gives the outcome once. Later calls, and calls before Done, get nothing, while finished stays
// true after the taking.
std::optional<LayerOutcome> LayerControl::take_outcome() {
  auto* done = std::get_if<Done>(&state_->phase);
  if (done == nullptr || !done->outcome) return std::nullopt;
  return std::exchange(done->outcome, std::nullopt);
}

}  // namespace korvo::geometry::program
