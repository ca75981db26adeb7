// The item cache control: lookup in the router's item-mesh caches, an item control on a miss, the
// local deduplicating cache, publication under the content signature.
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::program {

// Starts in Lookup. A miss leads through Running and Publish to Done, while a hit or an error goes
// straight to Done. PublishTaken and AcceptTaken mark that the contents of a state are out for the
// moment.
CacheControl::CacheControl(core::DecodedEntity item, Vec3d frame_origin, bool member_face)
    : state_(Lookup{}), item_(std::move(item)), origin_(frame_origin), member_face_(member_face) {}

StageAnswer CacheControl::stage() const {
  return std::visit(
      [](const auto& s) -> StageAnswer {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Lookup>) {
          return stage_kind(0);
        } else if constexpr (std::is_same_v<T, Running>) {
          if (s.item.finished()) return stage_finished();
          return s.item.stage();
        } else if constexpr (std::is_same_v<T, Publish>) {
          return stage_kind(2);
        } else if constexpr (std::is_same_v<T, Done>) {
          return stage_finished();
        } else {
          // PublishTaken and AcceptTaken end up here: the mesh or state is out, and no further
          // request exists until accept has its reply.
          return stage_error(ProgramError::Outstanding);
        }
      },
      state_);
}

// Carries out the request of the current state and leaves the transition to accept. Publish is the
// exception, because it gives its mesh away with the reply.
std::expected<CacheReply, ProgramError> CacheControl::execute(GeometryRouter& router, core::EntityDecoder& decoder) {
  if (std::holds_alternative<Lookup>(state_)) {
    return CacheReply{CacheReply::Lookup{router.admit_item_cache(item_, decoder, origin_)}};
  }
  if (auto* running = std::get_if<Running>(&state_)) {
    auto step = running->item.execute(router, decoder);
    if (!step) return std::unexpected(step.error());
    return CacheReply{CacheReply::Step{std::move(*step)}};
  }
  if (auto* publish = std::get_if<Publish>(&state_)) {
    Mesh mesh = std::move(publish->mesh);
    // Leaving Publish together with its mesh makes a second execute fail as stale instead of
    // publishing a moved-from mesh.
    state_ = PublishTaken{};
    const auto signature = content_signature(mesh);
    // The 0 is only filler. The flag tells a missing signature from a real one of 0, and accept
    // rebuilds the optional from it.
    return CacheReply{CacheReply::Published{std::move(mesh), signature.has_value(), signature.value_or(0)}};
  }
  return std::unexpected(ProgramError::StaleRequest);
}

void CacheControl::accept(CacheReply reply, GeometryRouter& router) {
  // The old state is held aside while the reply is matched against it. A branch that fits sets a
  // new state and returns; the others fall through to the restore at the end.
  State previous = std::exchange(state_, AcceptTaken{});
  if (std::holds_alternative<Lookup>(previous)) {
    if (auto* lookup = std::get_if<CacheReply::Lookup>(&reply.value)) {
      if (!lookup->outcome) {
        state_ = Done{Result<Mesh>(std::unexpected(std::move(lookup->outcome.error())))};
      } else if (auto* hit = std::get_if<Mesh>(&*lookup->outcome)) {
        state_ = Done{Result<Mesh>(std::move(*hit))};
      } else {
        // The admission has to outlast the whole item run, since publishing needs it in the last
        // step.
        admission_ = std::get<router::ItemCacheAdmission>(std::move(*lookup->outcome));
        ItemControl control(item_, origin_, member_face_);
        // This must come before the first execute, because the item control decides about sharing
        // while it is still in its automatic source step.
        if (share_) control.share_mesh();
        state_ = Running{std::move(control)};
      }
      return;
    }
  } else if (auto* running = std::get_if<Running>(&previous)) {
    if (auto* step = std::get_if<CacheReply::Step>(&reply.value)) {
      running->item.accept(std::move(step->step), router);
      if (!running->item.finished()) {
        // The pointer running refers into previous, so it must not be used after this move.
        state_ = std::move(previous);
        return;
      }
      // The item has just reported finished, so the optional holds a value and can be dereferenced
      // unchecked. Shared arrays are copied into the mesh by this call.
      auto result = running->item.take_result();
      if (!*result) {
        state_ = Done{Result<Mesh>(std::unexpected(std::move(result->error())))};
        return;
      }
      auto local = router.accept_local_item_cache(std::move(**result));
      if (!local) {
        state_ = Done{Result<Mesh>(std::unexpected(std::move(local.error())))};
      } else {
        // The mesh returned by the local cache, not the one passed in, is what gets signed and
        // published.
        state_ = Publish{std::move(*local)};
      }
      return;
    }
  } else if (std::holds_alternative<PublishTaken>(previous)) {
    if (auto* published = std::get_if<CacheReply::Published>(&reply.value)) {
      std::optional<router::Key128> signature;
      if (published->has_signature) signature = published->signature;
      router::ItemCacheAdmission admission = admission_.value_or(router::ItemCacheAdmission{});
      state_ = Done{Result<Mesh>(router.publish_item_cache(item_, admission, std::move(published->mesh), signature))};
      return;
    }
  }
  state_ = std::move(previous);  // a reply that does not fit: dropped
}

bool CacheControl::finished() const noexcept { return std::holds_alternative<Done>(state_); }

// Gives the result out once. The state stays Done, so finished remains true and a second call
// returns nothing.
std::optional<Result<Mesh>> CacheControl::take_result() {
  auto* finished_state = std::get_if<Done>(&state_);
  if (!finished_state || !finished_state->result) return std::nullopt;
  auto result = std::move(*finished_state->result);
  finished_state->result.reset();
  return result;
}

}  // namespace korvo::geometry::program
