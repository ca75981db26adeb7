// Controls whose steps are not wired to the router yet: each finishes at once with an answer that
// says so, so that callers of the program get a definite result.
#include "korvo/geometry/program/controls.hpp"

namespace korvo::geometry::program {

namespace {
Error not_yet(std::string_view what) { return Error::geometry(std::string("not supported yet: ") + std::string(what)); }
}  // namespace

namespace detail {
// Holds the answer from construction on; the optional is empty once it has been taken.
struct VoidState {
  std::optional<Result<ProductOutput>> result;
};
struct LayerState {
  std::optional<LayerOutcome> outcome;
};
struct StyledState {
  std::optional<Result<std::vector<SubMesh>>> result;
};
// The deleters stand after the state structs because delete needs the complete types.
void opaque_delete(VoidState* p) noexcept { delete p; }
void opaque_delete(LayerState* p) noexcept { delete p; }
void opaque_delete(StyledState* p) noexcept { delete p; }
}  // namespace detail

// ---- VoidControl ----

VoidControl::VoidControl(ProductControl host, std::vector<std::uint32_t>)
    : state_(new detail::VoidState{host.take_result()}) {}
// The given host result, value or error, becomes this control's own result unchanged. The state is
// put in place before the control is returned, since take_result() reads through it without a
// check.
VoidControl VoidControl::hosts_complete(core::DecodedEntity, std::vector<std::uint32_t>, Result<ProductOutput> host) {
  VoidControl control;
  control.state_.reset(new detail::VoidState{std::move(host)});
  return control;
}
VoidControl::VoidControl(VoidControl&&) noexcept = default;
VoidControl& VoidControl::operator=(VoidControl&&) noexcept = default;
VoidControl::~VoidControl() = default;
// Finished from the start, so the program's request() returns an empty optional and issues no
// request.
StageAnswer VoidControl::stage() const { return stage_finished(); }
std::expected<VoidReply, ProgramError> VoidControl::execute(GeometryRouter&, core::EntityDecoder&) {
  // As stage() offers no step, a call here cannot belong to one, hence the stale answer.
  return std::unexpected(ProgramError::StaleRequest);
}
// Nothing to take in, because execute() yields no reply.
void VoidControl::accept(VoidReply, GeometryRouter&) {}
// Success only means there is nothing left to run. An error stored in the result comes out later,
// through take_result().
RunAnswer VoidControl::run(GeometryRouter&, core::EntityDecoder&) { return {}; }
bool VoidControl::finished() const noexcept { return true; }
// The exchange leaves the optional empty, so a second call returns nothing and finish_output()
// reports an early finish.
std::optional<Result<ProductOutput>> VoidControl::take_result() { return std::exchange(state_->result, {}); }

// ---- LayerControl ----

LayerControl::LayerControl(core::DecodedEntity, std::optional<std::vector<std::uint32_t>>)
    : state_(new detail::LayerState{LayerOutcome{LayerOutcome::Declined{}}}) {}
LayerControl::LayerControl(LayerControl&&) noexcept = default;
LayerControl& LayerControl::operator=(LayerControl&&) noexcept = default;
LayerControl::~LayerControl() = default;
// The outcome was fixed as Declined at construction. finish_output() turns it into a default
// Layers value, and a styled control takes it as the signal to move to its next phase.
StageAnswer LayerControl::stage() const { return stage_finished(); }
std::expected<LayerReply, ProgramError> LayerControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void LayerControl::accept(LayerReply, GeometryRouter&) {}
RunAnswer LayerControl::run(GeometryRouter&, core::EntityDecoder&) { return {}; }
bool LayerControl::finished() const noexcept { return true; }
// Can be taken once; later calls return an empty optional.
std::optional<LayerOutcome> LayerControl::take_outcome() { return std::exchange(state_->outcome, {}); }

// ---- StyledControl ----

StyledControl::StyledControl(Opaque<detail::StyledState> state) noexcept : state_(std::move(state)) {}
// The control is born finished with an error as its result. run() still succeeds, so the caller
// meets the error only when taking the result, for example in finish_output().
StyledControl StyledControl::textured(core::DecodedEntity, const texture::TextureIndex*) {
  return StyledControl(Opaque<detail::StyledState>(
      new detail::StyledState{Result<std::vector<SubMesh>>(std::unexpected(not_yet("styled program")))}));
}
// Ends the same way as textured(): the arguments have no influence on the stored error.
StyledControl StyledControl::with_openings(core::DecodedEntity, std::vector<std::uint32_t>) {
  return StyledControl(Opaque<detail::StyledState>(
      new detail::StyledState{Result<std::vector<SubMesh>>(std::unexpected(not_yet("styled program")))}));
}
StyledControl::StyledControl(StyledControl&&) noexcept = default;
StyledControl& StyledControl::operator=(StyledControl&&) noexcept = default;
StyledControl::~StyledControl() = default;
StageAnswer StyledControl::stage() const { return stage_finished(); }
std::expected<StyledReply, ProgramError> StyledControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void StyledControl::accept(StyledReply, GeometryRouter&) {}
RunAnswer StyledControl::run(GeometryRouter&, core::EntityDecoder&) { return {}; }
bool StyledControl::finished() const noexcept { return true; }
// Hands the stored error out once and leaves the optional empty, which marks the result as taken.
std::optional<Result<std::vector<SubMesh>>> StyledControl::take_result() { return std::exchange(state_->result, {}); }

}  // namespace korvo::geometry::program
