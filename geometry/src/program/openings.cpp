// The void control: a host product and its openings. Cutting openings is not built yet: the host
// is meshed by its product control and handed on uncut, and the router records that the host went
// through with its openings left standing (triangles before and after alike).
#include <algorithm>
#include <limits>

#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::program {

namespace detail {

// A control starts with `host` set and `done` false. `finish` clears `host` and sets `done` and
// `result` together, so a running host and a result do not coexist. `hosts_complete` enters
// directly in the finished state, without a host. `done` stays true after the result has been
// taken.
struct VoidState {
  std::optional<ProductControl> host;  // while it runs
  std::vector<std::uint32_t> openings;
  std::uint32_t host_id = 0;
  bool done = false;
  std::optional<Result<ProductOutput>> result;
};
// Defined after the full `VoidState`, because `delete` must see the complete type to run its
// members' destructors.
void opaque_delete(VoidState* p) noexcept { delete p; }

}  // namespace detail

namespace {

// Grows `box` (minima first, then maxima) by the mesh's vertices. The origin is added in double
// and the sum is rounded to float once. The current bound is the first argument of `min` and
// `max`, so a NaN coordinate compares false and leaves the bound as it was.
void widen(std::array<float, 6>& box, const Mesh& mesh) {
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    for (std::size_t a = 0; a < 3; ++a) {
      const auto c = static_cast<float>(static_cast<double>(mesh.positions[3 * v + a]) + mesh.origin[a]);
      box[a] = std::min(box[a], c);
      box[3 + a] = std::max(box[3 + a], c);
    }
  }
}

// The host finished: its output is passed on uncut.
void finish(detail::VoidState& s, Result<ProductOutput> output, GeometryRouter& router) {
  s.host.reset();
  // A failed walk or a host without openings leaves no cut record; its output is still passed on
  // below.
  if (output && !s.openings.empty()) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The box starts inverted, so the first ordinary coordinate on an axis sets both its minimum
    // and its maximum.
    std::array<float, 6> box{kInf, kInf, kInf, -kInf, -kInf, -kInf};
    std::uint64_t triangles = 0;
    if (const auto* parts = std::get_if<ProductOutput::Parts>(&output->value)) {
      for (const Mesh& mesh : parts->meshes) {
        triangles += mesh.triangle_count();
        widen(box, mesh);
      }
    } else {
      for (const SubMesh& sub : std::get<ProductOutput::SubMeshes>(output->value).sub_meshes) {
        triangles += sub.mesh.triangle_count();
        widen(box, sub.mesh);
      }
    }
    // The same count is given as before and after, since nothing was cut: a host of 12 triangles
    // is recorded as 12 and 12.
    router.record_host_cut_effect(s.host_id, triangles, triangles, s.openings.size(), box);
  }
  s.done = true;
  // The move comes last because the loops above read the meshes inside `output`.
  s.result = std::move(output);
}

}  // namespace

VoidControl::VoidControl(ProductControl host, std::vector<std::uint32_t> openings)
    : state_(new detail::VoidState{}) {
  // The id has to be read before the next line moves `host` away.
  state_->host_id = host.product().id;
  state_->host.emplace(std::move(host));
  state_->openings = std::move(openings);
}

VoidControl VoidControl::hosts_complete(core::DecodedEntity product, std::vector<std::uint32_t> openings,
                                        Result<ProductOutput> host) {
  // For a host already walked elsewhere: `run` returns at once and the result can be taken
  // immediately. No router is at hand here, so this path does not record a cut effect.
  VoidControl control;
  control.state_.reset(new detail::VoidState{});
  control.state_->host_id = product.id;
  control.state_->openings = std::move(openings);
  control.state_->done = true;
  control.state_->result = std::move(host);
  return control;
}

VoidControl::VoidControl(VoidControl&&) noexcept = default;
VoidControl& VoidControl::operator=(VoidControl&&) noexcept = default;
VoidControl::~VoidControl() = default;

StageAnswer VoidControl::stage() const {
  // `done` is tested first because `host` is already empty by then and would otherwise be reported
  // as outstanding.
  if (state_->done) return stage_finished();
  if (!state_->host) return stage_error(ProgramError::Outstanding);
  return state_->host->stage();
}

std::expected<VoidReply, ProgramError> VoidControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  if (state_->done || !state_->host) return std::unexpected(ProgramError::StaleRequest);
  // The control's own fields do not change here; the reply has to come back through `accept`
  // before the control can finish.
  auto reply = state_->host->execute(router, decoder);
  if (!reply) return std::unexpected(reply.error());
  return VoidReply{std::move(*reply)};
}

void VoidControl::accept(VoidReply reply, GeometryRouter& router) {
  detail::VoidState& s = *state_;
  // A reply that arrives after the end is dropped, so it cannot replace the stored result.
  if (s.done || !s.host) return;
  s.host->accept(std::move(reply.product), router);
  // The host needs more requests; the caller goes on with `execute` and `accept` until it has
  // finished.
  if (!s.host->finished()) return;
  auto output = s.host->take_result();
  if (!output) return;
  finish(s, std::move(*output), router);
}

RunAnswer VoidControl::run(GeometryRouter& router, core::EntityDecoder& decoder) {
  detail::VoidState& s = *state_;
  if (s.done) return {};
  if (!s.host) return std::unexpected(ProgramError::Outstanding);
  // On an error `host` is kept and `done` stays false, so the control does not count as finished.
  if (auto ran = s.host->run(router, decoder); !ran) return ran;
  auto output = s.host->finished() ? s.host->take_result() : std::nullopt;
  if (!output) return std::unexpected(ProgramError::Outstanding);
  finish(s, std::move(*output), router);
  return {};
}

bool VoidControl::finished() const noexcept { return state_->done; }

// Hands the result over once: the exchange leaves an empty optional, so a second call returns
// nothing while `finished` still answers true.
std::optional<Result<ProductOutput>> VoidControl::take_result() { return std::exchange(state_->result, {}); }

}  // namespace korvo::geometry::program
