// GCC 12 with sanitizers reports moves of std::variant alternatives as maybe-uninitialized, a known
// false positive of its middle end; every value here is initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The representation walk engine: an explicit task stack instead of recursion, so deep or long
// nesting cannot exhaust the call stack; depth is bounded by max_depth and work by two budgets.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "korvo/geometry/representation_walk.hpp"
#include "representation/decoder_refs.hpp"

namespace korvo::geometry::representation {
namespace {

using core::IfcType;

// Ceiling for reporting a used amount whose sum would not fit in 64 bits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using ItemList = std::shared_ptr<const std::vector<DecodedEntity>>;

// A resumable position in one list of items. When a mapped item interrupts the list in Expand
// mode, the task goes back on the stack and later carries on at next.
struct ItemsTask {
  std::optional<DecodedEntity> owner;
  ItemList items;
  std::size_t next = 0;
  // Outside Expand mode, the first mapped item seen, held back until the direct items of the list
  // are done.
  std::optional<DecodedEntity> deferred;
};
struct MappedTask {
  DecodedEntity item;
};
// Marks the end of a level. It is pushed below the level's items, so it is popped once they and
// everything nested in them are finished.
struct LeaveTask {};
using Task = std::variant<ItemsTask, MappedTask, LeaveTask>;

// State of one walk. product_admission uses a single Run for all representations of a product, so
// both counters and first_seen carry over from one representation to the next.
struct Run {
  FirstSeen first_seen;
  WalkVisitor& visitor;
  const DecodedEntity* product = nullptr;
  // The maps now open, outermost first. The depth limit, the cycle checks and the contexts given
  // to the visitor are all taken from this list.
  std::vector<MappedLevel> levels;
  std::uint32_t mapped_attempts = 0;
  std::uint32_t item_references = 0;
};

bool is_mapped_item(const DecodedEntity& e) { return e.ifc_type == IfcType::IfcMappedItem; }

// Attribute 3 of a representation is Items. A missing or non-list value becomes an empty span
// here, leaving it to the callers to report the bad list.
std::span<const core::AttributeValue> items_for_pricing(const DecodedEntity& owner) {
  const core::AttributeValue* v = owner.get(3);
  const auto* list = v ? v->as_list() : nullptr;
  return list ? std::span<const core::AttributeValue>(*list) : std::span<const core::AttributeValue>{};
}

// Prices an owner's Items list against the item-reference budget; a refusal when it would pass it.
std::optional<WalkRefusal> charge_items(const RepresentationWalk& walk, Run& run, const DecodedEntity& owner) {
  // Only Expand mode is budgeted; in other modes a list yields at most one mapped item to follow.
  if (walk.mode != WalkMode::Expand) return std::nullopt;
  const auto [price, id] = run.first_seen.price({}, owner.id, items_for_pricing(owner));
  // The inner min keeps the subtraction from wrapping. With a limit of 100 and 90 references used,
  // room is 10, so a price of 12 is refused and reported as 102 used.
  const std::uint64_t room = walk.budget_limit - std::min(walk.budget_limit, run.item_references);
  if (room < price) {
    const std::uint64_t used = price > kU64Max - run.item_references ? kU64Max : run.item_references + price;
    return WalkRefusal::work_budget(walk.budget_limit, "walk Items members", used);
  }
  // The cast loses nothing, because price is at most room and room fits in 32 bits. The id is
  // marked as seen only after the price is accepted.
  run.item_references += static_cast<std::uint32_t>(price);
  run.first_seen.insert(id);
  return std::nullopt;
}

// Follows a mapped item to its map through attribute 0, and from the map to its representation
// through attribute 1. The size checks must come first, since the results of get are dereferenced
// directly. Each way to fail has its own refusal, so the final message can name the broken link.
std::expected<std::pair<DecodedEntity, DecodedEntity>, WalkRefusal> resolve_level(const DecodedEntity& item,
                                                                                  EntityDecoder& decoder) {
  if (item.size() == 0) return std::unexpected(WalkRefusal(WalkRefusal::MissingMappingSource{}));
  const auto map_ref = item.get(0)->as_entity_ref();
  if (!map_ref) return std::unexpected(WalkRefusal(WalkRefusal::UnresolvedMappingSource{}));
  auto map = decoder.decode_by_id(*map_ref);
  if (!map) return std::unexpected(WalkRefusal(WalkRefusal::Decode{std::move(map.error())}));
  if (map->size() < 2) return std::unexpected(WalkRefusal(WalkRefusal::MissingMappedRepresentation{}));
  const auto source_ref = map->get(1)->as_entity_ref();
  if (!source_ref) return std::unexpected(WalkRefusal(WalkRefusal::UnresolvedMappedRepresentation{}));
  auto source = decoder.decode_by_id(*source_ref);
  if (!source) return std::unexpected(WalkRefusal(WalkRefusal::Decode{std::move(source.error())}));
  return std::pair{std::move(*map), std::move(*source)};
}

std::expected<ItemList, WalkRefusal> level_items(const RepresentationWalk& walk, Run& run, const DecodedEntity& source,
                                                 EntityDecoder& decoder) {
  if (source.size() < 4) return std::unexpected(WalkRefusal(WalkRefusal::MissingItems{}));
  // Charging comes before resolving, so a list too large for the budget is refused before any of
  // its members is decoded.
  if (auto refusal = charge_items(walk, run, source)) return std::unexpected(std::move(*refusal));
  auto items = refs::resolve_ref_list(decoder, *source.get(3));
  if (!items) return std::unexpected(WalkRefusal(WalkRefusal::Decode{std::move(items.error())}));
  return std::make_shared<const std::vector<DecodedEntity>>(std::move(*items));
}

// Needs at least one open level. The level is moved out before it is popped, because the visitor
// still has to read it.
void leave(Run& run) {
  MappedLevel level = std::move(run.levels.back());
  run.levels.pop_back();
  run.visitor.leave_map(level);
}

// Closes the open levels from the innermost outwards, so each enter_map gets its leave_map even
// when the walk is cut short.
WalkFlow stop_walk(Run& run) {
  while (!run.levels.empty()) leave(run);
  return WalkFlow::Stop;
}

// Runs one task and whatever it leads to, last pushed first. Most refusals go to the visitor and
// the walk carries on with the next task; a spent budget or a Stop from the visitor closes all
// levels and returns Stop. On either return run.levels is empty again, which lets the caller reuse
// the Run.
WalkFlow execute(const RepresentationWalk& walk, Run& run, Task first, EntityDecoder& decoder) {
  std::vector<Task> stack;
  stack.reserve(3);
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    // The task is moved out before it is popped, as later pushes may reallocate the stack and
    // would leave a reference into it dangling.
    Task task = std::move(stack.back());
    stack.pop_back();

    if (std::holds_alternative<LeaveTask>(task)) {
      leave(run);
      continue;
    }

    if (auto* items = std::get_if<ItemsTask>(&task)) {
      const WalkContext context{run.levels, run.product, items->owner ? &*items->owner : nullptr};
      bool descended = false;
      while (items->next < items->items->size()) {
        // next moves on before the item is handled, so a paused list resumes after the mapped item
        // and does not meet it twice.
        const DecodedEntity& item = (*items->items)[items->next++];
        if (is_mapped_item(item)) {
          if (walk.mode == WalkMode::Expand) {
            DecodedEntity mapped = item;
            // The rest of the list goes below the mapped item, which keeps list order. For [a, M,
            // b], a is visited, the list is pushed with next at 2, M and its contents are walked,
            // and then b follows.
            stack.push_back(std::move(*items));
            stack.push_back(MappedTask{std::move(mapped)});
            descended = true;
            break;
          }
          if (!items->deferred) items->deferred = item;  // later mapped items are dropped
          continue;
        }
        if (run.visitor.item(item, context, decoder) == WalkFlow::Stop) return stop_walk(run);
      }
      // descended is tested first because the task's contents have been moved away in that case.
      // Outside Expand mode a list [a, M, b, N] therefore visits a and b, then M, and never N.
      if (!descended && items->deferred) stack.push_back(MappedTask{std::move(*items->deferred)});
      continue;
    }

    DecodedEntity item = std::move(std::get<MappedTask>(task).item);
    const WalkContext outer{run.levels, run.product, nullptr};
    // A max_depth of 2 allows two open maps; a mapped item found inside the second is refused
    // without being decoded.
    if (run.levels.size() >= walk.max_depth) {
      run.visitor.refused(item, WalkRefusal(WalkRefusal::NestingTooDeep{walk.max_depth}), outer);
      continue;
    }
    // Catches a mapped item that contains itself, before any decoding is spent on it. Only open
    // levels count, so using the same item again beside an earlier use is allowed.
    if (std::any_of(run.levels.begin(), run.levels.end(), [&](const MappedLevel& l) { return l.item.id == item.id; })) {
      run.visitor.refused(item, WalkRefusal(WalkRefusal::Cyclic{}), outer);
      continue;
    }
    if (walk.mode == WalkMode::Expand) {
      // Counts attempts, including those that fail to resolve afterwards. With a limit of 5 the
      // sixth attempt is refused and reported as 6, the addition being done in 64 bits so that it
      // cannot wrap. Unlike a cycle or a bad reference, this ends the whole walk.
      if (run.mapped_attempts >= walk.budget_limit) {
        run.visitor.refused(item,
                            WalkRefusal::work_budget(walk.budget_limit, "walk mapped attempts",
                                                     std::uint64_t{run.mapped_attempts} + 1),
                            outer);
        return stop_walk(run);
      }
      ++run.mapped_attempts;
    }
    auto resolved = resolve_level(item, decoder);
    if (!resolved) {
      run.visitor.refused(item, std::move(resolved.error()), outer);
      continue;
    }
    // A cycle through other mapped items comes back to an open map or representation.
    if (std::any_of(run.levels.begin(), run.levels.end(), [&](const MappedLevel& l) {
          return l.map.id == resolved->first.id || l.source.id == resolved->second.id;
        })) {
      run.visitor.refused(item, WalkRefusal(WalkRefusal::Cyclic{}), outer);
      continue;
    }
    MappedLevel level{item, std::move(resolved->first), std::move(resolved->second)};
    // The visitor is called while outer still describes the surroundings. The push that follows
    // may reallocate run.levels, so outer must not be used after it.
    const WalkFlow entered = run.visitor.enter_map(level, outer, decoder);
    run.levels.push_back(std::move(level));
    // Pushed before the items are resolved, so the level is closed even if its list turns out to
    // be unusable.
    stack.push_back(LeaveTask{});
    // Tested only after the push, so that stop_walk also calls leave_map for the level just
    // entered.
    if (entered == WalkFlow::Stop) return stop_walk(run);

    // A copy, because it becomes the owner in the items task and must not depend on run.levels,
    // which grows and shrinks during the walk.
    const DecodedEntity source = run.levels.back().source;
    auto list = level_items(walk, run, source, decoder);
    if (!list) {
      // Read before the error is moved into the visitor call.
      const bool budget = list.error().is_work_budget();
      // Built anew from the current levels without the last one, so the refusal is reported from
      // outside the failed map, as the earlier refusals are.
      const WalkContext outside{std::span<const MappedLevel>(run.levels).first(run.levels.size() - 1), run.product,
                                nullptr};
      run.visitor.refused(item, std::move(list.error()), outside);
      if (budget) return stop_walk(run);
      continue;
    }
    stack.push_back(ItemsTask{source, std::move(*list), 0, std::nullopt});
  }
  return WalkFlow::Continue;
}

}  // namespace

WalkRefusal WalkRefusal::work_budget(std::uint32_t limit, std::string budget, std::uint64_t used) {
  return WalkRefusal(WorkBudget{limit, std::make_unique<WorkBudget::Record>(WorkBudget::Record{std::move(budget), used})});
}

// Consumes the refusal, since a decode error is moved out of it. The last branch takes every
// alternative not named above it, so a new kind of refusal needs its own branch or it would get
// the work budget message.
Error WalkRefusal::into_error(std::uint32_t id) && {
  return std::visit(
      [id](auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Decode>) {
          return Error(std::move(v.error));
        } else if constexpr (std::is_same_v<T, Cyclic>) {
          return Error::geometry(fmt::format("Detected cyclic IfcMappedItem reference at #{}", id));
        } else if constexpr (std::is_same_v<T, NestingTooDeep>) {
          return Error::geometry(fmt::format("MappedItem nesting exceeded maximum depth of {} at #{}", v.limit, id));
        } else if constexpr (std::is_same_v<T, MissingMappingSource>) {
          return Error::geometry("MappedItem missing MappingSource");
        } else if constexpr (std::is_same_v<T, UnresolvedMappingSource>) {
          return Error::geometry("Failed to resolve MappingSource");
        } else if constexpr (std::is_same_v<T, MissingMappedRepresentation>) {
          return Error::geometry("RepresentationMap missing MappedRepresentation");
        } else if constexpr (std::is_same_v<T, UnresolvedMappedRepresentation>) {
          return Error::geometry("Failed to resolve MappedRepresentation");
        } else if constexpr (std::is_same_v<T, MissingItems>) {
          return Error::geometry("Representation missing Items");
        } else {
          return Error::geometry(fmt::format(
              "Representation expansion exceeded the work budget of {} levels or item references at #{}", v.limit, id));
        }
      },
      v_);
}

// Walks the representations of a product that the selection admits. A missing shape, a Stop from
// the collector and a spent budget all return success, so the collector alone knows whether the
// walk was complete. Errors are kept for a shape, or an Items list directly under it, that cannot
// be read.
std::expected<void, ShapeError> RepresentationWalk::product_admission(const DecodedEntity& product,
                                                                      EntityDecoder& decoder,
                                                                      ProductItems& collector) const {
  auto shape = product_shape_with_type_check(product, decoder, true);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (!*shape) return {};
  Run run{FirstSeen{}, collector, &product, {}, 0, 0};
  const auto& reps = (*shape)->representations;
  // Mapped representations are skipped only when meshing a product that also has a direct body.
  const bool skip_mapped = select == Select::Meshed && has_direct_body(product, reps);

  for (const auto& rep : reps) {
    if (!admits(select, product, rep, skip_mapped)) continue;
    if (collector.shape_rep(rep) == WalkFlow::Stop) return {};
    if (rep.size() < 4) return std::unexpected(ShapeError(ShapeError::MissingItems{}));
    if (auto refusal = charge_items(*this, run, rep)) {
      collector.refused(rep, std::move(*refusal), WalkContext{{}, &product, &rep});
      return {};
    }
    auto items = refs::resolve_ref_list(decoder, *rep.get(3));
    if (!items) return std::unexpected(ShapeError(std::move(items.error())));

    // A list without mapped items is handed over whole and needs no task stack. Otherwise the
    // items before the first mapped one are visited here and the engine starts at that item.
    const auto first_mapped = std::find_if(items->begin(), items->end(), is_mapped_item);
    if (first_mapped == items->end()) {
      if (collector.direct_items(std::move(*items)) == WalkFlow::Stop) return {};
      continue;
    }
    const WalkContext context{{}, &product, &rep};
    for (auto it = items->begin(); it != first_mapped; ++it) {
      if (collector.item(*it, context, decoder) == WalkFlow::Stop) return {};
    }
    Task first;
    // When the mapped item is last, nothing remains to resume after it, so no list has to be
    // copied.
    if (first_mapped + 1 == items->end()) {
      first = MappedTask{*first_mapped};
    } else {
      auto rest = std::make_shared<const std::vector<DecodedEntity>>(first_mapped, items->end());
      first = ItemsTask{rep, std::move(rest), 0, std::nullopt};
    }
    if (execute(*this, run, std::move(first), decoder) == WalkFlow::Stop) return {};
  }
  return {};
}

// Walks a single mapped item with fresh budgets and no product in its contexts. The flow result is
// discarded, so refusals reach the caller only through the visitor.
void RepresentationWalk::mapped_item(const DecodedEntity& item, EntityDecoder& decoder, WalkVisitor& visitor) const {
  Run run{FirstSeen{}, visitor, nullptr, {}, 0, 0};
  (void)execute(*this, run, MappedTask{item}, decoder);
}

}  // namespace korvo::geometry::representation
