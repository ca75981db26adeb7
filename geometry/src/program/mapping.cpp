// The mapping control: one mapped item (plain or styled) or one representation map of a product's
// type, expanded depth first on an explicit stack of levels under the logical budget.
#include <algorithm>

#include <fmt/format.h>

#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/frame_parts.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/shared_arrays.hpp"
#include "router/diagnostics/held_failures.hpp"
#include "router/mapped.hpp"
#include "router/state.hpp"
#include "router/textured.hpp"

namespace korvo::geometry::program {

using core::DecodedEntity;
using Kind = core::IfcType::Kind;

namespace detail {

// Carries an accumulator out of the control and back: a Deliver step moves one of the three
// containers in here, adds to it, and accept puts it back where it came from according to the
// alternative held.
struct LevelContent {
  std::variant<router::SourceParts, std::vector<TypePart>, SubMeshCollection> value;
};
void opaque_delete(LevelContent* p) noexcept { delete p; }

namespace mapping {

// Marks a level or result that has no mapped item of its own, as for a type map or a shared
// template.
inline constexpr std::uint32_t kNoItem = 0xFFFFFFFFu;
// A mapped item is refused when this many counted levels are already open: with 31 open it may
// still enter, with 32 it fails.
inline constexpr std::size_t kMaxDepth = 32;

// Where a template's occurrence sits.
struct Placement {
  std::optional<Matrix4> transform;
  std::uint32_t source_id = 0;
};

// Decides how a level ends. Occurrence meshes are placed and handed to the level below; Shared
// ones are published and replaced by a placeholder; a TypeMap goes through its origin frame;
// Styled levels write sub-meshes straight into the styled output.
enum class SinkKind : std::uint8_t { Occurrence, Shared, TypeMap, Styled };

// One open representation on the explicit stack: the items still to expand, the cursor into them
// and the parts gathered so far. Nested mapped items push another level, and the back of the stack
// is the one being worked on.
struct Level {
  std::optional<Matrix4> frame;
  SinkKind sink = SinkKind::Occurrence;
  Placement shared;                      // Shared: the template's placement
  std::optional<TemplateClaim> claim;    // Styled
  std::size_t styled_start = 0;          // Styled: the styled output's length when the level began
  router::SourceParts parts;
  std::vector<DecodedEntity> items;
  std::size_t next = 0;
  std::uint32_t mapped_item = kNoItem;
  std::uint32_t source_id = 0;
  std::uint32_t representation_id = 0;
  std::size_t failures_before = 0;  // the router's held boolean failures when the level began
  bool body = false;         // entering it first counted its source as a body source
  bool body_source = false;  // its representation is a body representation (or has no type)
  bool incomplete = false;
};

// All that a styled level needs, held until its items are materialized. The body flags are settled
// before this is built, and a claim in here has no level yet to release it.
struct Pending {
  std::optional<Matrix4> frame;
  std::optional<TemplateClaim> claim;
  DecodedEntity representation;
  std::uint32_t mapped_item = kNoItem;
  std::uint32_t source_id = 0;
  bool body = false;
  bool body_source = false;
};

namespace action {
struct EnterMapped {
  DecodedEntity item;
};
struct EnterStyledMapped {
  DecodedEntity item;
};
// Carries no data because the map and its product sit in the state's type_slot, where later steps
// need them too.
struct EnterTypeMap {};
struct MaterializeShared {
  Placement placement;
  DecodedEntity representation;
};
struct MaterializePending {
  Pending pending;
};
struct TexturedItem {
  DecodedEntity item;
};
// A nested control that may need many execute and accept rounds. The action stays in place between
// them, and the item is kept beside it to name the result or to report a drop.
struct Child {
  std::variant<ItemControl, CacheControl> control;
  DecodedEntity item;
};
// A finished mesh on its way into an accumulator; the kind selects which one and whether the
// offset is added first.
struct Deliver {
  enum class Kind : std::uint8_t { Mesh, Parts, Textured, SubMesh };
  Kind kind = Kind::Mesh;
  std::uint32_t item_id = 0;
  std::vector<Mesh> meshes;
  std::vector<float> uvs;  // Textured
  std::shared_ptr<const SharedArrays> shared;  // SubMesh: the arrays of a shared item's hit
};
struct CloseLevel {};
struct OriginFrame {};
struct FinishTypeMap {
  std::optional<Matrix4> origin;
};
// Meshes to be moved into an occurrence's frame. They come either in meshes, from a level just
// finished, or in cached, from a source meshed earlier; a cached mesh replaces whatever meshes
// holds.
struct Place {
  std::optional<Matrix4> frame;
  std::vector<Mesh> meshes;
  std::shared_ptr<const Mesh> cached;
  std::uint32_t mapped_item = kNoItem;
  std::uint32_t source_id = 0;
  bool incomplete = false;
};
struct Placeholder {
  Placement placement;
};
// The final state. The optional is emptied when the result is taken, while the action stays
// Complete.
struct Complete {
  std::optional<Result<MappingOutput>> result;
};
// Means that the action was moved out, by a step whose reply is awaited or by a transition under
// way. In accept, replies to consumed steps are recognised by this state and by their own type.
struct Busy {};
using Action = std::variant<EnterMapped, EnterStyledMapped, EnterTypeMap, MaterializeShared, MaterializePending,
                            TexturedItem, Child, Deliver, CloseLevel, OriginFrame, FinishTypeMap, Place, Placeholder,
                            Complete, Busy>;
}  // namespace action

// The outcome of one step, fed to reduce.
struct Event {
  // Go on with the next item, or close the level if there is none.
  struct Continue {};
  // A nested source is finished, and its meshes go to the level now on top.
  struct Parts {
    std::vector<Mesh> meshes;
    std::uint32_t mapped_item = kNoItem;
    bool incomplete = false;
  };
  // Something nested failed; the level now on top judges whether the error can be survived.
  struct Failed {
    Error error;
    std::uint32_t mapped_item = kNoItem;
  };
  std::variant<Continue, Parts, Failed> value;
};

}  // namespace mapping

// What survives between calls. Steps move pieces out of it and accept moves them back, so between
// an execute and its accept some members may be empty.
struct MappingState {
  mapping::action::Action action;
  SubMeshCollection styled_output;
  std::optional<std::pair<DecodedEntity, DecodedEntity>> type_slot;  // (representation map, product)
  // The accepted budget. A step charges a shared working one, which travels out in the reply and
  // replaces this on accept.
  LogicalBudget budget;
  // Textured parts of a type map, kept apart from the level's merged parts until finish_type_map
  // joins the two.
  std::vector<TypePart> textured_outputs;
  std::vector<mapping::Level> levels;
  // Borrowed and possibly null; the index has to outlive the control.
  const texture::TextureIndex* textured_items = nullptr;
  std::uint8_t template_flag = 0;
  // Set once by a logical refusal and not cleared again: sources closed afterwards are cut short
  // and must not be published for other occurrences.
  bool refused = false;
  MappingControl::Mode mode = MappingControl::Mode::Plain;
  Vec3d rtc_offset{0.0, 0.0, 0.0};
};
void opaque_delete(MappingState* p) noexcept { delete p; }

}  // namespace detail

namespace {

using namespace detail::mapping;
using namespace detail::mapping::action;
using detail::LevelContent;
using detail::MappingState;

Error walk_error(std::string text) { return Error::geometry(std::move(text)); }

// The text of a decoder error that names a record the file does not hold ("Entity #9 not found").
std::optional<std::string> missing_record(const Error& error) {
  // Unwraps two layers, a core error and then a parse error, and matches the text at both ends.
  // Any other kind of error gives nothing, so the caller counts by item type.
  const auto* wrapped = std::get_if<Error::Core>(&error.variant());
  if (wrapped == nullptr) return std::nullopt;
  const auto* parse = std::get_if<core::Error::ParseError>(&wrapped->error.variant());
  if (parse == nullptr || !parse->message.starts_with("Entity #") || !parse->message.ends_with(" not found")) {
    return std::nullopt;
  }
  return parse->message;
}

// Counts a dropped item under the current recording switch. An item dropped because a record it
// needs is missing (a file cut short, a broken reference) is counted under that record's error: it
// is not of a kind this engine leaves out, and the error says what to look for in the file.
void count_drop(GeometryRouter& router, const core::IfcType& type, const Error* cause) {
  const auto missing = cause != nullptr ? missing_record(*cause) : std::nullopt;
  if (!missing) {
    router.record_unsupported_item(type);
    return;
  }
  // This path writes the counter directly, so it has to honour the innermost recording switch
  // itself. With no switch on the stack the drop is counted.
  auto& state = router.state().unsupported;
  if (!state.recording_switches.empty() && !state.recording_switches.back()) return;
  ++state.counts[*missing];
}

// Adds the router's offset to the origin of a rebased mesh and clears the flag, so a second call
// changes nothing: an origin x of 1 with an offset of 1000 becomes 1001 once and stays there.
void add_offset(Mesh& mesh, GeometryRouter& router) {
  if (!mesh.rtc_rebased) return;
  const Vec3d& offset = router.rtc_offset();
  for (std::size_t a = 0; a < 3; ++a) mesh.origin[a] += offset[a];
  mesh.rtc_rebased = false;
}

// The transitions of the control. They run inside accept, take the outcome of a step and leave the
// next action in the state. The code here meshes nothing and reads no records through a decoder.
struct Machine {
  MappingState& s;
  GeometryRouter& router;

  Level* top() { return s.levels.empty() ? nullptr : &s.levels.back(); }
  // With no level open the root item itself is concerned, and its drops are counted.
  bool top_body() { return s.levels.empty() ? true : s.levels.back().body; }

  void complete(Result<MappingOutput> result) { s.action = Complete{std::move(result)}; }

  // Gives a claim back as not produced. A claim without a reservation has nothing to settle and is
  // merely cleared.
  void release_claim(std::optional<TemplateClaim>& claim) {
    if (claim && claim->reservation) router::mapped::settle_template(router, std::move(*claim), false);
    claim.reset();
  }

  // A representation without a type counts as a body. The && matters: a source that is not a body
  // is never noted as counted, and for a body source the router's answer decides whether drops
  // inside it are recorded for this occurrence.
  std::pair<bool, bool> body_flags(const DecodedEntity& representation, std::uint32_t source_id) {
    const auto type = representation::effective_rep_type(representation);
    const bool body_source = !type || representation::is_body_representation(*type);
    const bool body = body_source && router.note_counted_mapped_source(source_id);
    return {body, body_source};
  }

  // The switch is pushed just around the count, so it cannot affect items reported later.
  void report_drop(const core::IfcType& type, bool body, const Error* cause = nullptr) {
    router.push_unsupported_recording(body);
    count_drop(router, type, cause);
    router.pop_unsupported_recording();
  }

  // A dropped item: counted and skipped when recoverable, else the error that fails the level.
  Event record_drop(const DecodedEntity& item, Error error, bool body) {
    // The router takes the error and hands it back inside the verdict, so both the fatal path and
    // the report below read it from there.
    auto verdict = router.recoverable_source_error(std::move(error));
    if (!verdict.recoverable) return fail_level(std::move(verdict.error));
    report_drop(item.ifc_type, body, &verdict.error);
    return Event{Event::Continue{}};
  }

  // Abandons the top level with its parts and remaining items, and returns the error as an event
  // for the level below. With no level open the error passes through unchanged.
  Event fail_level(Error error) {
    if (s.levels.empty()) return Event{Event::Failed{std::move(error), kNoItem}};
    Level level = std::move(s.levels.back());
    s.levels.pop_back();
    release_claim(level.claim);
    return Event{Event::Failed{std::move(error), level.mapped_item}};
  }

  // Opens a level for a source whose items are already materialized. It only pushes the level;
  // callers follow with a Continue event, which picks the first item.
  void enter_source(std::uint32_t mapped_item, std::uint32_t source_id, std::optional<Matrix4> frame,
                    const DecodedEntity& representation, std::vector<DecodedEntity> items, SinkKind sink,
                    Placement shared) {
    const auto [body, body_source] = body_flags(representation, source_id);
    Level level;
    level.frame = std::move(frame);
    level.sink = sink;
    level.shared = std::move(shared);
    level.items = std::move(items);
    level.mapped_item = mapped_item;
    level.source_id = source_id;
    level.representation_id = representation.id;
    // Snapshot for finish_level, which compares it with the later count to see whether boolean
    // failures were recorded while this source was open.
    level.failures_before = router::diagnostics::held_bool_failure_count(router);
    level.body = body;
    level.body_source = body_source;
    s.levels.push_back(std::move(level));
  }

  // The root level of a type map does not count as nesting: with three levels open in that mode
  // the depth is two.
  std::size_t open_levels_counted() const {
    std::size_t n = s.levels.size();
    if (s.mode == MappingControl::Mode::TypeMap && n > 0) --n;
    return n;
  }

  // Checks depth first, then cycles. The limit bounds chains that never repeat, while the cycle
  // test stops a repeated item or map as soon as it comes up.
  std::optional<Error> nesting_error(const DecodedEntity& item, std::size_t counted) const {
    if (counted >= kMaxDepth) {
      return walk_error(fmt::format("MappedItem nesting exceeded maximum depth of {} at #{}", kMaxDepth, item.id));
    }
    // A cycle may pass through other mapped items: one that names the map of an open level maps
    // back into itself as surely as one that is itself open.
    const core::AttributeValue* source = item.get(0);
    const std::optional<std::uint32_t> map = source ? source->as_entity_ref() : std::nullopt;
    for (const Level& level : s.levels) {
      if (level.mapped_item == item.id || (map && level.source_id == *map)) return cycle_error(item.id);
    }
    return std::nullopt;
  }

  static Error cycle_error(std::uint32_t item) {
    return walk_error(fmt::format("Detected cyclic IfcMappedItem reference at #{}", item));
  }

  // Whether the representation is already open: a map of its own that leads back into it is a cycle
  // through another map.
  bool representation_open(std::uint32_t representation) const {
    return std::any_of(s.levels.begin(), s.levels.end(),
                       [&](const Level& level) { return level.representation_id == representation; });
  }

  // Chooses the step for a plain item; nothing, or an event when the item is dropped.
  std::optional<Event> select_plain(DecodedEntity item) {
    const Vec3d frame = router.world_frame().offset;
    const bool styled_root = s.mode == MappingControl::Mode::Styled && s.levels.empty();
    // The items of a mapped representation repeat with every occurrence: their meshes are shared.
    const bool mapped_level = !s.levels.empty();
    // Styled content is meshed by an ItemControl, whose result is later delivered as a sub-mesh
    // under its item id. The other branch goes through a CacheControl, and its mesh is merged into
    // the level's parts.
    if (styled_root || (top() != nullptr && top()->sink == SinkKind::Styled)) {
      ItemControl control(item, frame, false);
      if (mapped_level) control.share_mesh();
      s.action = Child{std::move(control), std::move(item)};
      return std::nullopt;
    }
    // A refused length unit has the same effect as a missing processor: the item is dropped before
    // a control is built.
    if (!router.length_unit_refused() && router.processor(item.ifc_type)) {
      CacheControl control(item, frame, false);
      if (mapped_level) control.share_mesh();
      s.action = Child{std::move(control), std::move(item)};
      return std::nullopt;
    }
    return record_drop(item, walk_error("no processor"), top_body());
  }

  // Dispatches one item of the top level; an event when it is dropped at once.
  std::optional<Event> dispatch(DecodedEntity item) {
    // Chooses by the level's sink and the item's type. The order matters: mapped items are sorted
    // out before the textured lookup, and what remains goes to select_plain.
    Level& level = s.levels.back();
    const bool mapped = item.ifc_type.kind() == Kind::IfcMappedItem;
    // A template that itself contains a mapped item is not shared. The whole stack is given up,
    // nothing is published, and the walk goes straight to the placeholder.
    if (level.sink == SinkKind::Shared && mapped) {
      // Copied before the loop, because popping the levels destroys the one that the reference
      // points to.
      const Placement placement = level.shared;
      while (!s.levels.empty()) {
        release_claim(s.levels.back().claim);
        s.levels.pop_back();
      }
      s.action = Placeholder{placement};
      return std::nullopt;
    }
    if ((level.sink == SinkKind::Occurrence || level.sink == SinkKind::TypeMap) && mapped) {
      // Returned as a failure, not a drop, so that reduce marks the enclosing level incomplete.
      // The styled case below uses record_drop, which leaves that mark alone.
      if (auto error = nesting_error(item, open_levels_counted())) {
        return Event{Event::Failed{std::move(*error), kNoItem}};
      }
      s.action = EnterMapped{std::move(item)};
      return std::nullopt;
    }
    if (level.sink == SinkKind::Styled && mapped) {
      if (auto error = nesting_error(item, s.levels.size())) return record_drop(item, std::move(*error), level.body);
      s.action = EnterStyledMapped{std::move(item)};
      return std::nullopt;
    }
    // Textures are looked up for type maps and styled output, which have room for texture
    // coordinates; in the other sinks the item is meshed plainly.
    if ((level.sink == SinkKind::TypeMap || level.sink == SinkKind::Styled) && s.textured_items != nullptr &&
        s.textured_items->contains(item.id)) {
      s.action = TexturedItem{std::move(item)};
      return std::nullopt;
    }
    return select_plain(std::move(item));
  }

  // The heart of the control: turns an event into the next action. It loops instead of recursing,
  // so a run of dropped items or an error unwinding many levels costs no call depth. It returns
  // once an action is set or the walk is complete.
  void reduce(Event event) {
    for (;;) {
      if (std::holds_alternative<Event::Continue>(event.value)) {
        // An action that is already chosen is left alone. Callers that want to advance must
        // therefore leave Busy in place before they send Continue.
        if (!std::holds_alternative<Busy>(s.action)) return;
        // No level is left. A styled walk is done at this point and hands over what it gathered,
        // possibly nothing; the other modes should have ended with parts, so for them this is an
        // error.
        if (s.levels.empty()) {
          if (s.mode == MappingControl::Mode::Styled) {
            complete(MappingOutput{MappingOutput::SubMeshes{std::move(s.styled_output.sub_meshes)}});
          } else {
            complete(std::unexpected(walk_error("mapped source walk lost its source")));
          }
          return;
        }
        Level& level = s.levels.back();
        // The items are used up, and a level that had none arrives here at once. A type map first
        // needs its origin frame; other levels close directly.
        if (level.next >= level.items.size()) {
          if (level.sink == SinkKind::TypeMap) {
            s.action = OriginFrame{};
          } else {
            s.action = CloseLevel{};
          }
          return;
        }
        // The cursor moves on before the dispatch, so an item that fails or opens a level is not
        // visited again.
        DecodedEntity item = std::move(level.items[level.next++]);
        auto dropped = dispatch(std::move(item));
        if (!dropped) return;
        event = std::move(*dropped);
        // Restores the condition that the Continue branch above checks, so the loop goes on to the
        // next item.
        s.action = Busy{};
        continue;
      }
      // Parts or a failure with no level left to receive them is the result of the whole walk.
      if (s.levels.empty()) {
        if (auto* parts = std::get_if<Event::Parts>(&event.value)) {
          if (s.mode == MappingControl::Mode::Styled) {
            complete(MappingOutput{MappingOutput::SubMeshes{std::move(s.styled_output.sub_meshes)}});
          } else {
            complete(MappingOutput{MappingOutput::Parts{std::move(parts->meshes)}});
          }
        } else {
          complete(std::unexpected(std::move(std::get<Event::Failed>(event.value).error)));
        }
        return;
      }
      if (auto* parts = std::get_if<Event::Parts>(&event.value)) {
        // In styled mode the nested sub-meshes are already in the shared output, so the event
        // merely lets the enclosing level go on.
        if (s.mode == MappingControl::Mode::Styled) {
          event = Event{Event::Continue{}};
          s.action = Busy{};
          continue;
        }
        Level& level = s.levels.back();
        // Incompleteness travels upwards: if a nested source lost an item, the source that
        // contains it is incomplete too.
        level.incomplete = level.incomplete || parts->incomplete;
        Deliver deliver;
        deliver.kind = Deliver::Kind::Parts;
        deliver.meshes = std::move(parts->meshes);
        s.action = std::move(deliver);
        return;
      }
      auto& failed = std::get<Event::Failed>(event.value);
      auto verdict = router.recoverable_source_error(std::move(failed.error));
      // A survivable failure costs one mapped item: it is counted, the level is marked incomplete
      // and its next item follows. Otherwise the level is popped and the loop puts the same error
      // to the one below, so three open levels unwind in three rounds.
      if (verdict.recoverable) {
        Level& level = s.levels.back();
        level.incomplete = true;
        report_drop(core::IfcType::IfcMappedItem, level.body, &verdict.error);
        event = Event{Event::Continue{}};
      } else {
        event = fail_level(std::move(verdict.error));
      }
      s.action = Busy{};
    }
  }

  // Chooses how a styled occurrence is produced. A baked one is meshed in place. For one that is
  // not baked, the first claimant meshes the template, and later ones get a placeholder, preceded
  // by a shared source if the router still needs it.
  void enter_styled(std::uint32_t mapped_item, Result<StyledSource> source) {
    if (!source) {
      reduce(Event{Event::Failed{std::move(source.error()), mapped_item}});
      return;
    }
    const auto [body, body_source] = body_flags(source->representation, source->source_id);
    // The representation is copied here, not moved, because the sharing path further down still
    // moves it out of the source.
    Pending pending{source->transform, std::nullopt, source->representation, mapped_item, source->source_id, body,
                    body_source};
    if (!source->dont_bake) {
      s.action = MaterializePending{std::move(pending)};
      return;
    }
    auto claim = router::mapped::claim_template(router, mapped_item, source->source_id);
    if (!claim) {
      reduce(Event{Event::Failed{Error(std::move(claim.error())), mapped_item}});
      return;
    }
    // The first claimant carries its claim along; the level opened from this pending step settles
    // it when it closes.
    if (claim->first) {
      pending.claim = std::move(*claim);
      s.action = MaterializePending{std::move(pending)};
      return;
    }
    auto needed = router::mapped::shared_mapped_source_needed(router, source->source_id);
    if (!needed) {
      reduce(Event{Event::Failed{Error(std::move(needed.error())), mapped_item}});
      return;
    }
    const Placement placement{source->transform, source->source_id};
    if (*needed) {
      s.action = MaterializeShared{placement, std::move(source->representation)};
    } else {
      s.action = Placeholder{placement};
    }
  }

  // Takes a level that is already off the stack, so events sent from here reach its parent.
  void finish_level(Level level, Result<std::vector<Mesh>> parts) {
    if (level.sink == SinkKind::Shared) {
      // For a shared source just a stop ends the walk. Another error means that nothing is
      // published, and the placeholder is still issued.
      if (!parts && parts.error().is_stop()) {
        complete(std::unexpected(std::move(parts.error())));
        return;
      }
      if (parts && !s.refused) {
        auto published = router::mapped::publish_shared_mapped_source(router, level.source_id, std::move(*parts));
        if (!published) {
          complete(std::unexpected(Error(std::move(published.error()))));
          return;
        }
      }
      s.action = Placeholder{level.shared};
      return;
    }
    if (!parts) {
      reduce(Event{Event::Failed{std::move(parts.error()), level.mapped_item}});
      return;
    }
    // Publishing has to come before the parts are moved into the Place action, because it reads
    // the first mesh. Sources cut short by a refusal, or without meshes, are not published.
    if (!s.refused && !parts->empty()) {
      // A source whose items recorded boolean failures is not kept for other occurrences: each
      // product that meets it meshes it and counts the failures as its own.
      const bool failed_inside = router::diagnostics::held_bool_failure_count(router) > level.failures_before;
      auto published = router::mapped::publish_mapped_source(router, level.source_id, parts->front(), parts->size(),
                                                             level.incomplete || failed_inside);
      if (!published) {
        reduce(Event{Event::Failed{std::move(published.error()), level.mapped_item}});
        return;
      }
    }
    // The published meshes are in the source's own frame; the occurrence's transform is applied in
    // this separate step.
    Place place;
    place.frame = level.frame;
    place.meshes = std::move(*parts);
    place.mapped_item = level.mapped_item;
    place.source_id = level.source_id;
    place.incomplete = level.incomplete;
    s.action = std::move(place);
  }

  // Settles the level's claim and returns to its parent. The level counts as productive if the
  // output grew while it was open: a start of 4 and a size of 6 means produced, a size of 4 means
  // not.
  void close_styled() {
    Level level = std::move(s.levels.back());
    s.levels.pop_back();
    if (level.claim && level.claim->reservation) {
      const bool produced = s.styled_output.size() > level.styled_start;
      router::mapped::settle_template(router, std::move(*level.claim), produced);
    }
    s.action = Busy{};
    if (s.levels.empty()) {
      reduce(Event{Event::Continue{}});
    } else {
      // Empty parts suffice, since reduce turns them into a Continue in styled mode.
      reduce(Event{Event::Parts{{}, level.mapped_item, false}});
    }
  }

  // Handles an exhausted logical budget. A survivable refusal keeps what was gathered: it is
  // recorded, the open levels lose their remaining items, and they then close one after the other.
  void stop_logical(std::uint32_t id, LogicalRefusal refusal) {
    Action previous = std::exchange(s.action, Busy{});
    // A pending claim belongs to no level yet, so neither fail_level nor the loop below would find
    // it; it has to be given back here.
    if (auto* pending = std::get_if<MaterializePending>(&previous); pending && pending->pending.claim) {
      if (pending->pending.claim->reservation) {
        router::mapped::settle_template(router, std::move(*pending->pending.claim), false);
      } else if (router.instancing_batch_local()) {
        router::mapped::withdraw_template(router, pending->pending.claim->key);
      }
    }
    // The details are taken before the refusal is turned into an error, because they are recorded
    // further down.
    const auto details = refusal.details();
    Error error = refusal.to_error(id);
    auto verdict = router.recoverable_source_error(std::move(error));
    if (!verdict.recoverable) {
      reduce(fail_level(std::move(verdict.error)));
      return;
    }
    // A refusal inside a representation that is not a body is not recorded. With no level open it
    // is.
    const bool skip = !s.levels.empty() && !s.levels.back().body_source;
    if (!skip) {
      std::optional<router::diagnostics::budget::BudgetProductIdentity> identity;
      // The product named by the refusal comes first; a type map falls back on the product it was
      // started for, and otherwise the identity stays empty.
      if (auto product = refusal.product()) {
        identity = router::diagnostics::budget::BudgetProductIdentity{product->global_id, product->type, product->id};
      } else if (s.mode == MappingControl::Mode::TypeMap && s.type_slot) {
        identity = router::diagnostics::budget::BudgetProductIdentity::from_product(s.type_slot->second);
      }
      router.record_budget_refusal_identity(id, details.message, details.limit, details.requested, identity);
    }
    s.refused = true;
    // Without an open level there are no gathered parts to keep, so the refusal itself is the
    // result.
    if (s.levels.empty()) {
      complete(std::unexpected(std::move(verdict.error)));
      return;
    }
    // With its items cleared and the cursor at zero, a level looks finished to reduce, which
    // closes it with its present parts. The incomplete mark goes along when such a source is
    // handed on.
    for (Level& level : s.levels) {
      level.incomplete = true;
      level.items.clear();
      level.next = 0;
      // The template was cut short, so its claim must not be settled as produced when the level
      // closes: a reservation is settled as failed, a batch-local claim without one is withdrawn.
      if (level.claim) {
        if (level.claim->reservation) {
          router::mapped::settle_template(router, std::move(*level.claim), false);
        } else if (router.instancing_batch_local()) {
          router::mapped::withdraw_template(router, level.claim->key);
        }
        level.claim.reset();
      }
    }
    reduce(Event{Event::Continue{}});
  }
};

// Materialized Items of a representation: priced, then resolved.
struct Materialized {
  // Holds either the items or a decoder error. A budget refusal is reported separately in refusal,
  // with an empty list here.
  std::expected<std::vector<DecodedEntity>, Error> items;
  std::optional<LogicalRefusal> refusal;
};

// Reads the Items attribute, the fourth of a representation. A record with fewer attributes gives
// an empty list and is not priced.
Materialized materialize(LogicalBudget& budget, const DecodedEntity& representation, core::EntityDecoder& decoder) {
  if (representation.size() < 4) return Materialized{std::vector<DecodedEntity>{}, std::nullopt};
  static const std::vector<core::AttributeValue> kNone;
  const core::AttributeValue& attribute = *representation.get(3);
  const auto* list = attribute.as_list();
  // Priced before it is resolved, so a list that exceeds the budget is refused without its
  // entities being decoded. An attribute that is not a list is priced as an empty one.
  auto priced = budget.materialize_items(representation.id, list ? *list : kNone);
  if (!priced) return Materialized{std::vector<DecodedEntity>{}, std::move(priced.error())};
  if (list == nullptr) return Materialized{std::vector<DecodedEntity>{}, std::nullopt};
  auto resolved = decoder.resolve_ref_list(attribute);
  if (!resolved) return Materialized{std::unexpected(Error(std::move(resolved.error()))), std::nullopt};
  return Materialized{std::move(*resolved), std::nullopt};
}

}  // namespace

namespace {
Opaque<LevelContent> content_of(router::SourceParts parts) {
  return Opaque<LevelContent>(new LevelContent{std::move(parts)});
}
Opaque<LevelContent> content_of(std::vector<TypePart> parts) {
  return Opaque<LevelContent>(new LevelContent{std::move(parts)});
}
Opaque<LevelContent> content_of(SubMeshCollection output) {
  return Opaque<LevelContent>(new LevelContent{std::move(output)});
}
}  // namespace

MappingControl::MappingControl(Opaque<detail::MappingState> state) noexcept : state_(std::move(state)) {}
MappingControl::MappingControl(MappingControl&&) noexcept = default;
MappingControl& MappingControl::operator=(MappingControl&&) noexcept = default;
MappingControl::~MappingControl() = default;

MappingControl MappingControl::plain(core::DecodedEntity mapped_item) {
  Opaque<MappingState> state(new MappingState{});
  state->mode = Mode::Plain;
  state->action = EnterMapped{std::move(mapped_item)};
  return MappingControl(std::move(state));
}

// Takes over the sub-meshes gathered so far and appends to them, so the finished result contains
// the old ones as well.
MappingControl MappingControl::styled(core::DecodedEntity item, SubMeshCollection so_far, std::uint8_t template_flag,
                                      const texture::TextureIndex* textured_items, Vec3d rtc_offset) {
  Opaque<MappingState> state(new MappingState{});
  state->mode = Mode::Styled;
  state->styled_output = std::move(so_far);
  state->template_flag = template_flag;
  state->textured_items = textured_items;
  state->rtc_offset = rtc_offset;
  // The same choice that dispatch makes for items of a level, made here for the root. A plain item
  // becomes a Child with no level open, which accept recognises and completes at once.
  if (item.ifc_type.kind() == Kind::IfcMappedItem) {
    state->action = EnterStyledMapped{std::move(item)};
  } else if (textured_items != nullptr && textured_items->contains(item.id)) {
    state->action = TexturedItem{std::move(item)};
  } else {
    ItemControl control(item, rtc_offset, false);
    state->action = Child{std::move(control), std::move(item)};
  }
  return MappingControl(std::move(state));
}

// The map's id later serves as the source id of the root level, so an item inside that names the
// same map is caught as a cycle.
MappingControl MappingControl::type_map(core::DecodedEntity representation_map, core::DecodedEntity product,
                                        const texture::TextureIndex* textured_items) {
  Opaque<MappingState> state(new MappingState{});
  state->mode = Mode::TypeMap;
  state->action = EnterTypeMap{};
  state->type_slot.emplace(std::move(representation_map), std::move(product));
  state->textured_items = textured_items;
  return MappingControl(std::move(state));
}

// The actions answered with kind 2 run without the decoder; those in the last branch read from it.
// A running Child answers for itself, and a finished one is reported as finished.
StageAnswer MappingControl::stage() const {
  return std::visit(
      [](const auto& a) -> StageAnswer {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Child>) {
          return std::visit([](const auto& c) { return c.finished() ? stage_finished() : c.stage(); }, a.control);
        } else if constexpr (std::is_same_v<T, Deliver> || std::is_same_v<T, CloseLevel> ||
                             std::is_same_v<T, FinishTypeMap> || std::is_same_v<T, Place> ||
                             std::is_same_v<T, Placeholder>) {
          return stage_kind(2);
        } else if constexpr (std::is_same_v<T, Complete>) {
          return stage_finished();
        } else if constexpr (std::is_same_v<T, Busy>) {
          return stage_error(ProgramError::Outstanding);
        } else {
          return stage_kind(0);
        }
      },
      state_->action);
}

// Carries out the current action and returns its value; choosing the next action is left to
// accept. A refusal travels as a failure together with the budget it was charged to.
std::expected<MappingValue, std::unique_ptr<MappingFailure>> MappingControl::execute(GeometryRouter& router,
                                                                                     core::EntityDecoder& decoder) {
  MappingState& s = *state_;
  using Out = std::expected<MappingValue, std::unique_ptr<MappingFailure>>;
  const auto stale = [] { return Out(std::unexpected(MappingFailure::from(ProgramError::StaleRequest))); };
  if (std::holds_alternative<Complete>(s.action) || std::holds_alternative<Busy>(s.action)) return stale();
  s.budget.commit();
  // Charges go to this working budget. Steps that use it send it back in the value, and accept
  // installs it.
  LogicalBudget working = s.budget.share();

  // Steps that keep their action while they are carried out.
  if (auto* shared = std::get_if<MaterializeShared>(&s.action)) {
    Materialized m = materialize(working, shared->representation, decoder);
    if (m.refusal) return std::unexpected(MappingFailure::refused(shared->representation.id, std::move(*m.refusal),
                                                                  std::move(working)));
    // A list that cannot be resolved becomes an empty one here: the shared level then closes
    // without items, and the placeholder still follows.
    std::vector<DecodedEntity> items;
    if (m.items) items = std::move(*m.items);
    return MappingValue{MappingValue::SharedItems{std::move(items), std::move(working)}};
  }
  if (auto* pending = std::get_if<MaterializePending>(&s.action)) {
    Materialized m = materialize(working, pending->pending.representation, decoder);
    if (m.refusal) return std::unexpected(MappingFailure::refused(pending->pending.mapped_item, std::move(*m.refusal),
                                                                  std::move(working)));
    // Here the resolve error is passed on, and accept releases the claim before reporting it.
    return MappingValue{MappingValue::PendingItems{std::move(m.items), std::move(working)}};
  }
  if (auto* textured = std::get_if<TexturedItem>(&s.action)) {
    const texture::ResolvedTextureMap* map =
        s.textured_items != nullptr ? s.textured_items->find(textured->item.id) : nullptr;
    if (map == nullptr) return stale();
    return MappingValue{MappingValue::TexturedFace{
        router::textured::textured_face_set(router, textured->item, decoder, *map, router.world_frame().offset)}};
  }
  if (auto* child = std::get_if<Child>(&s.action)) {
    return std::visit(
        [&](auto& control) -> Out {
          using T = std::decay_t<decltype(control)>;
          auto reply = control.execute(router, decoder);
          if (!reply) return std::unexpected(MappingFailure::from(reply.error()));
          if constexpr (std::is_same_v<T, ItemControl>) {
            return MappingValue{MappingValue::Item{std::move(*reply)}};
          } else {
            return MappingValue{MappingValue::Cache{std::move(*reply)}};
          }
        },
        child->control);
  }

  // The steps from here on consume their action, so it is taken out and Busy stays behind until
  // the reply is accepted.
  Action action = std::exchange(s.action, Busy{});
  if (auto* enter = std::get_if<EnterMapped>(&action)) {
    // The attempt is charged before the occurrence is admitted, so an exhausted budget stops the
    // walk ahead of that work.
    if (auto refusal = working.mapped_attempt()) {
      return std::unexpected(MappingFailure::refused(enter->item.id, std::move(*refusal), std::move(working)));
    }
    auto occurrence = router::mapped::admit_mapped_occurrence(router, enter->item, decoder, working);
    if (occurrence) {
      if (auto* refused = std::get_if<MappedOccurrence::Refused>(&occurrence->value)) {
        return std::unexpected(
            MappingFailure::refused(enter->item.id, std::move(refused->refusal), std::move(working)));
      }
    }
    return MappingValue{MappingValue::Occurrence{std::move(occurrence), std::move(working), enter->item.id}};
  }
  if (auto* enter = std::get_if<EnterStyledMapped>(&action)) {
    if (auto refusal = working.mapped_attempt()) {
      return std::unexpected(MappingFailure::refused(enter->item.id, std::move(*refusal), std::move(working)));
    }
    // Only the item the control was started with, with no level open, is admitted as a root, and
    // then only if the template flag is set.
    const bool root = s.template_flag != 0 && s.levels.empty();
    auto source = router::mapped::admit_styled_occurrence(router, enter->item, root, s.textured_items, decoder);
    return MappingValue{MappingValue::Styled{std::move(source), std::move(working), enter->item.id}};
  }
  if (std::holds_alternative<EnterTypeMap>(action)) {
    if (!s.type_slot) return stale();
    const DecodedEntity& map = s.type_slot->first;
    auto admitted = router.admit_type_map(map, decoder, working);
    if (!admitted) {
      // Two kinds of failure come back: a budget refusal goes out as a refusal, while another
      // error travels inside the value, so that accept can take over the budget as well.
      if (auto* refusal = std::get_if<LogicalRefusal>(&admitted.error())) {
        return std::unexpected(MappingFailure::refused(map.id, std::move(*refusal), std::move(working)));
      }
      return MappingValue{MappingValue::TypeMap{std::unexpected(std::move(std::get<Error>(admitted.error()))),
                                                std::move(working)}};
    }
    return MappingValue{MappingValue::TypeMap{
        std::make_pair(std::move(admitted->representation), std::move(admitted->items)), std::move(working)}};
  }
  if (auto* deliver = std::get_if<Deliver>(&action)) {
    Level* level = s.levels.empty() ? nullptr : &s.levels.back();
    switch (deliver->kind) {
      case Deliver::Kind::Mesh:
      case Deliver::Kind::Parts: {
        if (level == nullptr) return stale();
        // Moved out and handed back in the reply. If a merge fails the parts are not returned, and
        // accept fails the level as a whole.
        router::SourceParts parts = std::move(level->parts);
        for (Mesh& mesh : deliver->meshes) {
          // Just freshly meshed items need the offset here. Meshes delivered as Parts come from an
          // occurrence that was already placed.
          if (deliver->kind == Deliver::Kind::Mesh) add_offset(mesh, router);
          if (auto merged = parts.merge(mesh); !merged) {
            return MappingValue{MappingValue::Merged{std::unexpected(Error(std::move(merged.error())))}};
          }
        }
        return MappingValue{MappingValue::Merged{content_of(std::move(parts))}};
      }
      case Deliver::Kind::Textured: {
        const texture::ResolvedTextureMap* map =
            s.textured_items != nullptr ? s.textured_items->find(deliver->item_id) : nullptr;
        if (map == nullptr || deliver->meshes.empty()) return stale();
        Mesh mesh = std::move(deliver->meshes.front());
        if (level != nullptr) add_offset(mesh, router);
        // A type map keeps textured parts in a list of their own, together with coordinates and
        // attachment, instead of merging them into the level's parts.
        if (level != nullptr && level->sink == SinkKind::TypeMap) {
          std::vector<TypePart> outputs = std::move(s.textured_outputs);
          // Admission is asked only while a resource scope is active. On refusal the list is put
          // back first, so the earlier parts are not lost with the error.
          if (resource::is_active()) {
            if (auto admitted = router::textured::admit_textured_part(outputs); !admitted) {
              s.textured_outputs = std::move(outputs);
              return MappingValue{MappingValue::Merged{std::unexpected(Error(std::move(admitted.error())))}};
            }
          }
          outputs.push_back(TypePart{std::move(mesh), std::move(deliver->uvs), map->attachment()});
          return MappingValue{MappingValue::Merged{content_of(std::move(outputs))}};
        }
        SubMeshCollection output = std::move(s.styled_output);
        output.add_textured(deliver->item_id, std::move(mesh), std::move(deliver->uvs), map->attachment());
        return MappingValue{MappingValue::Merged{content_of(std::move(output))}};
      }
      case Deliver::Kind::SubMesh: {
        if (deliver->meshes.empty()) return stale();
        Mesh mesh = std::move(deliver->meshes.front());
        if (level != nullptr) add_offset(mesh, router);
        SubMeshCollection output = std::move(s.styled_output);
        // A mesh with shared arrays is built into a sub-mesh by hand, so that the pointer to the
        // arrays goes with it.
        if (deliver->shared) {
          SubMesh sub;
          sub.mesh = std::move(mesh);
          sub.item_id = deliver->item_id;
          sub.shared = std::move(deliver->shared);
          output.sub_meshes.push_back(std::move(sub));
          return MappingValue{MappingValue::Merged{content_of(std::move(output))}};
        }
        output.add(deliver->item_id, std::move(mesh));
        return MappingValue{MappingValue::Merged{content_of(std::move(output))}};
      }
    }
    return stale();
  }
  if (std::holds_alternative<CloseLevel>(action)) {
    if (s.levels.empty()) return stale();
    Level& level = s.levels.back();
    if (level.sink == SinkKind::Styled) {
      SubMeshCollection output = std::move(s.styled_output);
      // Splits off the sub-meshes added since this level began. With a start of 2 and 5 entries,
      // the last 3 are moved out, the list shrinks to 2, and the 3 return after baking.
      std::vector<SubMesh> added(std::make_move_iterator(output.sub_meshes.begin() +
                                                         static_cast<std::ptrdiff_t>(level.styled_start)),
                                 std::make_move_iterator(output.sub_meshes.end()));
      output.sub_meshes.resize(level.styled_start);
      // Sub-meshes of nested levels lie in the same range and were baked when those levels closed,
      // so inner transforms are applied before outer ones.
      if (level.frame) router::mapped::bake_styled_mapping(router, added, *level.frame);
      if (level.claim) router::mapped::retag_dont_bake_template(added, level.source_id, level.frame);
      for (SubMesh& sub : added) output.sub_meshes.push_back(std::move(sub));
      return MappingValue{MappingValue::Baked{std::move(output)}};
    }
    auto parts = std::move(level.parts).into_parts();
    if (!parts) return MappingValue{MappingValue::LevelParts{std::unexpected(Error(std::move(parts.error())))}};
    return MappingValue{MappingValue::LevelParts{std::move(*parts)}};
  }
  if (std::holds_alternative<OriginFrame>(action)) {
    if (!s.type_slot) return stale();
    auto frame = representation::mapping_origin_frame(s.type_slot->first, decoder);
    // Brings the translation, elements 12 to 14, into metres; the rest of the matrix has no length
    // unit. With a scale of 0.001 a shift of 2500 becomes 2.5.
    if (frame && *frame && router.unit_scale() != 1.0) {
      (*frame)->m[12] *= router.unit_scale();
      (*frame)->m[13] *= router.unit_scale();
      (*frame)->m[14] *= router.unit_scale();
    }
    return MappingValue{MappingValue::OriginFrame{std::move(frame)}};
  }
  if (auto* finish = std::get_if<FinishTypeMap>(&action)) {
    if (s.levels.empty()) return stale();
    router::SourceParts parts = std::move(s.levels.back().parts);
    // The merged parts and the textured ones are both consumed here and come back as one list of
    // type parts.
    auto typed = router.finish_type_map(std::move(parts), std::move(s.textured_outputs), finish->origin);
    if (!typed) return MappingValue{MappingValue::TypeParts{std::unexpected(Error(std::move(typed.error())))}};
    return MappingValue{MappingValue::TypeParts{std::move(*typed)}};
  }
  if (auto* place = std::get_if<Place>(&action)) {
    std::vector<Mesh> meshes = std::move(place->meshes);
    if (place->cached) {
      // The cached mesh is shared and const, while placing changes the meshes it is given, so a
      // copy is placed instead.
      auto copy = router.clone_cached_mesh(*place->cached);
      if (!copy) return MappingValue{MappingValue::Placed{std::unexpected(std::move(copy.error())), place->incomplete}};
      meshes.clear();
      meshes.push_back(std::move(*copy));
    }
    router.place_mapped_parts(place->source_id, meshes, place->frame);
    return MappingValue{MappingValue::Placed{std::move(meshes), place->incomplete}};
  }
  if (auto* placeholder = std::get_if<Placeholder>(&action)) {
    SubMeshCollection output = std::move(s.styled_output);
    // The placeholder is filed under the source's id, not the mapped item's.
    SubMesh sub;
    sub.mesh = router::mapped::dont_bake_placeholder(placeholder->placement.source_id, placeholder->placement.transform);
    sub.item_id = placeholder->placement.source_id;
    output.sub_meshes.push_back(std::move(sub));
    return MappingValue{MappingValue::Placeholders{std::move(output)}};
  }
  s.action = std::move(action);
  return stale();
}

// Applies a value and chooses the next action. Steps that kept their action are matched by it, and
// consumed ones by Busy together with the value's type.
void MappingControl::accept(MappingValue value, GeometryRouter& router) {
  MappingState& s = *state_;
  Machine m{s, router};
  // A refusal is handled before the action is looked at, because stop_logical needs that action to
  // find a pending claim.
  if (auto* refused = std::get_if<MappingValue::Refused>(&value.value)) {
    s.budget = std::move(refused->budget);
    m.stop_logical(refused->mapped_item, std::move(refused->refusal));
    return;
  }
  Action action = std::exchange(s.action, Busy{});

  if (auto* child = std::get_if<Child>(&action)) {
    const bool body = m.top_body();
    bool fits = false;
    std::visit(
        [&](auto& control) {
          using T = std::decay_t<decltype(control)>;
          if constexpr (std::is_same_v<T, ItemControl>) {
            if (auto* item = std::get_if<MappingValue::Item>(&value.value)) {
              // Drops counted by the child while it accepts follow the body flag of the level it
              // belongs to, hence the switch around the call.
              router.push_unsupported_recording(body);
              control.accept(std::move(item->step), router);
              router.pop_unsupported_recording();
              fits = true;
            }
          } else {
            if (auto* cache = std::get_if<MappingValue::Cache>(&value.value)) {
              router.push_unsupported_recording(body);
              control.accept(std::move(cache->reply), router);
              router.pop_unsupported_recording();
              fits = true;
            }
          }
        },
        child->control);
    const bool done = std::visit([](auto& c) { return c.finished(); }, child->control);
    // An unfinished child, or one given a value of another kind, goes back unchanged and waits for
    // its next reply.
    if (!fits || !done) {
      s.action = std::move(action);
      return;
    }
    const bool item_child = std::holds_alternative<ItemControl>(child->control);
    std::shared_ptr<const SharedArrays> shared;
    auto result = std::visit(
                      [&shared](auto& c) -> std::optional<Result<Mesh>> {
                        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ItemControl>) {
                          auto taken = c.take_shared_result();
                          if (!taken) return std::nullopt;
                          shared = std::move(taken->second);
                          return std::move(taken->first);
                        } else {
                          return c.take_result();
                        }
                      },
                      child->control)
                      .value_or(Result<Mesh>(std::unexpected(walk_error("mapped item child lost its result"))));
    // Only a sub-mesh of a styled level goes on with the shared arrays; anything else copies them.
    const Level* receiving = m.top();
    const bool keep_shared = shared && result && item_child && receiving != nullptr &&
                             receiving->sink == SinkKind::Styled && !result->rtc_rebased;
    // A result that leaves the shared route needs arrays of its own, so they are copied into it
    // before the pointer is dropped.
    if (shared && result && !keep_shared) SharedArrays::copy_arrays(*result, *shared->mesh);
    if (!keep_shared) shared.reset();
    DecodedEntity item = std::move(child->item);
    if (!result) {
      m.reduce(m.record_drop(item, std::move(result.error()), body));
      return;
    }
    // A single styled item that is not mapped has no level to deliver to: it is added to the
    // output and the walk ends.
    if (s.mode == Mode::Styled && s.levels.empty()) {
      s.styled_output.add(item.id, std::move(*result));
      m.complete(MappingOutput{MappingOutput::SubMeshes{std::move(s.styled_output.sub_meshes)}});
      return;
    }
    Deliver deliver;
    // The type of control tells the destination: an ItemControl feeds the styled output, a
    // CacheControl the level's parts.
    deliver.kind = item_child ? Deliver::Kind::SubMesh : Deliver::Kind::Mesh;
    deliver.item_id = item.id;
    deliver.meshes.push_back(std::move(*result));
    deliver.shared = std::move(shared);
    s.action = std::move(deliver);
    return;
  }
  if (auto* shared = std::get_if<MaterializeShared>(&action)) {
    if (auto* items = std::get_if<MappingValue::SharedItems>(&value.value)) {
      s.budget = std::move(items->budget);
      m.enter_source(kNoItem, shared->placement.source_id, std::nullopt, shared->representation,
                     std::move(items->items), SinkKind::Shared, shared->placement);
      m.reduce(Event{Event::Continue{}});
      return;
    }
  }
  if (auto* pending = std::get_if<MaterializePending>(&action)) {
    if (auto* items = std::get_if<MappingValue::PendingItems>(&value.value)) {
      s.budget = std::move(items->budget);
      Pending& p = pending->pending;
      // No level has taken over the claim yet, so it must be released here before the failure is
      // reported.
      if (!items->items) {
        m.release_claim(p.claim);
        m.reduce(Event{Event::Failed{std::move(items->items.error()), p.mapped_item}});
        return;
      }
      // Built by hand instead of through enter_source: the body flags were settled in
      // enter_styled, and computing them again would ask the router a second time whether the
      // source is counted.
      Level level;
      level.frame = p.frame;
      level.sink = SinkKind::Styled;
      level.claim = std::move(p.claim);
      // Remembers where this level's own sub-meshes begin; CloseLevel bakes from here, and
      // close_styled uses it to see whether something was produced.
      level.styled_start = s.styled_output.size();
      level.items = std::move(*items->items);
      level.mapped_item = p.mapped_item;
      level.source_id = p.source_id;
      level.body = p.body;
      level.body_source = p.body_source;
      s.levels.push_back(std::move(level));
      m.reduce(Event{Event::Continue{}});
      return;
    }
  }
  if (auto* textured = std::get_if<TexturedItem>(&action)) {
    if (auto* face = std::get_if<MappingValue::TexturedFace>(&value.value)) {
      // No textured face came back, so the same item is tried again as a plain one; if that is
      // impossible too, it is dropped.
      if (!face->face) {
        if (auto dropped = m.select_plain(std::move(textured->item))) m.reduce(std::move(*dropped));
        return;
      }
      Deliver deliver;
      deliver.kind = Deliver::Kind::Textured;
      deliver.item_id = textured->item.id;
      deliver.meshes.push_back(std::move(face->face->mesh));
      deliver.uvs = std::move(face->face->uvs);
      s.action = std::move(deliver);
      return;
    }
  }
  if (std::holds_alternative<Busy>(action)) {
    if (auto* occurrence = std::get_if<MappingValue::Occurrence>(&value.value)) {
      s.budget = std::move(occurrence->budget);
      if (!occurrence->occurrence) {
        m.reduce(Event{Event::Failed{std::move(occurrence->occurrence.error()), occurrence->mapped_item}});
        return;
      }
      // A source meshed earlier needs no level: its mesh goes straight to placing.
      if (auto* cached = std::get_if<MappedOccurrence::Cached>(&occurrence->occurrence->value)) {
        Place place;
        place.frame = cached->transform;
        place.cached = std::move(cached->mesh);
        place.mapped_item = occurrence->mapped_item;
        place.source_id = cached->source_id;
        s.action = std::move(place);
        return;
      }
      if (auto* expand = std::get_if<MappedOccurrence::Expand>(&occurrence->occurrence->value)) {
        // Catches a cycle that the check by item and map misses: another map whose representation
        // is already open. The level that holds the item judges the failure.
        if (m.representation_open(expand->representation.id)) {
          m.reduce(Event{Event::Failed{Machine::cycle_error(occurrence->mapped_item), kNoItem}});
          return;
        }
        m.enter_source(occurrence->mapped_item, expand->source_id, expand->transform, expand->representation,
                       std::move(expand->items), SinkKind::Occurrence, Placement{});
        m.reduce(Event{Event::Continue{}});
        return;
      }
    } else if (auto* styled = std::get_if<MappingValue::Styled>(&value.value)) {
      s.budget = std::move(styled->budget);
      m.enter_styled(styled->mapped_item, std::move(styled->source));
      return;
    } else if (auto* type_map = std::get_if<MappingValue::TypeMap>(&value.value)) {
      s.budget = std::move(type_map->budget);
      if (!type_map->map) {
        m.reduce(Event{Event::Failed{std::move(type_map->map.error()), kNoItem}});
        return;
      }
      // Used as the level's source id, which the cycle check compares with the map a nested item
      // names.
      const std::uint32_t map_id = s.type_slot ? s.type_slot->first.id : 0;
      m.enter_source(kNoItem, map_id, std::nullopt, type_map->map->first, std::move(type_map->map->second),
                     SinkKind::TypeMap, Placement{});
      m.reduce(Event{Event::Continue{}});
      return;
    } else if (auto* merged = std::get_if<MappingValue::Merged>(&value.value)) {
      // The accumulator was lost with the failed step, so the whole level fails, not just the item
      // delivered.
      if (!merged->content) {
        m.reduce(m.fail_level(std::move(merged->content.error())));
        return;
      }
      auto& changed = (*merged->content)->value;
      // The alternative held tells which accumulator was lent out, and it goes back to that place.
      if (auto* parts = std::get_if<router::SourceParts>(&changed)) {
        if (!s.levels.empty()) s.levels.back().parts = std::move(*parts);
      } else if (auto* outputs = std::get_if<std::vector<TypePart>>(&changed)) {
        s.textured_outputs = std::move(*outputs);
      } else {
        s.styled_output = std::move(std::get<SubMeshCollection>(changed));
      }
      m.reduce(Event{Event::Continue{}});
      return;
    } else if (auto* level_parts = std::get_if<MappingValue::LevelParts>(&value.value)) {
      if (!s.levels.empty()) {
        // The level leaves the stack before it is finished, so that a failure or the placed meshes
        // go to its parent.
        Level level = std::move(s.levels.back());
        s.levels.pop_back();
        m.finish_level(std::move(level), std::move(level_parts->parts));
        return;
      }
    } else if (auto* placed = std::get_if<MappingValue::Placed>(&value.value)) {
      if (!placed->meshes) {
        // The source's own level is already closed, so the failure is judged by the level that
        // contains the occurrence, or ends the walk if there is none.
        m.reduce(Event{Event::Failed{std::move(placed->meshes.error()), kNoItem}});
      } else {
        m.reduce(Event{Event::Parts{std::move(*placed->meshes), kNoItem, placed->incomplete}});
      }
      return;
    } else if (auto* origin = std::get_if<MappingValue::OriginFrame>(&value.value)) {
      if (!origin->frame) {
        m.reduce(m.fail_level(std::move(origin->frame.error())));
      } else {
        s.action = FinishTypeMap{std::move(*origin->frame)};
      }
      return;
    } else if (auto* typed = std::get_if<MappingValue::TypeParts>(&value.value)) {
      // The type map's level is the bottom of the stack and the last one open, so its parts are
      // the result of the walk, and an error here is final.
      if (!s.levels.empty()) s.levels.pop_back();
      if (!typed->parts) {
        m.complete(std::unexpected(std::move(typed->parts.error())));
      } else {
        m.complete(MappingOutput{MappingOutput::TypeParts{std::move(*typed->parts)}});
      }
      return;
    } else if (auto* baked = std::get_if<MappingValue::Baked>(&value.value)) {
      s.styled_output = std::move(baked->output);
      if (!s.levels.empty()) {
        m.close_styled();
        return;
      }
    } else if (auto* placeholders = std::get_if<MappingValue::Placeholders>(&value.value)) {
      s.styled_output = std::move(placeholders->output);
      // A placeholder ends the whole walk and goes out together with the sub-meshes gathered
      // before it.
      m.complete(MappingOutput{MappingOutput::SubMeshes{std::move(s.styled_output.sub_meshes)}});
      return;
    }
  }
  s.action = std::move(action);  // a reply that does not belong to the action: dropped
}

bool MappingControl::finished() const noexcept { return std::holds_alternative<Complete>(state_->action); }

// Gives the result once; later calls get nothing, although finished stays true.
std::optional<Result<MappingOutput>> MappingControl::take_result() {
  auto* complete = std::get_if<Complete>(&state_->action);
  if (complete == nullptr || !complete->result) return std::nullopt;
  auto result = std::move(*complete->result);
  complete->result.reset();
  return result;
}

MappingControl::Mode MappingControl::mode() const noexcept { return state_->mode; }

// For an error on a styled root item: returns nothing when the item could be dropped and was
// counted, or the error when it has to be passed on. Recording is switched on because a root item
// belongs to no mapped source.
std::optional<Error> MappingControl::drop_styled_root(const core::DecodedEntity& item, Error error,
                                                      GeometryRouter& router) {
  auto verdict = router.recoverable_source_error(std::move(error));
  if (!verdict.recoverable) return std::move(verdict.error);
  router.push_unsupported_recording(true);
  count_drop(router, item.ifc_type, &verdict.error);
  router.pop_unsupported_recording();
  return std::nullopt;
}

}  // namespace korvo::geometry::program
