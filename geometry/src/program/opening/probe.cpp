/*
 * Runs the opening probe as a state machine that asks for work and is fed the answers. poll hands
 * out the next request, source, execute or OpeningChild::run carries it out, and resume turns the
 * reply into the next queued request or state; drive is the loop that joins them. Polls and
 * resumes must alternate: each poll leaves the machine waiting, and polling again without a useful
 * reply ends the probe with a protocol error. The placement collects results across items and is
 * handed out and back with every placing step.
 */
#include "program/opening/probe.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/voids/hygiene.hpp"

namespace korvo::geometry::program {

namespace opening_bounds {

router::voids::OpeningBounds evaluate(const Mesh& mesh, const Matrix4& transform, const Vec3d& offset) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starts inverted so the first real coordinate on an axis sets both ends. If every coordinate on
  // an axis is not a number, that axis stays inverted in the result.
  Vec3d lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  const auto& m = transform.m;
  auto take = [&](double px, double py, double pz) {
    // The origin is added in double precision, since positions are stored relative to it. For x,
    // position 1, origin 10, a translation of 5 and an offset of 2 give 11, then 16, and finally
    // 14.
    const double q[3] = {px + mesh.origin[0], py + mesh.origin[1], pz + mesh.origin[2]};
    double x[3];
    // The matrix is stored by columns: entries 12 to 14 are the translation, and entries 3, 7, 11
    // and 15 form the row that yields w.
    for (std::size_t r = 0; r < 3; ++r) x[r] = m[r] * q[0] + m[4 + r] * q[1] + m[8 + r] * q[2] + m[12 + r];
    const double w = m[3] * q[0] + m[7] * q[1] + m[11] * q[2] + m[15];
    for (std::size_t a = 0; a < 3; ++a) {
      // A zero w would divide by zero, so the undivided coordinate is used; an affine matrix has w
      // equal to 1 and is unaffected.
      const double v = w != 0.0 ? x[a] / w : x[a];
      if (std::isnan(v)) continue;  // NaN never replaces an extreme
      if (v < lo[a]) lo[a] = v;
      if (v > hi[a]) hi[a] = v;
    }
  };
  const std::size_t n = mesh.positions.size() / 3;
  if (n == 0) take(0.0, 0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    take(static_cast<double>(mesh.positions[3 * i]), static_cast<double>(mesh.positions[3 * i + 1]),
         static_cast<double>(mesh.positions[3 * i + 2]));
  router::voids::OpeningBounds box;
  for (std::size_t a = 0; a < 3; ++a) {
    box.min[a] = lo[a] - offset[a];
    box.max[a] = hi[a] - offset[a];
  }
  return box;
}

}  // namespace opening_bounds

namespace opening {

namespace {

// The per-product probe byte the parts' cleanup is derived from (cleanup = 2 - byte). Nothing sets
// it per product yet: two keeps the full sliver repair opening parts have always had.
constexpr std::uint8_t kProbeByte = 2;

// d through the rotation part of `m` (columns), normalised; none when it collapses.
std::optional<Vec3d> rotate_and_normalize(const Matrix4& m, const Vec3d& d) {
  Vec3d e{};
  // Entries 12 to 14 are left out because a direction must not be shifted by the translation.
  for (std::size_t r = 0; r < 3; ++r) e[r] = d[0] * m.m[r] + d[1] * m.m[4 + r] + d[2] * m.m[8 + r];
  const double l = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
  // Written as a negated greater-than so that a length that is not a number also counts as
  // collapsed.
  if (!(l > 1e-12)) return std::nullopt;
  return Vec3d{e[0] / l, e[1] / l, e[2] / l};
}

// The second placement is applied before the first, so the order matters when both rotate. A
// missing direction, or one that collapses in either step, yields a reply with found false rather
// than an error.
OpeningReply depth(const OpeningReady::RotateDepth& r) {
  OpeningReply::Depth out;
  if (!r.direction) return {out};
  std::optional<Vec3d> d = r.direction;
  if (r.second) d = rotate_and_normalize(*r.second, *d);
  if (d) d = rotate_and_normalize(r.first, *d);
  if (!d) return {out};
  out.found = true;
  out.direction = *d;
  return {out};
}

Error child_protocol(ProgramError e) { return probe_protocol(fmt::format("opening child {}", to_string(e))); }

}  // namespace

Error probe_protocol(std::string_view label) {
  return Error::geometry(fmt::format("opening program protocol: {}", label));
}

namespace ready {

ProbePlacement place_probe_parts(std::vector<Mesh> meshes, ProbePlacement placement) {
  const router::WorldFrame frame{placement.offset};
  for (Mesh& raw : meshes) {
    auto mesh = router::voids::hygiene::clean_opening_item(std::move(raw), placement.cleanup);
    // Cleaning may leave nothing of a mesh; it then adds neither a placed mesh nor a box.
    if (!mesh) continue;
    if (placement.meshes_mode) {
      // The frame question is put to the mesh before it is transformed, and the answer then steers
      // the transform.
      const bool local = frame.needs_local_frame(*mesh, placement.transform);
      frame.transform_mesh_world_framed(*mesh, placement.transform, local);
      placement.placed.push_back(std::move(*mesh));
    } else {
      OpeningBounds box = opening_bounds::evaluate(*mesh, placement.transform, placement.offset);
      box.depth = placement.depth;
      placement.bounds.push_back(box);
    }
  }
  return placement;
}

}  // namespace ready

OpeningReply execute(OpeningReady request) {
  if (auto* r = std::get_if<OpeningReady::RotateDepth>(&request.value)) return depth(*r);
  auto& p = std::get<OpeningReady::PlaceProbeParts>(request.value);
  return {OpeningReply::Placed{ready::place_probe_parts(std::move(p.meshes), std::move(p.placement))}};
}

void OpeningProgram::complete(Error error) {
  // Finishing first means that the queued error is delivered by the next poll, and any poll after
  // that reports the probe as already complete.
  sub_ = Sub::Finished;
  queued_ = OpeningPoll{OpeningPoll::Done{std::unexpected(std::move(error))}};
}

OpeningPoll OpeningProgram::poll() {
  // A queued request goes out before the state is looked at, and exactly once. The state is still
  // Waiting at that point, so the executor owes a reply for it as well.
  if (queued_) return *std::exchange(queued_, std::nullopt);
  // Waiting is set in advance; only a reply that moves the state on or queues something prevents
  // the next poll from ending in the pending error.
  const Sub sub = std::exchange(sub_, Sub::Waiting);
  switch (sub) {
    case Sub::Start: return {OpeningPoll::Source{kProbeSource}};
    case Sub::NextItem: {
      if (next_ < items_.size()) {
        current_ = std::move(items_[next_++]);
        return {OpeningPoll::Source{meshes_mode_ ? kItemOffset : kProbeMatrix}};
      }
      sub_ = Sub::Finished;
      current_.reset();
      items_.clear();
      next_ = 0;
      std::optional<ProbePlacement> placement = std::exchange(placement_, std::nullopt);
      // The placement is created by the ProbeSource reply, so reaching the end of the list without
      // one means the items were never admitted. An admitted opening with no items yields an empty
      // result instead.
      if (!placement) return {OpeningPoll::Done{std::unexpected(probe_protocol("opening probe completed without admission"))}};
      if (meshes_mode_) return {OpeningPoll::Done{ProbeOutput{ProbeOutput::Meshes{std::move(placement->placed)}}}};
      return {OpeningPoll::Done{ProbeOutput{ProbeOutput::Bounds{std::move(placement->bounds)}}}};
    }
    case Sub::Waiting:
      sub_ = Sub::Finished;
      return {OpeningPoll::Done{std::unexpected(probe_protocol("opening probe reply pending"))}};
    case Sub::Finished: break;
  }
  sub_ = Sub::Finished;
  return {OpeningPoll::Done{std::unexpected(probe_protocol("opening probe already complete"))}};
}

void OpeningProgram::resume(OpeningReply reply, GeometryRouter& /*router*/) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, OpeningReply::Failed>) {
          complete(std::move(r.error));
        } else if constexpr (std::is_same_v<T, OpeningReply::ProbeSource>) {
          // Nothing moves on here, so the state stays Waiting and the next poll ends the probe
          // with the pending error.
          if (!r.source) return;
          if (!*r.source) {
            complete(std::move(r.source->error()));
            return;
          }
          items_ = std::move((*r.source)->items);
          next_ = 0;
          ProbePlacement p;
          p.transform = (*r.source)->transform;
          p.offset = r.offset;
          p.meshes_mode = meshes_mode_;
          p.cleanup = r.cleanup;
          placement_ = std::move(p);
          sub_ = Sub::NextItem;
        } else if constexpr (std::is_same_v<T, OpeningReply::ItemOffset>) {
          if (!r.offset) {
            // A stop applies to the whole run and must end the probe; other errors cost only the
            // current item.
            if (r.offset.error().is_stop()) {
              complete(std::move(r.offset.error()));
            } else {
              sub_ = Sub::NextItem;  // this item cannot be placed; the others still can
            }
            return;
          }
          // Assigned even when the reply holds no offset, so a value from an earlier item cannot
          // linger; child then falls back to the router's offset.
          item_offset_ = *r.offset;
          queued_ = OpeningPoll{OpeningPoll::Child{}};
        } else if constexpr (std::is_same_v<T, OpeningReply::ProbeMatrix>) {
          if (!r.probe) return;
          if (!*r.probe) {
            complete(std::move(r.probe->error()));
            return;
          }
          if (!placement_) {
            complete(probe_protocol("probe state"));
            return;
          }
          OpeningReady::RotateDepth rotate{placement_->transform, std::nullopt, std::nullopt};
          // An item without an extrusion direction is not a failure: the rotation step answers not
          // found, and the item is still meshed and boxed, only without a depth.
          if (const auto& found = **r.probe) {
            rotate.direction = Vec3d{found->first.x, found->first.y, found->first.z};
            rotate.second = found->second;
          }
          queued_ = OpeningPoll{OpeningPoll::Ready{OpeningReady{std::move(rotate)}}};
        } else if constexpr (std::is_same_v<T, OpeningReply::Depth>) {
          if (!placement_) {
            complete(probe_protocol("probe state"));
            return;
          }
          // Overwritten for every item, so a box never inherits the depth of the item before it.
          placement_->depth = r.found ? std::optional<Vec3d>(r.direction) : std::nullopt;
          queued_ = OpeningPoll{OpeningPoll::Child{}};
        } else if constexpr (std::is_same_v<T, OpeningReply::ChildMeshes>) {
          auto meshes = resource::observe(std::move(r.meshes));
          if (!meshes) {
            if (meshes.error().is_stop()) {
              complete(std::move(meshes.error()));
            } else {
              sub_ = Sub::NextItem;  // an item that does not mesh is left out
            }
            return;
          }
          if (!placement_) {
            complete(probe_protocol("probe state"));
            return;
          }
          // The placement is moved out with the request, carrying the parts gathered so far, and
          // returns in the Placed reply. In between placement_ is empty, which is why the replies
          // that need it check for it first.
          ProbePlacement p = std::move(*std::exchange(placement_, std::nullopt));
          queued_ = OpeningPoll{OpeningPoll::Ready{OpeningReady{OpeningReady::PlaceProbeParts{std::move(*meshes), std::move(p)}}}};
        } else {
          static_assert(std::is_same_v<T, OpeningReply::Placed>);
          placement_ = std::move(r.placement);
          sub_ = Sub::NextItem;
        }
      },
      reply.value);
}

OpeningReply OpeningProgram::source(const core::DecodedEntity& opening, std::uint8_t kind, GeometryRouter& router,
                                    core::EntityDecoder& decoder) const {
  if (kind == kProbeSource) {
    OpeningReply::ProbeSource reply;
    reply.source = router::voids::probe::opening_probe_source(router, opening, decoder);
    reply.offset = router.world_frame().offset;
    // With the probe byte at 2 this gives 2 - 2 = 0.
    reply.cleanup = static_cast<std::uint8_t>(2 - kProbeByte);
    return {std::move(reply)};
  }
  if (kind == kItemOffset && current_) {
    auto offset = router.raw_item_element_offset(*current_, opening, decoder);
    // A stop met while computing the offset is first handed to the resource layer. The check that
    // follows then replaces even a successful offset when a stop is in force, so resume does not
    // carry on with the item.
    if (!offset && offset.error().is_stop()) (void)resource::stop(*offset.error().stop());
    if (auto stop = resource::check_current()) offset = std::unexpected(Error(std::move(*stop)));
    return {OpeningReply::ItemOffset{std::move(offset)}};
  }
  if (kind == kProbeMatrix && current_) {
    const core::DecodedEntity& item = *current_;
    auto probed =
        representation::checked_probe([&] { return representation::extrusion_direction_probe(item, decoder); });
    return {OpeningReply::ProbeMatrix{std::move(probed)}};
  }
  // Reached for an unknown kind, and also for an item request made while no item is current.
  return {OpeningReply::Failed{probe_protocol("opening probe source")}};
}

bool OpeningProgram::waits_for_mapped_item() const noexcept {
  // Looks only at the current item, not at the state; current_ is cleared only when the item list
  // runs out, so the answer can stay true between requests.
  return current_ && current_->ifc_type.kind() == core::IfcType::Kind::IfcMappedItem;
}

Result<NestedProgram> OpeningProgram::child(GeometryRouter& router) const {
  if (!current_) return std::unexpected(probe_protocol("opening probe child"));
  if (waits_for_mapped_item()) return NestedProgram{GeometryProgram(MappingControl::plain(*current_)), true, false};
  // Only meshes mode ever sets an item offset, so in bounds mode the router's own offset is used.
  // Mapped items have returned above and take no offset here.
  const Vec3d frame = item_offset_ ? *item_offset_ : router.world_frame().offset;
  return NestedProgram{GeometryProgram(ItemControl(*current_, frame, false)), false, false};
}

Result<std::vector<Mesh>> OpeningChild::run(NestedProgram nested, GeometryRouter& router, core::EntityDecoder& decoder) {
  auto finish = [&]() -> Result<std::vector<Mesh>> {
    if (nested.parts) return std::move(nested.program).finish_parts();
    auto mesh = std::move(nested.program).finish();
    if (!mesh) return std::unexpected(std::move(mesh.error()));
    std::vector<Mesh> one;
    one.push_back(std::move(*mesh));
    return one;
  };
  // Direct mode checks for a stop once and makes one call. The loop below checks before every
  // request, and wraps failures of the request exchange itself as protocol errors; an empty
  // request means the program is ready to finish.
  if (nested.direct) {
    if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
    if (auto ran = nested.program.run(router, decoder); !ran) return std::unexpected(std::move(ran.error()));
    return finish();
  }
  for (;;) {
    if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
    auto request = nested.program.request();
    if (!request) return std::unexpected(child_protocol(request.error()));
    if (!*request) return finish();
    auto reply = nested.program.execute(**request, router, decoder);
    if (!reply) return std::unexpected(child_protocol(reply.error()));
    if (auto rejected = nested.program.accept(std::move(*reply), router)) return std::unexpected(child_protocol(rejected->error));
  }
}

Result<ProbeOutput> drive(OpeningProgram& probe, const core::DecodedEntity& opening, GeometryRouter& router,
                          core::EntityDecoder& decoder) {
  for (;;) {
    OpeningPoll poll = probe.poll();
    if (auto* done = std::get_if<OpeningPoll::Done>(&poll.value)) return std::move(done->output);
    auto serve = [&]() -> OpeningReply {
      if (auto* source = std::get_if<OpeningPoll::Source>(&poll.value))
        return probe.source(opening, source->kind, router, decoder);
      if (auto* ready = std::get_if<OpeningPoll::Ready>(&poll.value)) return execute(std::move(ready->request));
      auto nested = probe.child(router);
      // A child that cannot be built is returned as a failed reply instead of leaving the loop, so
      // resume alone decides whether the item is skipped or the probe ends.
      if (!nested) return {OpeningReply::ChildMeshes{std::unexpected(std::move(nested.error()))}};
      // child leaves direct false; setting it here makes the nested program run in one call.
      nested->direct = true;
      return {OpeningReply::ChildMeshes{OpeningChild::run(std::move(*nested), router, decoder)}};
    };
    OpeningReply reply = serve();
    probe.resume(std::move(reply), router);
  }
}

}  // namespace opening
}  // namespace korvo::geometry::program
