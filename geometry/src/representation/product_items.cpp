// GCC 12 with sanitizers reports moves of std::variant alternatives as maybe-uninitialized, a known
// false positive of its middle end; every value here is initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The product item collector and first-seen pricing of item lists.
#include <algorithm>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/resource.hpp"

namespace korvo::geometry::representation {

// Counts the items that repeat something already seen. If the owner itself was seen, all its items
// count; otherwise only references equal to an earlier one in the same list do, so #5, #6, #5, #5
// gives 2. Nothing is recorded here: the owner counts as seen only after insert, or when passed in
// extra_ids.
std::pair<std::uint64_t, std::uint32_t> FirstSeen::price(std::span<const std::uint32_t> extra_ids,
                                                         std::uint32_t owner,
                                                         std::span<const core::AttributeValue> items) const {
  if (contains(owner) || std::find(extra_ids.begin(), extra_ids.end(), owner) != extra_ids.end()) {
    return {items.size(), owner};
  }
  std::uint64_t repeats = 0;
  // Short lists are compared pairwise, at most 120 comparisons for 16 items, without building a
  // set. The break counts an item once however many earlier copies it has, which matches the
  // hashed branch.
  if (items.size() <= 16) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto id = items[i].as_entity_ref();
      if (!id) continue;
      for (std::size_t j = 0; j < i; ++j) {
        if (items[j].as_entity_ref() == id) {
          ++repeats;
          break;
        }
      }
    }
  } else {
    core::IdHashSet seen;
    seen.reserve(items.size());
    for (const auto& item : items) {
      if (const auto id = item.as_entity_ref(); id && !seen.insert(*id).second) ++repeats;
    }
  }
  return {repeats, owner};
}

// Ids live in the fixed array until it overflows, then in the hash set for good. The duplicate
// search comes before the capacity test, so repeating an id in a full array does not trigger the
// switch.
void FirstSeen::insert(std::uint32_t id) {
  if (hashed_) {
    hashed_->insert(id);
    return;
  }
  if (std::find(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(small_count_), id) !=
      small_.begin() + static_cast<std::ptrdiff_t>(small_count_)) {
    return;
  }
  if (small_count_ == small_.size()) {
    // The array is full at this point, so copying all of it picks up no unused slots. From here on
    // the presence of hashed_ decides where insert and contains look.
    hashed_.emplace(small_.begin(), small_.end());
    hashed_->insert(id);
    small_count_ = 0;
    return;
  }
  small_[small_count_++] = id;
}

bool FirstSeen::contains(std::uint32_t id) const {
  if (hashed_) return hashed_->contains(id);
  return std::find(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(small_count_), id) !=
         small_.begin() + static_cast<std::ptrdiff_t>(small_count_);
}

namespace {

// Steps 1 to 3 of the poll: whether a stop may be pending, and whether the path through the chain
// or the account was taken (which only replaces the stored stop when the check finds one).
enum class Pending { None, ChainOrAccount, Latched };

Pending may_be_stopped() {
  if (const auto* handle = resource::installed_source_stop(); handle && handle->check_chain()) {
    return Pending::ChainOrAccount;
  }
  if (resource::is_active()) return Pending::ChainOrAccount;
  if (resource::latched_stop()) return Pending::Latched;
  return Pending::None;
}

}  // namespace

// On the chain or account path the stored stop is replaced only once an active stop is confirmed,
// while a latched one is fetched directly. With nothing pending, a stop recorded earlier stays and
// keeps answering Stop.
WalkFlow ProductItems::check() {
  switch (may_be_stopped()) {
    case Pending::ChainOrAccount:
      if (resource::check_active_stop()) recorded_stop = resource::check_current();
      break;
    case Pending::Latched:
      recorded_stop = resource::check_current();
      break;
    case Pending::None:
      break;
  }
  return recorded_stop ? WalkFlow::Stop : WalkFlow::Continue;
}

// Reports in a fixed order: a current stop, then a recorded one, then the shape error. The shape
// error is moved out and cleared, so it is reported once, while a recorded stop is copied and
// remains.
std::expected<void, Error> ProductItems::strict() {
  if (may_be_stopped() != Pending::None) {
    if (auto s = resource::check_current()) return std::unexpected(Error(std::move(*s)));
  }
  if (recorded_stop) return std::unexpected(Error(*recorded_stop));
  if (shape_error) {
    ShapeError e = std::move(*shape_error);
    shape_error.reset();
    return std::unexpected(std::move(e).into_error());
  }
  return {};
}

// Opens the group that later callbacks append to, so it must run before them; items arriving with
// no group are dropped.
WalkFlow ProductItems::shape_rep(const DecodedEntity& representation) {
  if (check() == WalkFlow::Stop) return WalkFlow::Stop;
  groups.emplace_back(representation, std::vector<DecodedEntity>{});
  return WalkFlow::Continue;
}

// Only top-level items are collected. Geometry reached through a map is represented by its
// outermost mapped item, which leave_map appends.
WalkFlow ProductItems::item(const DecodedEntity& item, const WalkContext& context, EntityDecoder&) {
  if (context.levels.empty()) {
    if (check() == WalkFlow::Stop) return WalkFlow::Stop;
    if (!groups.empty()) groups.back().second.push_back(item);
  }
  return WalkFlow::Continue;
}

WalkFlow ProductItems::enter_map(const MappedLevel& level, const WalkContext& context, EntityDecoder&) {
  const WalkFlow flow = check();
  if (flow == WalkFlow::Continue && context.levels.empty()) outer_mapped = level.item.id;
  return flow;
}

// The check is made for its effect on recorded_stop, which is read below. The marker is cleared in
// either case, but the item is kept only if the walk inside it met neither a stop nor a budget
// refusal. Leaving a nested map with another id changes nothing.
void ProductItems::leave_map(const MappedLevel& level) {
  (void)check();
  if (outer_mapped == level.item.id) {
    outer_mapped.reset();
    if (!recorded_stop && !budget_refusal && !groups.empty()) groups.back().second.push_back(level.item);
  }
}

// The callback hears of every refusal, even when a stop follows. A budget refusal is stored with
// its entity instead of adding the item to the group.
void ProductItems::refused(const DecodedEntity& entity, WalkRefusal refusal, const WalkContext& context) {
  if (on_refused) on_refused(entity, refusal, context);
  if (check() == WalkFlow::Stop) return;
  if (refusal.is_work_budget()) {
    budget_refusal.emplace(entity, std::move(refusal));
    return;
  }
  // A refused top-level mapped item is kept as a plain item: the product program meets it and
  // reports its own error for it.
  if (context.levels.empty() && !outer_mapped && !groups.empty()) groups.back().second.push_back(entity);
}

WalkFlow ProductItems::direct_items(std::vector<DecodedEntity> items) {
  if (check() == WalkFlow::Stop) return WalkFlow::Stop;
  // Replaces whatever the current group holds rather than appending to it.
  if (!groups.empty()) groups.back().second = std::move(items);
  return WalkFlow::Continue;
}

}  // namespace korvo::geometry::representation
