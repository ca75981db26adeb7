// Property and quantity set edits of the replay: every operation decides against the source's sets
// and the sets the log created whether a set is created, a deletion is remembered as a mark or only
// undoes an earlier edit, and which set was touched. Hash indexes keep long logs linear.
#include <algorithm>
#include <cstring>
#include <limits>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {

// Turns single edits of property and quantity sets into end states per entity. Each operation
// looks at the working sets the log has created and, where the outcome depends on it, at an index
// of the source's sets; it then updates the working sets, the edit maps with their order lists,
// and the list of touched sets. The working state lives in Books, which is made on first use.
// Removals leave holes and stale order entries behind, and a single settling step at the end
// clears them and moves the created sets into the overlay, after which no further set edit may
// follow.
std::string member_key(std::uint32_t entity, std::string_view set, std::string_view member) {
  std::string key(4 + 4 + set.size() + member.size(), '\0');
  // The length of the set name is part of the key, so that set "ab" with member "c" and set "a"
  // with member "bc" do not collide.
  const auto n = static_cast<std::uint32_t>(set.size());
  std::memcpy(key.data(), &entity, 4);
  std::memcpy(key.data() + 4, &n, 4);
  std::memcpy(key.data() + 8, set.data(), set.size());
  std::memcpy(key.data() + 8 + set.size(), member.data(), member.size());
  return key;
}

// No length is needed here: the entity takes a fixed four bytes and the name is all that follows.
std::string set_key(std::uint32_t entity, std::string_view set) {
  std::string key(4 + set.size(), '\0');
  std::memcpy(key.data(), &entity, 4);
  std::memcpy(key.data() + 4, set.data(), set.size());
  return key;
}

namespace {

// A created set under construction. append() allows several members of one name, as a logged list
// may hold them; put() replaces only the first of them, and remove_all() takes them all.
template <class Member>
struct WorkSet {
  // Past this many members the names are hashed; most sets hold a few, and a hash table each
  // would cost more than reading them.
  static constexpr std::size_t kScanned = 8;

  std::string name;
  // Removal empties a slot instead of erasing it, so the positions stored in `at` stay valid.
  std::vector<std::optional<Member>> members;
  // Name -> positions of the members of that name, once the set has outgrown kScanned (a removed
  // member's position may stay: only live members are asked for).
  core::TextHashMap<std::vector<std::size_t>> at;
  bool indexed = false;
  // The number of filled slots, not members.size(); a set whose count falls to 0 through a
  // member's deletion is removed by the caller.
  std::size_t live = 0;

  void append(Member m) {
    // Must come before the move: it reads the name, and members.size() is still the position the
    // new member will take.
    if (indexed) at[m.name].push_back(members.size());
    members.emplace_back(std::move(m));
    ++live;
    // The ninth slot triggers the index, which is then built over all live members and kept from
    // there on. Emptied slots count too.
    if (!indexed && members.size() > kScanned) {
      indexed = true;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i]) at[members[i]->name].push_back(i);
      }
    }
  }
  // The position of the first live member of that name; npos when there is none.
  [[nodiscard]] std::size_t first_at(std::string_view member) const {
    if (!indexed) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] && members[i]->name == member) return i;
      }
      return std::string::npos;
    }
    const auto it = at.find(member);
    if (it == at.end()) return std::string::npos;
    // Positions are added in ascending order, so this finds the same member as the scan above
    // would.
    for (const std::size_t i : it->second) {
      if (members[i]) return i;
    }
    return std::string::npos;
  }
  // The pointer goes into `members` and is invalid once a member is appended or this one is
  // removed.
  [[nodiscard]] const Member* first(std::string_view member) const {
    const std::size_t i = first_at(member);
    return i == std::string::npos ? nullptr : &*members[i];
  }
  // The first member of that name replaced as a whole, or the member appended.
  void put(Member m) {
    if (const std::size_t i = first_at(m.name); i != std::string::npos) {
      members[i] = std::move(m);
      return;
    }
    append(std::move(m));
  }
  void remove_all(std::string_view member) {
    // The test for a live slot keeps `live` exact, as it is lowered only when a member really
    // goes.
    const auto drop = [&](std::size_t i) {
      if (members[i] && members[i]->name == member) {
        members[i].reset();
        --live;
      }
    };
    if (!indexed) {
      for (std::size_t i = 0; i < members.size(); ++i) drop(i);
      return;
    }
    const auto it = at.find(member);
    if (it == at.end()) return;
    for (const std::size_t i : it->second) drop(i);
    at.erase(it);
  }
  [[nodiscard]] std::vector<Member> compact() const {
    std::vector<Member> out;
    out.reserve(live);
    for (const auto& m : members) {
      if (m) out.push_back(*m);
    }
    return out;
  }
  // compact() for a set that is not read again: the members are moved out.
  [[nodiscard]] std::vector<Member> take() {
    std::vector<Member> out;
    out.reserve(live);
    for (auto& m : members) {
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : members) {
      if (m) out.push_back(m->name);
    }
    return out;
  }
};

// The sets the log created for one entity, in order of creation. Replacing a set keeps its place;
// removing it and creating it again puts it at the end.
template <class Member>
struct CreatedSets {
  std::vector<std::optional<WorkSet<Member>>> sets;
  core::TextHashMap<std::size_t> at;  // set name -> position

  // Names in `at` point only to filled slots, because remove() clears both together; that makes
  // the dereference valid. Adding another set may move the sets and invalidate the pointer.
  [[nodiscard]] WorkSet<Member>* find(std::string_view name) {
    const auto it = at.find(name);
    return it == at.end() ? nullptr : &*sets[it->second];
  }
  void put(WorkSet<Member> set) {
    if (const auto it = at.find(set.name); it != at.end()) {
      sets[it->second] = std::move(set);
      return;
    }
    put_new(std::move(set));
  }
  // put() of a set whose name find() has just missed.
  void put_new(WorkSet<Member> set) {
    // The name is copied into the index before the next line moves the set away.
    at.emplace(set.name, sets.size());
    sets.emplace_back(std::move(set));
  }
  std::optional<WorkSet<Member>> remove(std::string_view name) {
    const auto it = at.find(name);
    if (it == at.end()) return std::nullopt;
    std::optional<WorkSet<Member>> out = std::move(sets[it->second]);
    // A moved-from optional still counts as filled, so without this reset the settling step would
    // put out an emptied set.
    sets[it->second].reset();
    at.erase(it);
    return out;
  }
  [[nodiscard]] bool empty() const { return at.empty(); }
};

// What the source holds for one entity, indexed once.
struct SourceIndex {
  // prop_first points at members inside these lists, so they must not change after indexing.
  // Moving the whole index keeps the pointers valid, since a moved vector hands over its buffer;
  // copying it would not.
  std::vector<PSet> psets;
  std::vector<QSet> qsets;
  core::TextHashMap<std::vector<std::size_t>> pset_at;  // name -> positions
  core::TextHashMap<std::vector<std::size_t>> qset_at;
  // (set, member) -> the first value of the member in the first set of that name holding it.
  core::TextHashMap<const Prop*> prop_first;
  // Keys of the (set, member) pairs the source holds; the values are not needed to decide a
  // quantity deletion.
  core::TextHashSet quantity_held;
};

}  // namespace

// Working state that exists only during the replay. Besides the sets it keeps what is needed to
// take back everything recorded for one entity without searching the overlay's maps.
struct Overlay::Books {
  core::IdHashMap<CreatedSets<Prop>> psets;
  core::IdHashMap<CreatedSets<Quantity>> qsets;
  core::IdHashMap<SourceIndex> sources;
  core::IdHashMap<std::vector<std::string>> deleted_pset_keys;  // per entity, for forgetting
  core::IdHashMap<std::vector<std::string>> deleted_qset_keys;
  core::IdHashMap<std::size_t> touched_forgotten;  // entity -> touched records before this index go
  // Whether a member edit left its map while its entry stayed in the order (a later edit of it
  // then adds a second entry): without that, every order holds each of its edits once already.
  bool prop_dropped = false;
  bool quant_dropped = false;

  // Asks the base for an entity's sets on the first call only; later calls return the stored
  // index, even when the source had nothing.
  SourceIndex& source(BaseSets& base, std::uint32_t e) {
    auto [it, inserted] = sources.try_emplace(e);
    if (!inserted) return it->second;
    SourceIndex& index = it->second;
    // Both lists must be in place before the loops below, which keep pointers and positions into
    // them.
    index.psets = base.psets(e);
    index.qsets = base.qsets(e);
    for (std::size_t i = 0; i < index.psets.size(); ++i) {
      const PSet& set = index.psets[i];
      index.pset_at[set.name].push_back(i);
      // try_emplace keeps the first value when sets or members repeat a name. The entity in the
      // key is 0 because the index already belongs to one entity, and lookups must use 0 as well.
      for (const Prop& p : set.props) index.prop_first.try_emplace(member_key(0, set.name, p.name), &p);
    }
    for (std::size_t i = 0; i < index.qsets.size(); ++i) {
      const QSet& set = index.qsets[i];
      index.qset_at[set.name].push_back(i);
      for (const Quantity& q : set.quantities) index.quantity_held.insert(member_key(0, set.name, q.name));
    }
    return index;
  }

  // The order list doubles as the list of keys to erase: set_member() gives each edit an entry
  // there, and erasing the key of an edit dropped earlier does nothing. The source index stays, as
  // edits do not alter it.
  void forget(Overlay& o, std::uint32_t e) {
    if (const auto it = o.prop_order.find(e); it != o.prop_order.end()) {
      for (const auto& [set, name] : it->second) o.prop_edits.erase(member_key(e, set, name));
      o.prop_order.erase(it);
    }
    if (const auto it = o.quant_order.find(e); it != o.quant_order.end()) {
      for (const auto& [set, name] : it->second) o.quant_edits.erase(member_key(e, set, name));
      o.quant_order.erase(it);
    }
    psets.erase(e);
    qsets.erase(e);
    if (const auto it = deleted_pset_keys.find(e); it != deleted_pset_keys.end()) {
      for (const auto& key : it->second) o.deleted_psets.erase(key);
      deleted_pset_keys.erase(it);
    }
    if (const auto it = deleted_qset_keys.find(e); it != deleted_qset_keys.end()) {
      for (const auto& key : it->second) o.deleted_qsets.erase(key);
      deleted_qset_keys.erase(it);
    }
    // Touched records are left in place and only their number is noted. With 5 records at this
    // point, settle() drops those of this entity at positions 0 to 4 and keeps any from 5 on.
    touched_forgotten[e] = o.touched_sets.size();
  }

  void settle(Overlay& o) {
    // Keeps the last entry of each edit that still exists. If A and B are set, A is dropped and
    // then set again, the list A, B, A becomes B, A.
    const auto settle_order = [](auto& orders, const auto& edits) {
      for (auto& [e, list] : orders) {
        core::TextHashSet seen;
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
          // The key is built before the pair is moved out below, because it reads both names.
          std::string key = member_key(e, it->first, it->second);
          if (!edits.contains(key) || !seen.insert(std::move(key)).second) continue;
          kept.push_back(std::move(*it));
        }
        std::reverse(kept.begin(), kept.end());
        list = std::move(kept);
      }
      // Entities whose edits were all dropped lose their list, so no empty one remains.
      std::erase_if(orders, [](const auto& entry) { return entry.second.empty(); });
    };
    if (prop_dropped) settle_order(o.prop_order, o.prop_edits);
    if (quant_dropped) settle_order(o.quant_order, o.quant_edits);
    // The books are dropped once settled: their sets' members are moved into the overlay.
    for (auto& [e, created] : psets) {
      std::vector<PSet> out;
      for (auto& set : created.sets) {
        // A set created from an empty list still has a filled slot here and comes out with no
        // members; only removed sets are skipped.
        if (set) out.push_back(PSet{set->name, {}, set->take()});
      }
      // An entity whose created sets were all removed gets no entry.
      if (!out.empty()) o.new_psets.emplace(e, std::move(out));
    }
    for (auto& [e, created] : qsets) {
      std::vector<QSet> out;
      for (auto& set : created.sets) {
        if (set) out.push_back(QSet{set->name, set->take()});
      }
      if (!out.empty()) o.new_qsets.emplace(e, std::move(out));
    }
    if (!touched_forgotten.empty()) {
      std::vector<Touched> kept;
      for (std::size_t i = 0; i < o.touched_sets.size(); ++i) {
        const auto it = touched_forgotten.find(o.touched_sets[i].entity);
        if (it != touched_forgotten.end() && i < it->second) continue;
        kept.push_back(std::move(o.touched_sets[i]));
      }
      o.touched_sets = std::move(kept);
    }
  }
};

void Overlay::forget_sets(std::uint32_t id) { books().forget(*this, id); }

// Call this once, after the last edit: a later one would start with fresh books that know nothing
// of the sets created before.
void Overlay::settle_sets() {
  books().settle(*this);
  books_.reset();
}

// Books is defined only in this file; a shared_ptr lets Overlay hold it while the type is still
// incomplete elsewhere.
Overlay::Books& Overlay::books() {
  if (!books_) books_ = std::make_shared<Books>();
  return *books_;
}

// Null means that there is no edit. A deletion does return an entry, with `deleted` set, so
// callers must test that flag before using the value.
const PropMut* Overlay::prop_edit(std::uint32_t entity, std::string_view set, std::string_view prop) const {
  const auto it = prop_edits.find(member_key(entity, set, prop));
  return it == prop_edits.end() ? nullptr : &it->second;
}

const QuantMut* Overlay::quant_edit(std::uint32_t entity, std::string_view set, std::string_view name) const {
  const auto it = quant_edits.find(member_key(entity, set, name));
  return it == quant_edits.end() ? nullptr : &it->second;
}

namespace {

template <class Mut>
void set_member(core::IdHashMap<std::vector<std::pair<std::string, std::string>>>& order,
                core::TextHashMap<Mut>& edits, std::uint32_t e, const std::string& set, const std::string& name,
                Mut mut) {
  // Only a new key is added to the order; editing a member again replaces the whole edit but
  // leaves it at its first place.
  auto [it, inserted] = edits.try_emplace(member_key(e, set, name));
  if (inserted) order[e].emplace_back(set, name);
  it->second = std::move(mut);
}

template <class Mut>
void drop_member(core::TextHashMap<Mut>& edits, bool& dropped, std::uint32_t e, const std::string& set,
                 const std::string& name) {
  // The order entry stays, since finding it would mean a scan of the list. The flag makes settle()
  // clean the order.
  dropped = true;
  edits.erase(member_key(e, set, name));
}

}  // namespace

// Where the value goes depends on the set: one the log created gets the property itself, an
// unknown one is created with this property, and one only the source has is left alone, so that
// just the edit records the change.
void Overlay::set_property(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& prop,
                           Json value, std::uint8_t kind) {
  Books& b = books();
  const SourceIndex& source = b.source(base, e);
  auto& created = b.psets[e];
  // The value is copied here because the edit recorded below takes the original.
  Prop fresh{prop, std::nullopt, std::nullopt, value, kind};
  if (WorkSet<Prop>* own = created.find(set)) {
    own->put(std::move(fresh));
  } else if (source.pset_at.empty() || !source.pset_at.contains(set)) {
    WorkSet<Prop> added;
    added.name = set;
    added.append(std::move(fresh));
    created.put_new(std::move(added));
  }
  set_member(prop_order, prop_edits, e, set, prop, PropMut{std::nullopt, std::move(value), kind, false});
  // The last field tells the two families apart: 0 in the property operations, 1 in the quantity
  // operations.
  touched_sets.push_back({set, e, 0});
}

// A property the source holds gets a deletion mark; one that only the log added merely loses its
// edit, so nothing of it remains.
void Overlay::delete_property(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& prop) {
  Books& b = books();
  const SourceIndex& source = b.source(base, e);
  WorkSet<Prop>* own = nullptr;
  if (const auto it = b.psets.find(e); it != b.psets.end()) own = it->second.find(set);
  const Prop* created_prop = own != nullptr ? own->first(prop) : nullptr;
  const auto source_prop = source.prop_first.find(member_key(0, set, prop));
  // The current value is taken from the latest edit, then the created set, then the source. A
  // deleted edit reads as null, which keeps a source value from showing through again.
  Json current;
  if (const PropMut* edit = prop_edit(e, set, prop)) {
    current = edit->deleted ? Json(nullptr) : edit->value;
  } else if (created_prop != nullptr) {
    current = created_prop->value;
  } else if (source_prop != source.prop_first.end()) {
    current = source_prop->second->value;
  }
  // Deleting something absent, null or already deleted has no effect and adds no touched record,
  // unless a created set still holds the property.
  if (current.is_null() && created_prop == nullptr) return;
  if (source_prop != source.prop_first.end()) {
    set_member(prop_order, prop_edits, e, set, prop, PropMut{std::nullopt, nullptr, std::nullopt, true});
  } else {
    drop_member(prop_edits, b.prop_dropped, e, set, prop);
  }
  if (own != nullptr) {
    own->remove_all(prop);
    // The last member takes the created set with it. `own` is dangling after this call.
    if (own->live == 0) b.psets[e].remove(set);
  }
  touched_sets.push_back({set, e, 0});
}

// Replaces any set of that name the log created before, in the same place, and does not consult
// the source.
void Overlay::create_property_set(std::uint32_t e, const std::string& set, const Json& list) {
  Books& b = books();
  WorkSet<Prop> added;
  added.name = set;
  for (const Json& element : list) {
    Prop p;
    const bool object = element.is_object();
    // Yields null for a missing field and for an element that is not an object; such an element
    // becomes a property named "undefined" with a null value.
    const auto field = [&](const char* key) -> const Json* {
      if (!object) return nullptr;
      const auto it = element.find(key);
      return it == element.end() ? nullptr : &*it;
    };
    p.name = field("name") ? json_to_js_string(*field("name")) : "undefined";
    p.value = field("value") ? *field("value") : Json(nullptr);
    if (const Json* t = field("type")) {
      // Only a JSON number or object may supply the kind; a type given as a string leaves the
      // default.
      if (const auto x = json_number(*t); x && (t->is_number() || t->is_object())) p.kind = type_code(*x);
    }
    if (const Json* u = field("unit"); u != nullptr && u->is_string()) p.unit = u->get<std::string>();
    added.append(std::move(p));
  }
  // Copied before the set is moved into the books, because the edits below need the members too.
  // When a name repeats, the set keeps both members while the edit keeps the last value.
  const std::vector<Prop> props = added.compact();
  b.psets[e].put(std::move(added));
  for (const Prop& p : props) {
    set_member(prop_order, prop_edits, e, set, p.name, PropMut{p.unit, p.value, p.kind, false});
  }
  touched_sets.push_back({set, e, 0});
}

void Overlay::delete_property_set(BaseSets& base, std::uint32_t e, const std::string& set) {
  Books& b = books();
  const SourceIndex& source = b.source(base, e);
  // The edits of the created set go first. If the source has a set of the same name, the marks set
  // below must be the ones that stay.
  if (auto removed = b.psets[e].remove(set)) {
    for (const std::string& name : removed->names()) drop_member(prop_edits, b.prop_dropped, e, set, name);
  }
  // Without a source set of this name there is nothing to mark, and the deletion has only undone
  // the creation.
  if (const auto it = source.pset_at.find(set); it != source.pset_at.end()) {
    for (const std::size_t i : it->second) {
      std::string key = set_key(e, set);
      // Several source sets may share the name but have one key, so it is listed for forgetting
      // only the first time.
      if (deleted_psets.insert(key).second) b.deleted_pset_keys[e].push_back(std::move(key));
      for (const Prop& p : source.psets[i].props) {
        set_member(prop_order, prop_edits, e, set, p.name, PropMut{std::nullopt, nullptr, std::nullopt, true});
      }
    }
  }
  touched_sets.push_back({set, e, 0});
}

// Follows the same three cases as set_property(): fill the created set, create a missing one, or
// record only the edit for a set of the source.
void Overlay::set_quantity(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& name,
                           double value, std::uint8_t kind) {
  Books& b = books();
  const SourceIndex& source = b.source(base, e);
  auto& created = b.qsets[e];
  Quantity fresh{name, value, kind};
  if (WorkSet<Quantity>* own = created.find(set)) {
    own->put(fresh);
  } else if (source.qset_at.empty() || !source.qset_at.contains(set)) {
    WorkSet<Quantity> added;
    added.name = set;
    added.append(fresh);
    created.put_new(std::move(added));
  }
  set_member(quant_order, quant_edits, e, set, name, QuantMut{value, kind, false});
  touched_sets.push_back({set, e, 1});
}

// Unlike delete_property(), this records a deletion mark and a touched record even when neither
// the log nor the source has the quantity.
void Overlay::delete_quantity(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& name) {
  Books& b = books();
  const SourceIndex& source = b.source(base, e);
  bool held = false;
  if (const auto it = b.qsets.find(e); it != b.qsets.end()) {
    if (WorkSet<Quantity>* own = it->second.find(set)) {
      // Must be read before remove_all(), which would make the answer false in every case.
      held = own->first(name) != nullptr;
      own->remove_all(name);
      if (own->live == 0) it->second.remove(set);
    }
  }
  // A quantity only the log had leaves the order and comes back at its end with the mark.
  if (held && !source.quantity_held.contains(member_key(0, set, name))) drop_member(quant_edits, b.quant_dropped, e, set, name);
  set_member(quant_order, quant_edits, e, set, name, QuantMut{std::nullopt, std::nullopt, true});
  touched_sets.push_back({set, e, 1});
}

void Overlay::create_quantity_set(std::uint32_t e, const std::string& set, const Json& list) {
  Books& b = books();
  WorkSet<Quantity> added;
  added.name = set;
  for (const Json& element : list) {
    Quantity q;
    const bool object = element.is_object();
    const auto field = [&](const char* key) -> const Json* {
      if (!object) return nullptr;
      const auto it = element.find(key);
      return it == element.end() ? nullptr : &*it;
    };
    q.name = field("name") ? json_to_js_string(*field("name")) : "undefined";
    // A missing value becomes NaN, not 0, so it stays distinct from a quantity that is really
    // zero.
    q.value = field("value") ? js_to_number(*field("value")) : std::numeric_limits<double>::quiet_NaN();
    // The same default that replay() passes for a single quantity without a type.
    q.kind = 3;
    if (const Json* t = field("quantityType")) {
      if (const auto x = json_number(*t); x && (t->is_number() || t->is_object())) q.kind = type_code(*x);
    }
    added.append(std::move(q));
  }
  const std::vector<Quantity> quantities = added.compact();
  b.qsets[e].put(std::move(added));
  for (const Quantity& q : quantities) {
    set_member(quant_order, quant_edits, e, set, q.name, QuantMut{q.value, q.kind, false});
  }
  touched_sets.push_back({set, e, 1});
}

// The set mark is recorded even when the source has no such set, unlike in delete_property_set();
// marks on members are made only for those the source holds.
void Overlay::delete_quantity_set(BaseSets& base, std::uint32_t e, const std::string& set) {
  Books& b = books();
  const SourceIndex& source = b.source(base, e);
  if (auto removed = b.qsets[e].remove(set)) {
    for (const std::string& name : removed->names()) drop_member(quant_edits, b.quant_dropped, e, set, name);
  }
  std::string key = set_key(e, set);
  // The key is remembered per entity so that forget() can lift the mark if the entity itself is
  // deleted.
  if (deleted_qsets.insert(key).second) b.deleted_qset_keys[e].push_back(key);
  if (const auto it = source.qset_at.find(set); it != source.qset_at.end()) {
    for (const std::size_t i : it->second) {
      for (const Quantity& q : source.qsets[i].quantities) {
        set_member(quant_order, quant_edits, e, set, q.name, QuantMut{std::nullopt, std::nullopt, true});
      }
    }
  }
  touched_sets.push_back({set, e, 1});
}

}  // namespace korvo::exports::step_log
