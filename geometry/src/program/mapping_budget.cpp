// The logical budget of a mapping control and the process-wide registry of live refusals.
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "korvo/geometry/program/budget.hpp"
#include "korvo/geometry/representation_walk.hpp"

namespace korvo::geometry::program {

namespace {

struct Slot {
  std::optional<RefusalProduct> product;
  std::string_view message = kItemsMessage;
  std::uint64_t requested = 0;
  std::uint32_t limit = 0;
  bool live = false;
};

// One lock around the slab and its free list; every operation holds it only while it reads, copies
// or moves one slot's fields. Freed slots are reused last-in first-out, so creating and dropping
// refusals allocates nothing once the slab has grown.
struct Registry {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;
  std::size_t live = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: refusals may be dropped during exit
  return *r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace

RefusalProduct refusal_product(const core::DecodedEntity& product) {
  RefusalProduct identity;
  identity.id = product.id;
  identity.type = product.ifc_type;
  if (const auto text = product.get_string(0)) identity.global_id = std::string(*text);
  return identity;
}

LogicalRefusal LogicalRefusal::exceeded(std::uint32_t limit, std::uint64_t used, std::uint64_t amount) {
  Registry& r = registry();
  std::uint32_t index = 0;
  {
    std::lock_guard lock(r.mutex);
    if (!r.free.empty()) {
      index = r.free.back();
      r.free.pop_back();
    } else {
      // Room first, so that nothing below can throw with the slab half changed; the free list gets
      // room for every slot, so that freeing never allocates. Slot indexes are 32-bit; 2^32 live
      // refusals cannot exist in one process's memory.
      if (r.slots.size() == r.slots.capacity()) {
        const std::size_t room = std::max<std::size_t>(8, r.slots.size() * 2);
        r.slots.reserve(room);
        r.free.reserve(room);
      }
      r.slots.emplace_back();
      index = static_cast<std::uint32_t>(r.slots.size() - 1);
    }
    Slot& slot = r.slots[index];
    slot.product.reset();
    slot.message = kItemsMessage;
    slot.requested = saturating_add(used, amount);
    slot.limit = limit;
    slot.live = true;
    ++r.live;
  }
  LogicalRefusal refusal(index);
  refusal.live_ = true;
  return refusal;
}

LogicalRefusal::LogicalRefusal(LogicalRefusal&& other) noexcept
    : slot_(other.slot_), live_(std::exchange(other.live_, false)) {}

LogicalRefusal& LogicalRefusal::operator=(LogicalRefusal&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

LogicalRefusal::~LogicalRefusal() { release(); }

void LogicalRefusal::release() noexcept {
  if (!live_) return;
  live_ = false;
  Registry& r = registry();
  std::optional<RefusalProduct> product;  // released after the lock is let go
  std::lock_guard lock(r.mutex);
  Slot& slot = r.slots[slot_];
  product = std::move(slot.product);
  slot.product.reset();
  slot.live = false;
  --r.live;
  r.free.push_back(slot_);  // within the capacity reserved when the slot was made
}

void LogicalRefusal::set_budget(std::string_view message) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.slots[slot_].message = message;
}

LogicalRefusal::Details LogicalRefusal::details() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const Slot& slot = r.slots[slot_];
  return Details{slot.message, slot.limit, slot.requested};
}

std::optional<RefusalProduct> LogicalRefusal::product() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.slots[slot_].product;
}

void LogicalRefusal::attach_product(const core::DecodedEntity& product) {
  std::optional<RefusalProduct> identity = refusal_product(product);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::swap(r.slots[slot_].product, identity);
}

Error LogicalRefusal::to_error(std::uint32_t id) const {
  const Details d = details();
  return representation::WalkRefusal::work_budget(d.limit, std::string(d.message), d.requested).into_error(id);
}

std::size_t live_refusal_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live;
}

LogicalBudget::LogicalBudget() : LogicalBudget(kDefaultLimit) {}

LogicalBudget::LogicalBudget(std::uint32_t limit)
    : seen_(std::make_shared<representation::FirstSeen>()), limit_(limit) {}

std::expected<std::uint32_t, LogicalRefusal> LogicalBudget::materialize_items(
    std::uint32_t representation_id, std::span<const core::AttributeValue> items) {
  const auto [price, owner] = seen_->price(pending_, representation_id, items);
  std::uint32_t sum = 0;
  if (price > std::numeric_limits<std::uint32_t>::max() ||
      __builtin_add_overflow(items_, static_cast<std::uint32_t>(price), &sum) || sum > limit_) {
    return std::unexpected(LogicalRefusal::exceeded(limit_, items_, price));
  }
  items_ = sum;
  bool listed = false;
  for (const std::uint32_t id : pending_) listed = listed || id == owner;
  if (!listed) pending_.push_back(owner);
  return owner;
}

std::expected<std::uint32_t, LogicalRefusal> LogicalBudget::materialize_items(std::uint32_t representation_id,
                                                                             const core::AttributeValue& items) {
  const auto* list = items.as_list();
  if (list == nullptr) return materialize_items(representation_id, std::span<const core::AttributeValue>{});
  return materialize_items(representation_id, std::span<const core::AttributeValue>(*list));
}

void LogicalBudget::commit() {
  if (pending_.empty()) return;
  if (seen_.use_count() > 1) seen_ = std::make_shared<representation::FirstSeen>(*seen_);
  for (const std::uint32_t id : pending_) seen_->insert(id);
  pending_.clear();
}

std::optional<LogicalRefusal> LogicalBudget::mapped_attempt() {
  if (attempts_ >= limit_) {
    LogicalRefusal refusal = LogicalRefusal::exceeded(limit_, attempts_, 1);
    refusal.set_budget(kAttemptsMessage);
    return refusal;
  }
  ++attempts_;
  return std::nullopt;
}

LogicalBudget LogicalBudget::share() const {
  LogicalBudget copy(limit_);
  copy.seen_ = seen_;
  copy.pending_ = pending_;
  copy.attempts_ = attempts_;
  copy.items_ = items_;
  return copy;
}

bool LogicalBudget::seen(std::uint32_t id) const { return seen_->contains(id); }

}  // namespace korvo::geometry::program
