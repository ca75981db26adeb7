// Controls whose steps are not wired to the router yet: each finishes at once with an error that
// says so, so that callers of the program get a definite answer.
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/program/boolean_machine.hpp"

namespace korvo::geometry::program {

namespace {
Error not_yet(std::string_view what) { return Error::geometry(std::string("not supported yet: ") + std::string(what)); }
}  // namespace

namespace machine {
struct Frame {};
}  // namespace machine

namespace detail {
struct LevelContent {};
struct Prepared {};
struct AnnotationRings {};
struct MappingState {
  MappingControl::Mode mode = MappingControl::Mode::Plain;
  std::optional<Result<MappingOutput>> result;
};
struct ProductState {
  core::DecodedEntity product;
  std::optional<Result<ProductOutput>> result;
};
struct VoidState {
  std::optional<Result<ProductOutput>> result;
};
struct LayerState {
  std::optional<LayerOutcome> outcome;
};
struct StyledState {
  std::optional<Result<std::vector<SubMesh>>> result;
};
void opaque_delete(LevelContent* p) noexcept { delete p; }
void opaque_delete(Prepared* p) noexcept { delete p; }
void opaque_delete(AnnotationRings* p) noexcept { delete p; }
void opaque_delete(MappingState* p) noexcept { delete p; }
void opaque_delete(ProductState* p) noexcept { delete p; }
void opaque_delete(VoidState* p) noexcept { delete p; }
void opaque_delete(LayerState* p) noexcept { delete p; }
void opaque_delete(StyledState* p) noexcept { delete p; }
}  // namespace detail

// ---- BooleanMachine ----

BooleanMachine::BooleanMachine(const core::DecodedEntity&, TessellationQuality quality) : quality_(quality) {}
BooleanMachine::BooleanMachine(BooleanMachine&&) noexcept = default;
BooleanMachine& BooleanMachine::operator=(BooleanMachine&&) noexcept = default;
BooleanMachine::~BooleanMachine() = default;
BooleanMachine::Next BooleanMachine::next() const noexcept { return Next::Finish; }
Result<Mesh> BooleanMachine::drain(BooleanMachine, processors::BooleanClippingProcessor&, core::EntityDecoder&) {
  return std::unexpected(not_yet("boolean operand machine"));
}
std::expected<void, Error> BooleanMachine::source(processors::BooleanClippingProcessor&, core::EntityDecoder&) {
  return std::unexpected(not_yet("boolean operand machine"));
}
std::expected<void, Error> BooleanMachine::numerical(processors::BooleanClippingProcessor&) {
  return std::unexpected(not_yet("boolean operand machine"));
}
Result<Mesh> BooleanMachine::finish() { return std::unexpected(not_yet("boolean operand machine")); }
std::optional<std::size_t> BooleanMachine::batch_failure_mark() const noexcept { return std::nullopt; }
std::size_t BooleanMachine::depth_of_stack() const noexcept { return stack_.size(); }

// ---- ItemControl ----

ItemControl::ItemControl(core::DecodedEntity item, Vec3d frame_origin, bool member_face)
    : step_(ItemStep{ItemStep::Done{std::unexpected(not_yet("item control")), {}}}),
      item_(std::move(item)),
      origin_(frame_origin),
      member_face_(member_face) {}
StageAnswer ItemControl::stage() const { return step_ ? stage_finished() : stage_error(ProgramError::Outstanding); }
std::expected<ItemStep, ProgramError> ItemControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void ItemControl::accept(ItemStep step, GeometryRouter&) { step_ = std::move(step); }
bool ItemControl::finished() const noexcept { return step_ && std::holds_alternative<ItemStep::Done>(step_->value); }
std::optional<Result<Mesh>> ItemControl::take_result() {
  if (!finished()) return std::nullopt;
  auto result = std::move(std::get<ItemStep::Done>(step_->value).result);
  step_.reset();
  return result;
}

// ---- CacheControl ----

CacheControl::CacheControl(core::DecodedEntity item, Vec3d frame_origin, bool member_face)
    : state_(Done{Result<Mesh>(std::unexpected(not_yet("item cache control")))}),
      item_(std::move(item)),
      origin_(frame_origin),
      member_face_(member_face) {}
StageAnswer CacheControl::stage() const { return stage_finished(); }
std::expected<CacheReply, ProgramError> CacheControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void CacheControl::accept(CacheReply, GeometryRouter&) {}
bool CacheControl::finished() const noexcept { return std::holds_alternative<Done>(state_); }
std::optional<Result<Mesh>> CacheControl::take_result() {
  auto* done = std::get_if<Done>(&state_);
  if (!done || !done->result) return std::nullopt;
  auto result = std::move(*done->result);
  done->result.reset();
  return result;
}

// ---- MappingControl ----

MappingControl::MappingControl(Opaque<detail::MappingState> state) noexcept : state_(std::move(state)) {}
MappingControl::MappingControl(MappingControl&&) noexcept = default;
MappingControl& MappingControl::operator=(MappingControl&&) noexcept = default;
MappingControl::~MappingControl() = default;
MappingControl MappingControl::plain(core::DecodedEntity) {
  return MappingControl(Opaque<detail::MappingState>(
      new detail::MappingState{Mode::Plain, Result<MappingOutput>(std::unexpected(not_yet("mapped items")))}));
}
MappingControl MappingControl::styled(core::DecodedEntity, SubMeshCollection, std::uint8_t,
                                      const texture::TextureIndex*, Vec3d) {
  return MappingControl(Opaque<detail::MappingState>(
      new detail::MappingState{Mode::Styled, Result<MappingOutput>(std::unexpected(not_yet("mapped items")))}));
}
MappingControl MappingControl::type_map(core::DecodedEntity, core::DecodedEntity, const texture::TextureIndex*) {
  return MappingControl(Opaque<detail::MappingState>(
      new detail::MappingState{Mode::TypeMap, Result<MappingOutput>(std::unexpected(not_yet("mapped items")))}));
}
StageAnswer MappingControl::stage() const { return stage_finished(); }
std::expected<MappingValue, std::unique_ptr<MappingFailure>> MappingControl::execute(GeometryRouter&,
                                                                                     core::EntityDecoder&) {
  return std::unexpected(MappingFailure::from(ProgramError::StaleRequest));
}
void MappingControl::accept(MappingValue, GeometryRouter&) {}
bool MappingControl::finished() const noexcept { return true; }
std::optional<Result<MappingOutput>> MappingControl::take_result() { return std::exchange(state_->result, {}); }
MappingControl::Mode MappingControl::mode() const noexcept { return state_->mode; }
std::optional<Error> MappingControl::drop_styled_root(const core::DecodedEntity&, Error error, GeometryRouter&) {
  return error;
}

// ---- ProductControl ----

ProductControl::ProductControl(core::DecodedEntity product, std::uint8_t, const texture::TextureIndex*, std::uint8_t)
    : state_(new detail::ProductState{std::move(product),
                                      Result<ProductOutput>(std::unexpected(not_yet("product program")))}) {}
ProductControl::ProductControl(ProductControl&&) noexcept = default;
ProductControl& ProductControl::operator=(ProductControl&&) noexcept = default;
ProductControl::~ProductControl() = default;
StageAnswer ProductControl::stage() const { return stage_finished(); }
std::expected<ProductReply, ProgramError> ProductControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void ProductControl::accept(ProductReply, GeometryRouter&) {}
RunAnswer ProductControl::run(GeometryRouter&, core::EntityDecoder&) { return {}; }
bool ProductControl::finished() const noexcept { return true; }
std::optional<Result<ProductOutput>> ProductControl::take_result() { return std::exchange(state_->result, {}); }
const core::DecodedEntity& ProductControl::product() const noexcept { return state_->product; }

// ---- VoidControl ----

VoidControl::VoidControl(ProductControl host, std::vector<std::uint32_t>)
    : state_(new detail::VoidState{host.take_result()}) {}
VoidControl VoidControl::hosts_complete(core::DecodedEntity, std::vector<std::uint32_t>, Result<ProductOutput> host) {
  VoidControl control;
  control.state_.reset(new detail::VoidState{std::move(host)});
  return control;
}
VoidControl::VoidControl(VoidControl&&) noexcept = default;
VoidControl& VoidControl::operator=(VoidControl&&) noexcept = default;
VoidControl::~VoidControl() = default;
StageAnswer VoidControl::stage() const { return stage_finished(); }
std::expected<VoidReply, ProgramError> VoidControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void VoidControl::accept(VoidReply, GeometryRouter&) {}
RunAnswer VoidControl::run(GeometryRouter&, core::EntityDecoder&) { return {}; }
bool VoidControl::finished() const noexcept { return true; }
std::optional<Result<ProductOutput>> VoidControl::take_result() { return std::exchange(state_->result, {}); }

// ---- LayerControl ----

LayerControl::LayerControl(core::DecodedEntity, std::optional<std::vector<std::uint32_t>>)
    : state_(new detail::LayerState{LayerOutcome{LayerOutcome::Declined{}}}) {}
LayerControl::LayerControl(LayerControl&&) noexcept = default;
LayerControl& LayerControl::operator=(LayerControl&&) noexcept = default;
LayerControl::~LayerControl() = default;
StageAnswer LayerControl::stage() const { return stage_finished(); }
std::expected<LayerReply, ProgramError> LayerControl::execute(GeometryRouter&, core::EntityDecoder&) {
  return std::unexpected(ProgramError::StaleRequest);
}
void LayerControl::accept(LayerReply, GeometryRouter&) {}
RunAnswer LayerControl::run(GeometryRouter&, core::EntityDecoder&) { return {}; }
bool LayerControl::finished() const noexcept { return true; }
std::optional<LayerOutcome> LayerControl::take_outcome() { return std::exchange(state_->outcome, {}); }

// ---- StyledControl ----

StyledControl::StyledControl(Opaque<detail::StyledState> state) noexcept : state_(std::move(state)) {}
StyledControl StyledControl::textured(core::DecodedEntity, const texture::TextureIndex*) {
  return StyledControl(Opaque<detail::StyledState>(
      new detail::StyledState{Result<std::vector<SubMesh>>(std::unexpected(not_yet("styled program")))}));
}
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
std::optional<Result<std::vector<SubMesh>>> StyledControl::take_result() { return std::exchange(state_->result, {}); }

}  // namespace korvo::geometry::program
