// The styled control: meshes one product into styled sub-meshes by running, in phases, a layer
// control (one sub-mesh per material layer), then, when it declines, a product or void control that
// meshes the product item by item (its openings cut).
#include "korvo/geometry/program/controls.hpp"

namespace korvo::geometry::program {

using core::DecodedEntity;

namespace detail {

namespace styled_phase {
struct LayerPhase {
  LayerControl control;
};
struct ProductPhase {
  ProductControl control;
};
struct VoidPhase {
  VoidControl control;
};
struct Done {
  std::optional<Result<std::vector<SubMesh>>> result;  // empty once taken
};
// Stands in while accept() has the real phase moved out. As the first alternative it is also what
// a new StyledState holds until a factory sets its first phase.
struct Busy {};
using Phase = std::variant<Busy, LayerPhase, ProductPhase, VoidPhase, Done>;
}  // namespace styled_phase

struct StyledState {
  // 0: textured entry; 1: openings entry, first attempt; 2: openings entry, second attempt.
  std::uint8_t mode = 0;
  // flags and link are read only when mode 0 builds its product control; the openings entry uses
  // fixed constants instead.
  std::uint8_t flags = 0;
  std::uint8_t link = 0;
  // Not owned: the index must stay valid at least until the product phase is built from it.
  const texture::TextureIndex* textures = nullptr;
  // Openings and product are kept here because the first layer control receives its own copies,
  // and later phases need them again.
  std::vector<std::uint32_t> openings;
  DecodedEntity product;
  styled_phase::Phase phase;
};
void opaque_delete(StyledState* p) noexcept { delete p; }

}  // namespace detail

namespace {

using namespace detail::styled_phase;
using detail::StyledState;

// Unwraps the result of a product or void control. Errors pass through; frame parts count as an
// error, since a styled entry must end in sub-meshes.
Result<std::vector<SubMesh>> styled(Result<ProductOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto* subs = std::get_if<ProductOutput::SubMeshes>(&output->value)) return std::move(subs->sub_meshes);
  return std::unexpected(Error::geometry("styled entry completed as frame parts"));
}

// The next phase after the layer control finished.
void declined(StyledState& s, LayerOutcome outcome) {
  // A layer error ends the control at once; only a decline leads to another way of meshing.
  if (auto* error = std::get_if<Error>(&outcome.value)) {
    s.phase = Done{Result<std::vector<SubMesh>>(std::unexpected(std::move(*error)))};
    return;
  }
  if (auto* subs = std::get_if<std::vector<SubMesh>>(&outcome.value)) {
    // In the second attempt the layers were made without openings, so they go to the void control
    // as its finished host. In modes 0 and 1 the sub-meshes are already the answer.
    if (s.mode == 2) {
      ProductOutput host{ProductOutput::SubMeshes{std::move(*subs)}};
      s.phase = VoidPhase{VoidControl::hosts_complete(s.product, s.openings, std::move(host))};
    } else {
      s.phase = Done{Result<std::vector<SubMesh>>(std::move(*subs))};
    }
    return;
  }
  // The layer control declined. With openings {7}, mode 1 moves to mode 2 and tries the layers
  // again without openings; if that declines too, the default case gives the product and {7} to a
  // void control. Mode 0 goes straight to the product control.
  switch (s.mode) {
    case 0:
      s.phase = ProductPhase{ProductControl(s.product, s.flags, s.textures, s.link)};
      return;
    case 1:
      if (!s.openings.empty()) {
        // The mode changes before the next outcome arrives, so that it is read as the second
        // attempt. It never goes back, which limits the openings entry to two layer attempts.
        s.mode = 2;
        s.phase = LayerPhase{LayerControl(s.product, std::nullopt)};
      } else {
        // With no openings there is nothing more to try, and the control finishes successfully
        // with an empty list.
        s.phase = Done{Result<std::vector<SubMesh>>(std::vector<SubMesh>{})};
      }
      return;
    default:
      s.phase = VoidPhase{VoidControl(ProductControl(s.product, ProductControl::kWithOpenings, nullptr,
                                                ProductControl::kLinkOpenings),
                                 s.openings)};
      return;
  }
}

}  // namespace

StyledControl::StyledControl(Opaque<detail::StyledState> state) noexcept : state_(std::move(state)) {}

StyledControl StyledControl::textured(core::DecodedEntity product, const texture::TextureIndex* textures) {
  Opaque<StyledState> state(new StyledState{});
  state->mode = 0;
  state->flags = ProductControl::kNoOpenings;
  state->link = ProductControl::kLinkTextured;
  // An empty texture index is treated like none at all.
  state->textures = textures != nullptr && !textures->empty() ? textures : nullptr;
  // Copied before the next line moves the product into the layer control; the order matters.
  state->product = product;
  state->phase = LayerPhase{LayerControl(std::move(product), std::nullopt)};
  return StyledControl(std::move(state));
}

StyledControl StyledControl::with_openings(core::DecodedEntity product, std::vector<std::uint32_t> openings) {
  Opaque<StyledState> state(new StyledState{});
  state->mode = 1;
  // The state takes its copy first, because the layer control below receives the original by move.
  state->openings = openings;
  state->product = product;
  state->phase = LayerPhase{LayerControl(std::move(product), std::move(openings))};
  return StyledControl(std::move(state));
}

StyledControl::StyledControl(StyledControl&&) noexcept = default;
StyledControl& StyledControl::operator=(StyledControl&&) noexcept = default;
StyledControl::~StyledControl() = default;

StageAnswer StyledControl::stage() const {
  return std::visit(
      [](const auto& p) -> StageAnswer {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Done>) {
          return stage_finished();
        } else if constexpr (std::is_same_v<T, Busy>) {
          // Outstanding tells the caller that a phase change is under way, as opposed to being
          // finished.
          return stage_error(ProgramError::Outstanding);
        } else {
          return p.control.stage();
        }
      },
      state_->phase);
}

// Passes the step to the control of the current phase and wraps its reply. The phase itself does
// not change here; only accept() and run() move it on.
std::expected<StyledReply, ProgramError> StyledControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  return std::visit(
      [&](auto& p) -> std::expected<StyledReply, ProgramError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Done> || std::is_same_v<T, Busy>) {
          return std::unexpected(ProgramError::StaleRequest);
        } else {
          auto reply = p.control.execute(router, decoder);
          if (!reply) return std::unexpected(reply.error());
          return StyledReply{std::move(*reply)};
        }
      },
      state_->phase);
}

void StyledControl::accept(StyledReply reply, GeometryRouter& router) {
  StyledState& s = *state_;
  // The phase is moved to a local so that its control stays alive while a new phase is stored in
  // the state. Each way out must store a phase, or the control would stay Busy for good.
  Phase phase = std::exchange(s.phase, Busy{});
  if (auto* layer = std::get_if<LayerPhase>(&phase)) {
    if (auto* r = std::get_if<LayerReply>(&reply.value)) {
      layer->control.accept(std::move(*r), router);
      if (layer->control.finished()) {
        // If the control has not finished, or has no outcome to give, the code below puts the same
        // phase back to await the next step.
        if (auto outcome = layer->control.take_outcome()) {
          declined(s, std::move(*outcome));
          return;
        }
      }
      s.phase = std::move(phase);
      return;
    }
  } else if (auto* product = std::get_if<ProductPhase>(&phase)) {
    if (auto* r = std::get_if<ProductReply>(&reply.value)) {
      product->control.accept(std::move(*r), router);
      if (product->control.finished()) {
        if (auto output = product->control.take_result()) {
          // An error in the output is kept inside Done and reaches the caller through
          // take_result(), as accept() returns nothing.
          s.phase = Done{styled(std::move(*output))};
          return;
        }
      }
      s.phase = std::move(phase);
      return;
    }
  } else if (auto* host = std::get_if<VoidPhase>(&phase)) {
    if (auto* r = std::get_if<VoidReply>(&reply.value)) {
      host->control.accept(std::move(*r), router);
      if (host->control.finished()) {
        if (auto output = host->control.take_result()) {
          s.phase = Done{styled(std::move(*output))};
          return;
        }
      }
      s.phase = std::move(phase);
      return;
    }
  }
  s.phase = std::move(phase);  // a reply of another family: dropped
}

// Runs the phases to the end without single requests. The openings entry needs at most three
// passes: two layer attempts and a last one that meshes or finds Done.
RunAnswer StyledControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  StyledState& s = *state_;
  for (;;) {
    if (std::holds_alternative<Done>(s.phase)) return {};
    if (std::holds_alternative<Busy>(s.phase)) return std::unexpected(ProgramError::Outstanding);
    if (auto* layer = std::get_if<LayerPhase>(&s.phase)) {
      if (auto ran = layer->control.run(router, decoder); !ran) return ran;
      if (!layer->control.finished()) return std::unexpected(ProgramError::Outstanding);
      auto outcome = layer->control.take_outcome();
      if (!outcome) return std::unexpected(ProgramError::Outstanding);
      // This replaces s.phase and so destroys the control that layer points to. The outcome was
      // taken into a local beforehand, and layer must not be used afterwards.
      declined(s, std::move(*outcome));
      continue;
    }
    std::optional<Result<ProductOutput>> output;
    if (auto* product = std::get_if<ProductPhase>(&s.phase)) {
      if (auto ran = product->control.run(router, decoder); !ran) return ran;
      output = product->control.take_result();
    } else if (auto* host = std::get_if<VoidPhase>(&s.phase)) {
      if (auto ran = host->control.run(router, decoder); !ran) return ran;
      output = host->control.take_result();
    }
    // Empty when the nested control has no result to give even though its run succeeded.
    if (!output) return std::unexpected(ProgramError::Outstanding);
    s.phase = Done{styled(std::move(*output))};
    return {};
  }
}

// Stays true after the result is taken, so it does not promise that take_result() still has
// something.
bool StyledControl::finished() const noexcept { return std::holds_alternative<Done>(state_->phase); }

std::optional<Result<std::vector<SubMesh>>> StyledControl::take_result() {
  auto* done = std::get_if<Done>(&state_->phase);
  if (done == nullptr || !done->result) return std::nullopt;
  // Replaced by nullopt because moving from an optional leaves it engaged; without this a second
  // call would return a moved-from result.
  return std::exchange(done->result, std::nullopt);
}

}  // namespace korvo::geometry::program
