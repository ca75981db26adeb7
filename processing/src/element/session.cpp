/*
 * Turns one product job into a ProducedElementMeshes record by sending the geometry router one
 * request at a time and falling back when a reply holds nothing to draw. Control runs from
 * with_source_resources through unscoped and drive to run_epoch, which takes the leases and calls
 * plan_live, then step_live until it returns Done, then finish_live. ProductState carries the
 * ladder position, the gathered meshes and the first stop between those calls. A stop met before
 * the work gives an empty record; one met during it leaves the publication unfilled, which drive
 * reports as Unpublished. The context's generation is compared again between steps, so work
 * against an outdated snapshot ends with StaleSource.
 */
#include "element/session.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <variant>
#include <vector>

#include "element/assembly.hpp"
#include "element/degenerate.hpp"
#include "element/element_color.hpp"
#include "korvo/geometry/kernel/element_budget.hpp"
#include "korvo/geometry/resource.hpp"

namespace korvo::processing::element {
namespace {

using core::ProgramStop;
using geometry::GeometryRouter;
namespace resource = geometry::resource;

// ---- Model snapshots --------------------------------------------------------------------------

std::atomic<std::uint64_t> g_production_models{0};
// Process-wide source of protocol ids. The first planned product gets 1, which leaves 0 to a
// Protocol that was not planned yet.
std::atomic<std::uint64_t> g_protocol_ids{0};

using namespace session_work;

// ---- Requests, replies and the protocol guard ----------------------------------------------------

struct SourceStamp {
  // Copied from the context at planning. The three numbers are compared together, so two snapshots
  // of the same generation still differ by their sequence.
  std::uint64_t model = 0;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

// One router request together with the identity of the product that issued it. The protocol id and
// sequence tell apart two requests whose keys are equal.
struct Request {
  std::optional<SourceStamp> stamp;
  RequestKey key;
  std::uint64_t protocol = 0;
  std::uint64_t sequence = 0;

  // The fields each kind carries must agree.
  [[nodiscard]] bool same(const Request& o) const noexcept {
    if (protocol != o.protocol || sequence != o.sequence || key.kind != o.key.kind || stamp != o.stamp) return false;
    // Fields a kind does not use are left out of the comparison: a map id on a kSubMeshes key, for
    // example, makes no difference. The last two kinds carry nothing beyond the kind itself.
    if (key.kind == kTypeMap) return key.map_id == o.key.map_id && key.mode == o.key.mode;
    if (key.kind == kSubMeshes) return key.mode == o.key.mode && key.plain == o.key.plain;
    return true;
  }
};

// The request kind a payload answers (a stop answers any).
std::optional<std::uint8_t> payload_kind(const WorkPayload& p) {
  // The cases follow the order of the alternatives in WorkPayload, so reordering that variant
  // breaks this mapping without a compile error. Index 1 is StoppedPayload and falls to nullopt.
  switch (p.index()) {
    case 0: return kSubMeshes;
    case 2: return kTypeMap;
    case 3: return kWithOpenings;
    case 4: return kPlain;
    default: return std::nullopt;
  }
}

// Four kinds give five classes, because kSubMeshes splits on the plain flag: plain gives 0,
// otherwise 1.
std::uint8_t reply_class(const RequestKey& key) {
  switch (key.kind) {
    case kTypeMap: return 2;
    case kWithOpenings: return 3;
    case kPlain: return 4;
    default: return key.plain ? 0 : 1;
  }
}

struct Reply {
  Request request;
  WorkPayload payload;
  std::uint8_t cls = 0;
};

// The request in flight. The executed flag divides its life in two: before_execute accepts it
// while the flag is false, before_accept once it is true.
struct Pending {
  Request request;
  bool executed = false;
};

// Holds at most one outstanding request and checks that what is executed and what comes back
// belong to it. The checks change nothing; step_live sets and clears pending itself.
class Protocol {
 public:
  std::optional<SourceStamp> stamp;
  std::optional<Pending> pending;
  std::uint64_t id = 0;
  std::uint64_t sequence = 0;

  // The source is compared first, so a request from another snapshot reports WrongSource whatever
  // is pending. A repeat of a request already executed gets AlreadyExecuted, a different one
  // Unexpected.
  [[nodiscard]] std::optional<WorkError> before_execute(const Request& r) const {
    if (r.stamp != stamp) return WorkError::WrongSource;
    if (!pending) return WorkError::Unexpected;
    if (pending->executed) return pending->request.same(r) ? WorkError::AlreadyExecuted : WorkError::Unexpected;
    return pending->request.same(r) ? std::nullopt : std::optional(WorkError::Unexpected);
  }

  [[nodiscard]] std::optional<WorkError> before_accept(const Reply& reply) const {
    if (reply.request.stamp != stamp) return WorkError::WrongSource;
    if (!pending) return WorkError::Unexpected;
    if (!pending->executed) return pending->request.same(reply.request) ? WorkError::NotExecuted : WorkError::Unexpected;
    if (!pending->request.same(reply.request)) return WorkError::Unexpected;
    if (reply.cls != reply_class(reply.request.key)) return WorkError::WrongReplyClass;
    // A stop may answer a request of any kind, so it passes before the payload check, though its
    // source, request and class must still match.
    if (std::holds_alternative<StoppedPayload>(reply.payload)) return std::nullopt;
    // A kWithOpenings request, for example, must bring a VoidPartsPayload (index 3); a
    // PartsPayload (index 4) maps to kPlain and is refused.
    if (payload_kind(reply.payload) != reply.request.key.kind) return WorkError::WrongPayload;
    return std::nullopt;
  }
};

// ---- The product's state -------------------------------------------------------------------------

enum Ladder : std::uint8_t { kLadderSubMeshes = 0, kLadderOpenings = 1, kLadderPlain = 2, kLadderMaps = 3, kDone = 4 };

struct ProductState {
  Protocol protocol;
  // The next request to issue. Sub-meshes can fall to openings and openings to plain, while maps
  // is a branch of its own that ends when next_map reaches the size of maps. Starting at kDone
  // means an unplanned state asks for nothing.
  Ladder ladder = kDone;
  std::uint8_t layer_mode = 0;
  bool plain = true;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> maps;
  std::size_t next_map = 0;
  Rgba colour;
  // Owner id of the decoder at planning, compared after each request to detect that the decoder
  // changed hands meanwhile.
  std::uint64_t decoder_owner = 0;
  std::vector<MeshData> meshes;
  std::vector<instancing::RawInstanceOccurrence> occurrences;
  std::optional<ProgramStop> stop;
  bool indexed_colour_flag = false;

  // The first stop is kept and later ones do not replace it, so calling this again with the stored
  // stop is harmless. Meshes gathered so far are dropped, since a stopped product must not publish
  // part of its geometry.
  void remember_stop(const ProgramStop& s) {
    if (!stop) stop = s;
    (void)resource::stop(s);
    ladder = kDone;
    meshes.clear();
    occurrences.clear();
  }
};

// Continue means a request was answered and step_live must be called again; Done means nothing is
// left to ask, also because of a stop.
enum class Step : std::uint8_t { Continue, Done };

// The router's indexed-colour flag set to the product's copy for the duration, then saved back.
class FlagSwap {
 public:
  FlagSwap(GeometryRouter& router, bool& product_flag) : router_(router), flag_(product_flag) {
    saved_ = router.indexed_colour_flag();
    router.write_indexed_colour_flag(flag_);
  }
  // A copy would run the destructor a second time and read the router's already restored flag into
  // the product's copy.
  FlagSwap(const FlagSwap&) = delete;
  FlagSwap& operator=(const FlagSwap&) = delete;
  ~FlagSwap() {
    // The order matters: the router's flag is read back before it is overwritten. Restoring first
    // would lose what the request changed and store the router's own value as the product's.
    flag_ = router_.indexed_colour_flag();
    router_.write_indexed_colour_flag(saved_);
  }

 private:
  GeometryRouter& router_;
  bool& flag_;
  bool saved_ = false;
};

// ---- Executing one request ---------------------------------------------------------------------------

}  // namespace

namespace session_work {

// Maps the request kind to one router entry point and folds the result into the matching payload.
// The stop is checked on both sides of the call, so a result computed while a stop came up is
// replaced by StoppedPayload.
WorkPayload execute(const RequestKey& key, const ElementMeshJob& element, const OwnedMeshProductionData& extras,
                    core::EntityDecoder& decoder, GeometryRouter& router) {
  if (auto s = resource::check_current()) return StoppedPayload{*s};
  // Static so that the reference below stays valid, and one empty index serves the calls whose
  // extras carry no voids.
  static const geometry::VoidIndex kNoVoids;
  const geometry::VoidIndex& voids = extras.voids ? *extras.voids : kNoVoids;
  const core::DecodedEntity& product = *element.entity;
  WorkPayload payload;
  switch (key.kind) {
    case kSubMeshes: {
      // Without an opening to subtract, the styled request is the textured one: face sets keep
      // their texture coordinates and images.
      auto result = key.plain
                        ? router.process_element_with_submeshes_textured(product, decoder, extras.textures.get())
                        : router.process_element_with_submeshes_and_voids(product, decoder, voids);
      SubMeshesPayload p;
      // An empty list keeps the default form None, the same as no result at all, and apply then
      // moves on to the openings request.
      if (result && !result->empty()) {
        p.form = SubMeshesPayload::List;
        p.list = std::move(*result);
      } else if (!result && key.plain && element.ifc_type == core::IfcType::IfcAnnotation) {
        // This form ends the ladder in apply: an annotation without a textured result is not tried
        // again with openings or as a plain element.
        p.form = SubMeshesPayload::NoneTextured;
      }
      payload = std::move(p);
      break;
    }
    case kTypeMap: {
      MapPartsPayload p;
      // A map that cannot be decoded leaves parts unset. That is no error: apply adds nothing and
      // the next map follows.
      if (const auto map = decoder.decode_by_id(key.map_id)) {
        auto parts =
            router.process_representation_map_for_product(*map, product, decoder, extras.textures.get());
        if (parts && !parts->empty()) p.parts = std::move(*parts);
      }
      payload = std::move(p);
      break;
    }
    case kWithOpenings: {
      auto taken = router.take_csg_failures_checked();
      // The taken value itself is not used here; the error matters, because it is a stop and has
      // to end the product.
      if (!taken) return StoppedPayload{taken.error()};
      VoidPartsPayload p;
      auto parts = router.process_element_with_voids_parts(product, decoder, voids);
      if (parts) {
        // One part with positions is enough to keep the whole list, empty parts included. Three
        // parts with 0, 0 and 12 positions give a List of all three.
        const bool any = std::any_of(parts->begin(), parts->end(), [](const geometry::Mesh& m) { return !m.positions.empty(); });
        if (any) {
          p.form = VoidPartsPayload::List;
          p.parts = std::move(*parts);
        } else if (router.host_consumed_by_void(element.express_id)) {
          // Kept apart from None so that an element swallowed by its openings yields no mesh. With
          // None, apply would go on to kLadderPlain and request the element uncut. The question is
          // asked when the router returned a list without positions; a missing result stays None.
          p.form = VoidPartsPayload::HostConsumed;
        }
      }
      payload = std::move(p);
      break;
    }
    default: {
      PartsPayload p;
      if (auto parts = router.process_element_parts(product, decoder)) p.parts = std::move(*parts);
      payload = std::move(p);
      break;
    }
  }
  if (auto s = resource::check_current()) return StoppedPayload{*s};
  return payload;
}

}  // namespace session_work

namespace {

using namespace session_work;

// ---- Planning, steps, finishing --------------------------------------------------------------------

class Product {
 public:
  // Keeps references into the job, its context data and its router, so the pointers must be set
  // and both job and decoder must outlive the product.
  Product(const SessionJob& job, core::EntityDecoder& decoder)
      : job_(job), element_(*job.element), extras_(job.context->data), decoder_(decoder), router_(*job.router) {}

  [[nodiscard]] bool stale() const { return job_.context->stale(); }

  // Must run before step_live and finish_live, which return Unpublished while the stamp is unset.
  // It sets the product's identity first, so even a product stopped at entry can be finished.
  void plan_live(const std::optional<ProgramStop>& entry_stop) {
    const OwnedMeshProductionContext& ctx = *job_.context;
    state_.protocol.id = g_protocol_ids.fetch_add(1) + 1;
    state_.protocol.sequence = 0;
    state_.protocol.stamp = SourceStamp{ctx.model_value, ctx.generation, ctx.sequence};
    state_.decoder_owner = decoder_.owner().id();
    // A stop seen before the scopes were entered wins over one found now.
    std::optional<ProgramStop> stop = entry_stop;
    if (!stop) stop = resource::check_current();
    if (stop) {
      state_.ladder = kDone;
      state_.remember_stop(*stop);
      return;
    }
    Plan plan;
    if (extras_.indexed_colours && !extras_.indexed_colours->empty()) {
      // With indexed colours in the run, the product gets its own flag from the reach test, and
      // planning already runs with that flag on the router. Otherwise the product takes over the
      // router's current value.
      state_.indexed_colour_flag =
          element_color::element_reaches_indexed_colour(*element_.entity, *extras_.indexed_colours, decoder_,
                                                        extras_.reach_memo.get());
      FlagSwap swap(router_, state_.indexed_colour_flag);
      plan = plan_element(element_, extras_, decoder_, router_);
    } else {
      state_.indexed_colour_flag = router_.indexed_colour_flag();
      plan = plan_element(element_, extras_, decoder_, router_);
    }
    state_.colour = plan.colour;
    switch (plan.kind) {
      case Plan::kTypeMaps:
        state_.ladder = kLadderMaps;
        state_.maps = std::move(plan.maps);
        break;
      case Plan::kElement:
        state_.ladder = kLadderSubMeshes;
        state_.layer_mode = plan.layer_mode;
        state_.plain = plan.plain;
        break;
      // Any other plan asks the router for nothing, and finish_live then publishes a record
      // without meshes.
      default: state_.ladder = kDone; break;
    }
    // A stop raised while planning discards the plan by setting the ladder back to kDone.
    if (auto s = resource::check_current()) state_.remember_stop(*s);
  }

  // Issues one request, has it executed and applies the reply. An error leaves the product
  // unusable, because the pending request is cleared on the successful path alone.
  std::expected<Step, WorkError> step_live() {
    if (!state_.protocol.stamp) return std::unexpected(WorkError::Unpublished);
    // Pending is still set here if an earlier step returned an error between registering its
    // request and applying the reply.
    if (state_.protocol.pending) return std::unexpected(WorkError::Outstanding);
    if (!state_.stop) {
      if (auto s = resource::check_current()) state_.remember_stop(*s);
    }
    if (state_.stop) return Step::Done;

    RequestKey key;
    switch (state_.ladder) {
      case kLadderSubMeshes:
        key = RequestKey{kSubMeshes, state_.layer_mode, state_.plain, 0};
        break;
      case kLadderOpenings: key = RequestKey{kWithOpenings, 0, false, 0}; break;
      case kLadderPlain: key = RequestKey{kPlain, 0, false, 0}; break;
      case kLadderMaps:
        // With two maps, the first two calls request maps[0] and maps[1]; the third finds next_map
        // at 2 and ends the ladder.
        if (state_.next_map >= state_.maps.size()) {
          state_.ladder = kDone;
          return Step::Done;
        }
        key = RequestKey{kTypeMap, state_.maps[state_.next_map].second, false, state_.maps[state_.next_map].first};
        ++state_.next_map;
        break;
      default: return Step::Done;
    }
    Protocol& protocol = state_.protocol;
    // The sequence is raised before use, so the first request of a product is number 1.
    const Request request{protocol.stamp, key, protocol.id, ++protocol.sequence};
    // Registered before the guard runs, because before_execute refuses a request that is not
    // pending.
    protocol.pending = Pending{request, false};
    if (auto refused = protocol.before_execute(request)) return std::unexpected(*refused);

    WorkPayload payload;
    {
      // The inner block ends the swap right after the request, so the router has its own flag back
      // before the reply is checked. A change made by the request stays in the state for the next
      // one.
      FlagSwap swap(router_, state_.indexed_colour_flag);
      payload = job_.executor != nullptr ? (*job_.executor)(key, element_, extras_, decoder_, router_)
                                         : execute(key, element_, extras_, decoder_, router_);
    }
    // A changed owner id means the decoder the plan was made with is no longer the one in use, so
    // the reply is refused before it is looked at.
    if (decoder_.owner().id() != state_.decoder_owner) return std::unexpected(WorkError::LeaseInvalid);
    if (const auto* stopped = std::get_if<StoppedPayload>(&payload)) state_.remember_stop(stopped->stop);
    protocol.pending->executed = true;
    Reply reply{request, std::move(payload), reply_class(key)};
    // The reply is built from the very request that is pending, so what can still fail here is a
    // payload of the wrong kind, such as an injected executor might return.
    if (auto refused = protocol.before_accept(reply)) return std::unexpected(*refused);

    if (!state_.stop) {
      if (auto s = resource::check_current()) state_.remember_stop(*s);
    }
    // After a stop the payload is dropped unapplied, which keeps the meshes empty as remember_stop
    // left them.
    if (!state_.stop) apply(key, std::move(reply.payload));
    protocol.pending.reset();
    if (!state_.stop) {
      if (auto s = resource::check_current()) state_.remember_stop(*s);
    }
    // Returned even if apply ended the ladder or a stop was just remembered; the next call turns
    // either into Done.
    return Step::Continue;
  }

  // Finishes the product: fills the publication, or returns the stop that ended it.
  std::expected<std::optional<ProgramStop>, WorkError> finish_live(std::optional<ProducedElementMeshes>& publication,
                                                                   std::uint64_t dropped) {
    if (!state_.protocol.stamp) return std::unexpected(WorkError::Unpublished);
    // Returns the stored stop, not necessarily the one passed in, since remember_stop keeps the
    // earliest. The router's recorded CSG failures are quarantined because they will not be
    // published with a record.
    auto stopped = [&](const ProgramStop& s) -> std::expected<std::optional<ProgramStop>, WorkError> {
      state_.remember_stop(s);
      router_.quarantine_recorded_csg_failures();
      return std::optional<ProgramStop>(*state_.stop);
    };
    if (state_.stop) return stopped(*state_.stop);
    if (auto s = resource::check_current()) return stopped(*s);
    // Reached without a stop while requests are still to be issued, that is, when step_live was
    // not run until Done.
    if (state_.ladder != kDone) return std::unexpected(WorkError::Unfinished);
    if (state_.protocol.pending) return std::unexpected(WorkError::Outstanding);
    // An opening, or a subtype of it, gets the type's default colour over whatever was resolved
    // during assembly. Texture and coordinates go too, so that the colour is not covered.
    if (element_.ifc_type.is_subtype_of(core::IfcType::IfcOpeningElement)) {
      const Rgba opening = style::default_color_for_type(core::IfcType::IfcOpeningElement);
      for (MeshData& m : state_.meshes) {
        m.color = opening;
        m.texture.reset();
        m.uvs.reset();
      }
      for (auto& o : state_.occurrences) o.color = opening;
    }
    // Collected before the record is built, so an error here can still end the product as a stop
    // with the publication untouched.
    auto failures = router_.finish_product_csg_failures();
    if (!failures) return stopped(failures.error());
    ProducedElementMeshes produced;
    produced.meshes = std::move(state_.meshes);
    produced.occurrences = std::move(state_.occurrences);
    produced.csg_failures = std::move(*failures);
    produced.degenerate_dropped = dropped;
    // The caller owns this optional, so the record outlives the product and drive can still
    // recover its CSG failures if a later check refuses it.
    publication = std::move(produced);
    // An empty optional means finished without a stop.
    return std::optional<ProgramStop>{};
  }

 private:
  // Turns a reply into meshes and chooses the next rung. It must run before the next step_live,
  // which reads the ladder set here.
  void apply(const RequestKey& key, WorkPayload payload) {
    if (auto* sub = std::get_if<SubMeshesPayload>(&payload)) {
      if (sub->form == SubMeshesPayload::NoneTextured) {
        state_.ladder = kDone;
      } else if (sub->form == SubMeshesPayload::None) {
        state_.ladder = kLadderOpenings;
      } else {
        Assembled assembled = assemble_sub_meshes(std::move(sub->list), element_, state_.colour, key.mode, extras_,
                                                  decoder_);
        // A filled list can still assemble to nothing. The ladder then goes on to openings, just
        // as for the form None.
        if (!assembled.meshes.empty() || !assembled.occurrences.empty()) {
          state_.meshes = std::move(assembled.meshes);
          state_.occurrences = std::move(assembled.occurrences);
          state_.ladder = kDone;
        } else {
          state_.ladder = kLadderOpenings;
        }
      }
    } else if (auto* voids = std::get_if<VoidPartsPayload>(&payload)) {
      if (voids->form == VoidPartsPayload::HostConsumed) {
        state_.ladder = kDone;
      } else if (voids->form == VoidPartsPayload::None) {
        state_.ladder = kLadderPlain;
      } else {
        assemble_parts(std::move(voids->parts), element_, state_.colour, extras_, decoder_, state_.meshes);
        // A List is final: plain is not tried even if assembling adds no mesh.
        state_.ladder = kDone;
      }
    } else if (auto* parts = std::get_if<PartsPayload>(&payload)) {
      state_.ladder = kDone;
      assemble_parts(std::move(parts->parts), element_, state_.colour, extras_, decoder_, state_.meshes);
    } else if (auto* map = std::get_if<MapPartsPayload>(&payload)) {
      // The ladder is left alone here, since step_live walks the maps by next_map. Parts of
      // successive maps gather in the same mesh vector.
      if (map->parts) {
        assemble_map_parts(std::move(*map->parts), key.map_id, key.mode, element_, state_.colour, extras_, decoder_,
                           state_.meshes);
      }
    }
  }

  const SessionJob& job_;
  const ElementMeshJob& element_;
  const OwnedMeshProductionData& extras_;
  core::EntityDecoder& decoder_;
  GeometryRouter& router_;
  ProductState state_;
};

// ---- Leases and the product epoch ---------------------------------------------------------------

struct ActiveOwner {
  core::ExecutionChildCapability router;
  core::ExecutionChildCapability decoder;
};

// Epochs running on this thread, innermost last. A nested product borrows from these capabilities
// instead of asking for a fresh lease on an owner its own thread already holds.
thread_local std::vector<ActiveOwner> t_active_owners;

struct Leases {
  std::optional<core::ExecutionLease> router;
  std::optional<core::ExecutionLease> decoder;
};

// Leases inherited from an enclosing product epoch on this thread, then fresh ones for the rest.
std::expected<Leases, WorkError> take_leases(GeometryRouter& router, core::EntityDecoder& decoder) {
  Leases leases;
  const core::ExecutionOwner& router_owner = router.execution_owner();
  const core::ExecutionOwner& decoder_owner = decoder.owner();
  auto inherit = [&](auto cap_of, const core::ExecutionOwner& owner,
                     std::optional<core::ExecutionLease>& out) -> std::optional<WorkError> {
    // Searches from the innermost epoch outwards. An entry of another owner is skipped, any other
    // refusal ends the search with LeaseInvalid, and finding nothing is no error: the lease stays
    // empty for the steps below.
    for (auto it = t_active_owners.rbegin(); it != t_active_owners.rend(); ++it) {
      auto lease = cap_of(*it).try_lease(owner.id(), owner.generation());
      if (lease) {
        out.emplace(std::move(*lease));
        return std::nullopt;
      }
      if (lease.error() != core::ExecutionLeaseError::OtherOwner) return WorkError::LeaseInvalid;
    }
    return std::nullopt;
  };
  if (auto e = inherit([](ActiveOwner& a) -> core::ExecutionChildCapability& { return a.router; }, router_owner,
                       leases.router)) {
    return std::unexpected(*e);
  }
  if (auto e = inherit([](ActiveOwner& a) -> core::ExecutionChildCapability& { return a.decoder; }, decoder_owner,
                       leases.decoder)) {
    return std::unexpected(*e);
  }
  if (!leases.decoder) {
    // Three outcomes: an error refuses the product, a lease is used, and an empty result falls
    // through to a fresh lease.
    auto borrowed = decoder.try_source_execution_lease();
    if (!borrowed) return std::unexpected(WorkError::LeaseInvalid);
    if (*borrowed) leases.decoder.emplace(std::move(**borrowed));
  }
  // With nothing inherited or borrowed, the decoder is leased before the router. If the router is
  // busy, the decoder lease goes away with the local value.
  if (!leases.router && !leases.decoder) {
    auto d = decoder.try_execution_lease();
    if (!d) return std::unexpected(WorkError::LeaseBusy);
    leases.decoder.emplace(std::move(*d));
    auto r = router.try_execution_lease();
    if (!r) return std::unexpected(WorkError::LeaseBusy);
    leases.router.emplace(std::move(*r));
    return leases;
  }
  if (!leases.router) {
    auto r = router.try_execution_lease();
    if (!r) return std::unexpected(WorkError::LeaseBusy);
    leases.router.emplace(std::move(*r));
  }
  if (!leases.decoder) {
    auto d = decoder.try_execution_lease();
    if (!d) return std::unexpected(WorkError::LeaseBusy);
    leases.decoder.emplace(std::move(*d));
  }
  return leases;
}

// Runs `work` as one unit of work on each lease, with the decoder work's epoch as the thread's
// source stop and the two child capabilities on the active-owner stack.
template <class Work>
std::optional<WorkError> product_epoch(Leases& leases, GeometryRouter& router, core::EntityDecoder& decoder,
                                       Work&& work) {
  // Work begins on the router first and the decoder second, and is committed in reverse. A failure
  // of either, or of the validation after it, refuses the product even if its meshes are complete.
  const core::ExecutionOwner& ro = router.execution_owner();
  const core::ExecutionOwner& dc = decoder.owner();
  auto router_work = leases.router->begin_synchronous_work(ro.id(), ro.generation());
  if (!router_work) return WorkError::LeaseInvalid;
  auto decoder_work = leases.decoder->begin_synchronous_work(dc.id(), dc.generation());
  if (!decoder_work) return WorkError::LeaseInvalid;
  {
    core::ExecutionSourceScope source_scope =
        decoder_work->source_borrow_scope_with_resources(resource::current_source_context());
    // Declared outside the if so that the source stop stays installed while the work runs. Without
    // a handle the current stop is left as it is.
    std::optional<resource::Restore> source_stop;
    if (auto child = decoder_work->child_capability().try_lease(dc.id(), dc.generation())) {
      if (auto handle = child->source_stop_handle(); handle && *handle) source_stop.emplace(resource::with_source_stop(**handle));
    }
    // Remembered to bring the stack back to the enclosing epoch's length: with one epoch already
    // active the depth is 1, the work sees 2 entries, and 1 remains afterwards.
    const std::size_t depth = t_active_owners.size();
    t_active_owners.push_back(ActiveOwner{router_work->child_capability(), decoder_work->child_capability()});
    std::forward<Work>(work)();
    t_active_owners.resize(depth);
  }
  // Comes after the block, so the source scope and source stop have ended before either unit of
  // work is committed.
  if (!std::move(*decoder_work).commit(dc.id(), dc.generation())) return WorkError::LeaseInvalid;
  if (!std::move(*router_work).commit(ro.id(), ro.generation())) return WorkError::LeaseInvalid;
  if (!leases.router->validate(ro.id(), ro.generation()) || !leases.decoder->validate(dc.id(), dc.generation())) {
    return WorkError::LeaseInvalid;
  }
  return std::nullopt;
}

std::expected<void, WorkError> run_epoch(const SessionJob& job, core::EntityDecoder& decoder,
                                         std::optional<ProducedElementMeshes>& publication) {
  GeometryRouter& router = *job.router;
  auto leases = take_leases(router, decoder);
  if (!leases) return std::unexpected(leases.error());
  {
    const core::ExecutionOwner& ro = router.execution_owner();
    const core::ExecutionOwner& dc = decoder.owner();
    if (!leases->router->validate(ro.id(), ro.generation()) || !leases->decoder->validate(dc.id(), dc.generation())) {
      return std::unexpected(WorkError::LeaseInvalid);
    }
  }
  // Read before the product's scopes are entered and passed to plan_live, so such a stop prevents
  // planning and also skips settling the router's CSG failures.
  const std::optional<ProgramStop> entry_stop = resource::check_current();
  auto kernel_state = geometry::kernel::budget::state::ElementState::make();
  degenerate::ElementState element_state;

  // Stays Unpublished if the work is not run at all, so that case cannot pass for a success.
  std::expected<std::optional<ProgramStop>, WorkError> outcome = std::unexpected(WorkError::Unpublished);
  bool ran = false;
  auto work = [&] {
    if (ran) return;  // the work runs once
    ran = true;
    auto poll = geometry::kernel::budget::PollScope::enter(kernel_state);
    outcome = element_state.with_scope([&]() -> std::expected<std::optional<ProgramStop>, WorkError> {
      Product product(job, decoder);
      if (!entry_stop) router.settle_opaque_csg_failures();
      if (product.stale()) return std::unexpected(WorkError::StaleSource);
      product.plan_live(entry_stop);
      for (;;) {
        // Checked before each request, so a model that has moved on ends the product without
        // another router call.
        if (product.stale()) return std::unexpected(WorkError::StaleSource);
        auto step = product.step_live();
        if (!step) return std::unexpected(step.error());
        if (*step == Step::Done) break;
      }
      if (product.stale()) return std::unexpected(WorkError::StaleSource);
      auto finished = product.finish_live(publication, element_state.dropped());
      if (!finished) return finished;
      // The publication may be filled by now. The error makes drive discard it and hand its CSG
      // failures back to the router.
      if (product.stale()) return std::unexpected(WorkError::StaleSource);
      return finished;
    });
  };
  const std::optional<WorkError> epoch_error =
      router.with_product_csg_scope([&] { return product_epoch(*leases, router, decoder, work); });
  // Stands before the error returns, so what is pending is published for refused products too.
  element_state.publish_pending();
  // An epoch error outranks the outcome: a product that finished is still refused if its work
  // could not be committed.
  if (epoch_error) return std::unexpected(*epoch_error);
  if (!outcome) return std::unexpected(outcome.error());
  // The stop is reported again now that the product's scopes are left. The function still
  // succeeds, with the publication empty.
  if (*outcome) (void)resource::stop(**outcome);
  return {};
}

// Staleness is tested before the stop, so an outdated context is an error even when a stop is
// pending. A pending stop alone gives an empty record.
std::expected<ProducedElementMeshes, ProductionContextError> unscoped(const SessionJob& job,
                                                                      core::EntityDecoder& decoder) {
  if (job.context->stale()) return std::unexpected(ProductionContextError::StaleSource);
  if (resource::check_current()) return ProducedElementMeshes{};
  auto produced = drive(job, decoder);
  if (!produced) return std::unexpected(public_error(produced.error()));
  return std::move(*produced);
}

}  // namespace

ProductionModel ProductionModel::create() {
  ProductionModel model;
  model.state_ = std::make_shared<ModelState>();
  model.value_ = g_production_models.fetch_add(1) + 1;
  return model;
}

std::shared_ptr<const OwnedMeshProductionContext> ProductionModel::snapshot(OwnedMeshProductionData data) const {
  auto ctx = std::make_shared<OwnedMeshProductionContext>();
  ctx->data = std::move(data);
  // Shared with the model, not copied, so stale() sees later changes: a snapshot taken at
  // generation 3 turns stale once the model stands at 4.
  ctx->model = state_;
  ctx->model_value = value_;
  ctx->generation = state_->generation.load();
  // Counted per model and starting at 1, so snapshots of the same generation can be told apart.
  ctx->sequence = state_->snapshots.fetch_add(1) + 1;
  return ctx;
}

// Callers learn whether a newer snapshot is needed; every other work error becomes Refused.
ProductionContextError public_error(WorkError error) noexcept {
  return error == WorkError::StaleSource ? ProductionContextError::StaleSource : ProductionContextError::Refused;
}

std::expected<ProducedElementMeshes, WorkError> drive(const SessionJob& job, core::EntityDecoder& decoder) {
  std::optional<ProducedElementMeshes> publication;
  auto ran = run_epoch(job, decoder, publication);
  if (!ran) {
    // A late stale check or a failed commit can refuse a product whose record is already filled.
    // Its CSG failures were taken out of the router and are handed back here, since they would be
    // lost with the record.
    if (publication) job.router->quarantine_unpublished_csg_failures(std::move(publication->csg_failures));
    return std::unexpected(ran.error());
  }
  // The run ended without an error but a stop kept finish_live from filling the record.
  if (!publication) return std::unexpected(WorkError::Unpublished);
  return std::move(*publication);
}

std::expected<ProducedElementMeshes, ProductionContextError> with_source_resources(core::EntityDecoder& decoder,
                                                                                   const SessionJob& job) {
  std::optional<core::SourceResourceContext> context;
  std::optional<core::SourceStopHandle> stop_handle;
  // The lease is held for this block alone. The context and stop handle are copied out, because
  // they are needed after it has gone.
  if (auto borrowed = decoder.try_source_execution_lease(); borrowed && *borrowed) {
    if (auto resources = (*borrowed)->source_resource_context(); resources && *resources) context = **resources;
    if (auto handle = (*borrowed)->source_stop_handle(); handle && *handle) stop_handle = **handle;
  }
  // Both parts are needed for the source scopes; with one missing, the product runs under whatever
  // control the thread already has.
  if (!context || !stop_handle) return unscoped(job, decoder);

  // Source-scoped: the source's stop and account govern the product.
  resource::Restore source_stop = resource::with_source_stop(*stop_handle);
  auto account = resource::account_from_source_context(*context);
  if (!account) {
    (void)resource::stop(account.error());
    return unscoped(job, decoder);
  }
  // These scope objects are locals, so they are left in reverse order of declaration, the
  // account's scope before the terminal scope and the source stop last.
  std::optional<resource::TerminalScope> terminal = resource::terminal_scope();
  if (!account->has_record()) return unscoped(job, decoder);
  resource::Restore installed = account->source_scope();
  // Kept in a local so that the stop is checked once more while the source's scopes are still
  // installed.
  auto result = unscoped(job, decoder);
  (void)resource::check_current();
  return result;
}

}  // namespace korvo::processing::element
