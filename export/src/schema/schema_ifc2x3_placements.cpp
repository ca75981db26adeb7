// The IFC2X3 rule that an object placement places exactly one product, applied to a whole converted
// DATA section: grid placements that only serve as PlacementRelTo are folded into their single user
// or baked into each user, unused ones are left out, and placements shared by several products are
// copied so that every product has its own.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "korvo/core/id_map.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/exports/step_log.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "schema/records.hpp"
#include "schema/text.hpp"

namespace korvo::exports::schema {

namespace {


// Who uses each placement. Only the users of grid placements are kept by placement; product users
// of every placement are kept in record order, to find the placements several products share.
struct Users {
  // A local placement is listed when it names the grid placement once, as its first attribute.
  // Naming it elsewhere or twice puts the grid placement in pinned instead.
  core::IdHashMap<std::vector<std::uint32_t>> local_children;  // grid placement -> local placements on it
  std::vector<std::pair<std::uint32_t, std::uint32_t>> products;  // (placement, product), in record order
  core::IdHashSet pinned;                                      // grid placements with another use
  // Intersection id to the number of times records mention it. The keys are made before counting
  // starts, so a key also tells that a reference names an intersection.
  core::IdMap<std::uint64_t> intersection_uses;
};

// The values are bits, because an id written twice may appear once as each kind. Its value is then
// 3, and a test for Grid must mask rather than compare.
enum PlacementKind : std::uint8_t { Local = 1, Grid = 2 };

// Small values by id, 0 for none: an array by id when the records' ids are dense, else a map.
// Every reference of the text asks, so the array matters on large texts.
template <class T>
class IdValues {
 public:
  explicit IdValues(const Records& records) {
    if (records.dense()) dense_.assign(static_cast<std::size_t>(records.max_id) + 1, 0);
  }
  // The value of a record's id (never above max_id), made when missing.
  T& at(std::uint32_t id) {
    // Set by asking for a slot, not by storing a value: empty() tells whether at() was ever
    // called.
    any_ = true;
    // Not bounds-checked, so the id must come from a valid record. Ids of unreadable entries do
    // not count towards max_id and may lie beyond the array.
    if (!dense_.empty()) return dense_[id];
    T* v = map_.find(id);
    return v != nullptr ? *v : map_.insert_or_assign(id, 0);
  }
  // Unlike at(), this takes any id, since a reference in the text may name a record that does not
  // exist, even one above max_id. It makes no entry, so threads may read side by side.
  [[nodiscard]] T get(std::uint32_t id) const noexcept {
    if (!dense_.empty()) return id < dense_.size() ? dense_[id] : 0;
    const T* v = map_.find(id);
    return v == nullptr ? 0 : *v;
  }
  [[nodiscard]] bool empty() const noexcept { return !any_; }

 private:
  std::vector<T> dense_;
  core::IdMap<T> map_;
  bool any_ = false;
};

// Ids in an open-addressing map: every record of the output is asked about once.
class IdSet {
 public:
  void insert(std::uint32_t id) { map_.insert_or_assign(id, 1); }
  [[nodiscard]] bool contains(std::uint32_t id) const noexcept { return map_.contains(id); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

 private:
  core::IdMap<std::uint8_t> map_;
};

// The new texts of records by id; a text stays where it is while others are added.
class Replacements {
 public:
  // A second text for the same id overwrites the first in place, which changes what earlier
  // pointers and views to that id's text see. Texts of other ids stay put because the deque only
  // grows at its end.
  void insert_or_assign(std::uint32_t id, std::string text) {
    if (std::uint32_t* at = at_.find(id)) {
      texts_[*at] = std::move(text);
      return;
    }
    at_.insert_or_assign(id, static_cast<std::uint32_t>(texts_.size()));
    texts_.push_back(std::move(text));
  }
  [[nodiscard]] const std::string* find(std::uint32_t id) const noexcept {
    const std::uint32_t* at = at_.find(id);
    return at == nullptr ? nullptr : &texts_[*at];
  }
  [[nodiscard]] bool empty() const noexcept { return texts_.empty(); }

 private:
  core::IdMap<std::uint32_t> at_;
  std::deque<std::string> texts_;
};

// The references of a record's text from its "(" on, outside quoted strings.
template <class On>
void references(std::string_view t, std::size_t from, On&& on) {
  std::size_t i = from;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == '\'') {
      ++i;
      while (i < n) {
        if (t[i] == '\'') {
          // A doubled quote is an escaped quote and does not end the string: in 'it''s #5' the #5
          // is still text, not a reference.
          if (i + 1 < n && t[i + 1] == '\'') {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '#') {
      std::size_t j = i + 1;
      std::uint64_t v = 0;
      bool fits = true;
      while (j < n && t[j] >= '0' && t[j] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(t[j] - '0');
        // Once too large, the number stays refused, even if further digits wrap v around. So
        // #4294967296 is skipped rather than cut down to another record's id.
        if (v > 0xFFFFFFFFull) fits = false;
        ++j;
      }
      if (j > i + 1 && fits) on(static_cast<std::uint32_t>(v));
      i = j;
      continue;
    }
    ++i;
  }
}

// Stands for the id of the m-th new record of the same list, for example #{1}, until ids are
// handed out. It lets a list be built, and given up, without spending any ids.
std::string placeholder(std::size_t m) { return fmt::format("#{{{}}}", m); }

// The new records that give a local placement its own frame under a grid frame.
std::optional<std::vector<std::string>> free_child(const Records& records, std::uint32_t child, const GridFrame& f) {
  const auto s = records.slots(records.get(child));
  // Anything not read in full returns nothing, and try_bake then leaves the grid placement and its
  // children as they are.
  if (!s || s->size() != 2) return std::nullopt;
  const auto a = records.slots(records.get(text::ref_id((*s)[1]), "IFCAXIS2PLACEMENT3D"));
  if (!a || a->size() != 3) return std::nullopt;
  const auto loc = records.vector((*a)[0], "IFCCARTESIANPOINT");
  if (!loc) return std::nullopt;
  std::optional<std::vector<double>> axis, ref;
  // An unset direction is told apart from an unreadable one: "$" has a default to fall back on,
  // while a reference that cannot be read ends the attempt.
  const bool axis_unset = text::trim((*a)[1]) == "$";
  const bool ref_unset = text::trim((*a)[2]) == "$";
  if (!axis_unset && !(axis = records.vector((*a)[1], "IFCDIRECTION"))) return std::nullopt;
  if (!ref_unset && !(ref = records.vector((*a)[2], "IFCDIRECTION"))) return std::nullopt;
  const bool oriented = f.kind == GridFrame::Kind::Oriented;
  // direction is a unit vector, so its parts serve as cosine and sine of the turn about Z. Without
  // orientation they are those of no turn.
  const double c = oriented ? f.direction[0] : 1.0;
  const double sn = oriented ? f.direction[1] : 0.0;
  double x = (*loc)[0], y = (*loc)[1];
  // Turn first, then shift by the origin. With direction (0,1), origin (10,20,0) and location
  // (1,2,0), the turn gives (-2,1) and the shift (8,21,0).
  if (oriented) {
    const double rx = c * x - sn * y;
    const double ry = sn * x + c * y;
    x = rx;
    y = ry;
  }
  x += f.origin[0];
  y += f.origin[1];
  // The turn is about Z, so heights only add up. A two-dimensional point counts as height 0.
  const double z = (loc->size() == 3 ? (*loc)[2] : 0.0) + f.origin[2];
  std::vector<std::string> texts{fmt::format("IFCCARTESIANPOINT({});", text::triple({x, y, z}))};
  // Returns the attribute text for a direction and, when a new record is needed, adds it to texts.
  // The placeholder is the record's position there, so nothing may be inserted before it later.
  const auto direction = [&](std::string_view t, const std::optional<std::vector<double>>& v,
                             std::optional<std::vector<double>> fallback) -> std::string {
    if (!oriented) return std::string(text::trim(t) == "$" ? "$" : text::trim(t));
    if (v) {
      const std::vector<double> r{c * (*v)[0] - sn * (*v)[1], sn * (*v)[0] + c * (*v)[1], v->size() == 3 ? (*v)[2] : 0.0};
      // A direction the turn does not change in x and y, such as (0,0,1), keeps its existing
      // record.
      if (r[0] == (*v)[0] && r[1] == (*v)[1]) return std::string(text::trim(t));
      texts.push_back(fmt::format("IFCDIRECTION({});", text::triple(r)));
      return placeholder(texts.size() - 1);
    }
    // An unset reference direction means the X axis, which the turn moves to (c,sn,0), so it has
    // to be written out. The unset axis has no fallback, because Z stays Z.
    if (fallback) {
      texts.push_back(fmt::format("IFCDIRECTION({});", text::triple(*fallback)));
      return placeholder(texts.size() - 1);
    }
    return "$";
  };
  // Two statements rather than two arguments of one call, since both add to texts and the order of
  // evaluating arguments is not fixed.
  const std::string axis_text = direction((*a)[1], axis, std::nullopt);
  const std::string ref_text = direction((*a)[2], ref, std::vector<double>{c, sn, 0.0});
  // The doubled braces come out as #{0}, the point made first. This record must stay last in the
  // list, because try_bake points the child at the last id.
  texts.push_back(fmt::format("IFCAXIS2PLACEMENT3D(#{{0}},{},{});", axis_text, ref_text));
  return texts;
}

// Swaps placeholders for real ids: with ids 101 and 102, "(#{0},$,#{1})" becomes "(#101,$,#102)".
// Ordinary references such as #7 have no brace and pass through.
std::string fill_placeholders(std::string_view t, const std::vector<std::uint32_t>& ids) {
  std::string out;
  out.reserve(t.size() + 16);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '#' && i + 1 < t.size() && t[i + 1] == '{') {
      std::size_t j = i + 2;
      std::size_t m = 0;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') m = m * 10 + static_cast<std::size_t>(t[j++] - '0');
      // An incomplete placeholder, or one whose number is beyond the list, is copied character by
      // character like other text.
      if (j < t.size() && t[j] == '}' && j > i + 2 && m < ids.size()) {
        out.append(fmt::format("#{}", ids[m]));
        i = j;
        continue;
      }
    }
    out.push_back(t[i]);
  }
  return out;
}

}  // namespace

// Returns nothing when no record changes or the ids might run out, so the caller can go on with
// its input. The records hold views into input, which must stay alive for the whole call.
std::optional<PlacementRewrite> place_each_object_once(std::string_view input) {
  // 1. Index and room for new ids.
  Records records = Records::scan(input);
  // Baking one child makes at most four records: a point, two directions and the axis placement. A
  // fold or a copy makes at most one. Four ids per entry are therefore kept free, and the sum is
  // taken in 64 bits so that it cannot wrap.
  if (static_cast<std::uint64_t>(records.max_id) + 4 * static_cast<std::uint64_t>(records.entries.size()) >
      0xFFFFFFFEull) {
    return std::nullopt;
  }
  // 2. Classification.
  IdValues<std::uint8_t> placements(records);   // id -> the PlacementKinds written under it
  IdValues<std::uint32_t> product_count(records);  // placement -> products placed by it
  Users users;
  for (const Rec& e : records.entries) {
    if (!e.valid()) continue;
    const bool local = e.keyword == "IFCLOCALPLACEMENT";
    if (local || e.keyword == "IFCGRIDPLACEMENT") placements.at(e.id) |= local ? Local : Grid;
    if (e.keyword == "IFCVIRTUALGRIDINTERSECTION") users.intersection_uses.insert_or_assign(e.id, 0);
  }
  // 3. Users.
  if (!placements.empty()) {
    // Saves a hash lookup per reference when the text has no intersections.
    const bool any_intersection = !users.intersection_uses.empty();
    // Every record is read on the pool, a run of records at a time: how it uses each placement it
    // names, and each mention of an intersection, come back in record order for this thread to
    // add up.
    enum class Use : std::uint8_t { GridChild, Product, Pin };
    // Each run fills its own Found, so the threads share no writable state. Adding them up by run
    // number gives record order, whichever thread finishes first.
    struct Found {
      std::vector<std::tuple<std::uint32_t, std::uint32_t, Use>> uses;  // (placement, record id, use)
      std::vector<std::uint32_t> intersections;  // each reference to one, once per mention
    };
    constexpr std::size_t kRun = 1 << 14;
    // Rounded up, so a last part-filled run counts: 20000 entries make 2 runs, the second with
    // 3616.
    const std::size_t runs = (records.entries.size() + kRun - 1) / kRun;
    std::vector<Found> found(runs);
    processing::parallel_scan::pool_parallel_for(runs, [&](std::size_t k) {
      Found& f = found[k];
      // The placements a record names, each with how often, in the order of their first mention.
      std::vector<std::uint32_t> refs;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> distinct;  // (placement, times)
      std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted;    // (placement, first position)
      std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> groups;  // (first, (p, n))
      const std::size_t end = std::min(records.entries.size(), (k + 1) * kRun);
      for (std::size_t i = k * kRun; i < end; ++i) {
        const Rec& e = records.entries[i];
        if (!e.valid()) continue;
        refs.clear();
        references(e.text, e.open, [&](std::uint32_t r) {
          if (placements.get(r) != 0) refs.push_back(r);
          // Counted before the record can be skipped for naming no placement. The total must cover
          // mentions from anywhere, or an intersection still in use could be edited or dropped.
          if (any_intersection && users.intersection_uses.contains(r)) f.intersections.push_back(r);
        });
        if (refs.empty()) continue;
        distinct.clear();
        if (refs.size() <= 8) {
          for (const std::uint32_t r : refs) {
            const auto it = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == r; });
            if (it == distinct.end()) {
              distinct.emplace_back(r, 1);
            } else {
              ++it->second;
            }
          }
        } else {
          // Many references: counted through a sort, so that one record naming 10^6 placements
          // costs n log n, not n^2.
          sorted.clear();
          // Sorting by placement brings equal ones together with their first position in front.
          // For references 7, 5, 7 the pairs become (5,1), (7,0), (7,2) and the groups (1,(5,1))
          // and (0,(7,2)).
          for (std::size_t j = 0; j < refs.size(); ++j) sorted.emplace_back(refs[j], static_cast<std::uint32_t>(j));
          std::sort(sorted.begin(), sorted.end());
          groups.clear();
          for (std::size_t a = 0; a < sorted.size();) {
            std::size_t b = a;
            while (b < sorted.size() && sorted[b].first == sorted[a].first) ++b;
            groups.push_back({sorted[a].second, {sorted[a].first, static_cast<std::uint32_t>(b - a)}});
            a = b;
          }
          // The second sort, by first position, brings back the order of first mention that the
          // short path gives: 7 twice, then 5 once.
          std::sort(groups.begin(), groups.end());
          for (const auto& g : groups) distinct.push_back(g.second);
        }
        // The outer optional says whether the split was tried, the inner one whether it worked, so
        // a failed split is not repeated for the next placement.
        std::optional<std::optional<std::vector<std::string_view>>> attrs;  // split when first needed
        const auto slots = [&]() -> const std::optional<std::vector<std::string_view>>& {
          if (!attrs) attrs.emplace(records.slot_views(&e));
          return *attrs;
        };
        const bool local = e.keyword == "IFCLOCALPLACEMENT";
        const bool placement = local || e.keyword == "IFCGRIDPLACEMENT";
        for (const auto& [p, times] : distinct) {
          const bool grid = (placements.get(p) & Grid) != 0;
          const bool once = times == 1;
          // A local placement on another local one needs no change and is not noted. Two mentions
          // in one record, as in IFCLOCALPLACEMENT(#5,#5), fail the test for once and pin a grid
          // placement.
          if (once && local && slots() && !slots()->empty() && text::ref_id((*slots())[0]) == p) {
            if (grid) f.uses.emplace_back(p, e.id, Use::GridChild);
          } else if (once && !placement && slots() && slots()->size() >= 6 && text::ref_id((*slots())[5]) == p) {
            f.uses.emplace_back(p, e.id, Use::Product);
          } else if (grid) {
            // Any other use pins the grid placement, so step 4 neither drops nor rewrites it and
            // the reference keeps its target.
            f.uses.emplace_back(p, e.id, Use::Pin);
          }
        }
      }
    });
    for (const Found& f : found) {
      // find cannot come back empty here, since the run noted only ids that already had a key.
      for (const std::uint32_t r : f.intersections) ++*users.intersection_uses.find(r);
    }
    for (const Found& f : found) {
      for (const auto& [p, id, use] : f.uses) {
        switch (use) {
          case Use::GridChild:
            users.local_children[p].push_back(id);
            break;
          case Use::Product:
            ++product_count.at(p);
            users.products.emplace_back(p, id);
            break;
          case Use::Pin:
            users.pinned.insert(p);
            break;
        }
      }
    }
  }
  // The products of each placement that several share, in record order.
  std::erase_if(users.products, [&](const auto& pu) { return product_count.get(pu.first) < 2; });
  // Puts the products of one placement side by side. The sort must be stable, because the first
  // product in record order is the one that keeps the original placement.
  std::stable_sort(users.products.begin(), users.products.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  core::IdMap<std::size_t> shared_from;  // placement -> its first pair in users.products
  // Walked backwards so that the last write for a placement is its lowest index. With pairs for
  // placements 5, 5, 8, 8 the map ends as 5 to 0 and 8 to 2.
  for (std::size_t k = users.products.size(); k-- > 0;) shared_from.insert_or_assign(users.products[k].first, k);

  Replacements replacements;
  std::vector<std::string> appended;
  IdSet dropped;
  std::uint32_t next_id = records.max_id + 1;

  // Leaves out a grid placement and those of its intersections that nothing else mentions. The
  // counts are not lowered, so an intersection named by two dropped grid placements stays in the
  // text.
  const auto drop_grid = [&](std::uint32_t g, const std::vector<std::string>& attrs) {
    dropped.insert(g);
    std::vector<std::uint32_t> seen;
    for (const auto& a : attrs) {
      const auto r = text::ref_id(a);
      if (!r || std::find(seen.begin(), seen.end(), *r) != seen.end()) continue;
      seen.push_back(*r);
      const std::uint64_t* uses = users.intersection_uses.find(*r);
      if (uses == nullptr) continue;
      std::uint64_t mine = 0;
      // Both attributes may name the same intersection. IFCGRIDPLACEMENT(#7,#7) makes two
      // mentions, so #7 goes only if its total is 2.
      for (const auto& b : attrs) mine += text::ref_id(b) == r ? 1 : 0;
      if (*uses == mine) dropped.insert(*r);
    }
  };

  // Turns the single child itself into a grid placement under its own id, so the records that
  // refer to the child need no edit. This works when the child adds nothing but height. Each
  // refusal comes before the first change, so try_bake can start from an untouched state.
  const auto try_fold = [&](std::uint32_t g, const std::vector<std::string>& ga, std::uint32_t child) -> bool {
    const auto l = records.slots(records.get(child));
    if (!l || l->size() != 2) return false;
    const auto a = records.slots(records.get(text::ref_id((*l)[1]), "IFCAXIS2PLACEMENT3D"));
    if (!a || a->size() != 3) return false;
    const auto loc = records.vector((*a)[0], "IFCCARTESIANPOINT");
    if (!loc || std::fabs((*loc)[0]) > 1e-9 || std::fabs((*loc)[1]) > 1e-9) return false;
    std::vector<double> axis{0, 0, 1};
    if (text::trim((*a)[1]) != "$") {
      const auto v = records.vector((*a)[1], "IFCDIRECTION");
      if (!v) return false;
      axis = *v;
    }
    // The tolerance is relative, as a direction need not have unit length. Written as !(z > 0),
    // the test also refuses a NaN.
    if (axis.size() != 3 || !(axis[2] > 0) || std::fabs(axis[0]) > axis[2] * 1e-9 ||
        std::fabs(axis[1]) > axis[2] * 1e-9) {
      return false;
    }
    std::vector<double> ref{1, 0};
    if (text::trim((*a)[2]) != "$") {
      const auto v = records.vector((*a)[2], "IFCDIRECTION");
      if (!v) return false;
      ref = *v;
    }
    if (!(ref[0] > 0) || std::fabs(ref[1]) > ref[0] * 1e-9) return false;
    // IFC2X3 accepts only an intersection as the reference direction of a grid placement. One
    // given as an IFCDIRECTION has to be baked.
    if (text::trim(ga[1]) != "$" && records.get(text::ref_id(ga[1]), "IFCVIRTUALGRIDINTERSECTION") == nullptr) {
      return false;
    }
    const Rec* v = records.get(text::ref_id(ga[0]), "IFCVIRTUALGRIDINTERSECTION");
    const auto vs = records.slots(v);
    // Only asks whether the crossing can be worked out; the point itself is not used. Slots of a
    // null record are empty, so v is known to exist before its id is read.
    if (!vs || vs->size() != 2 || !records.crossing_on(v->id, false)) return false;
    double dz = loc->size() == 3 ? (*loc)[2] : 0.0;
    std::string o0 = "0.", o1 = "0.";
    if (std::fabs(dz) > 1e-9) {
      if (text::trim((*vs)[1]) != "$") {
        const auto items = text::list((*vs)[1]);
        if (!items || (items->size() != 2 && items->size() != 3)) return false;
        if (items->size() == 3) {
          const auto third = text::num((*items)[2]);
          if (!third) return false;
          // The child's height is added to the height offset already there: 3 on offsets
          // (0.5,0.,1.) gives (0.5,0.,4.). The first two offsets keep their written form.
          dz += *third;
        }
        o0 = std::string(text::trim((*items)[0]));
        o1 = std::string(text::trim((*items)[1]));
      }
    }
    std::string lt(text::trim(ga[0]));
    if (std::fabs(dz) > 1e-9) {
      const std::string args =
          fmt::format("{},({},{},{})", text::trim((*vs)[0]), o0, o1, text::step_real(dz));
      // With a single mention the intersection can be changed in place. Otherwise the height goes
      // into a new record, or the other users would move too.
      if (const std::uint64_t* uses = users.intersection_uses.find(v->id); uses != nullptr && *uses == 1) {
        replacements.insert_or_assign(v->id, fmt::format("#{}=IFCVIRTUALGRIDINTERSECTION({});", v->id, args));
      } else {
        const std::uint32_t n = next_id++;
        appended.push_back(fmt::format("#{}=IFCVIRTUALGRIDINTERSECTION({});", n, args));
        lt = fmt::format("#{}", n);
      }
    }
    replacements.insert_or_assign(child,
                                  fmt::format("#{}=IFCGRIDPLACEMENT({},{});", child, lt, text::trim(ga[1])));
    // Not drop_grid: the child has taken over the intersections, so they must stay.
    dropped.insert(g);
    return true;
  };

  // Works the grid position out into coordinates and gives each child its own axis placement
  // relative to the grid's placement. The first loop builds the records for all children before
  // anything is stored, so one unreadable child leaves every sibling unchanged and spends no ids.
  const auto try_bake = [&](std::uint32_t g, const std::vector<std::string>& ga,
                            const std::vector<std::uint32_t>& children) {
    const GridFrame frame = records.grid_frame(ga[0], ga[1]);
    if (frame.kind == GridFrame::Kind::Failed) return;
    std::vector<std::vector<std::string>> made;
    for (const std::uint32_t child : children) {
      auto texts = free_child(records, child, frame);
      if (!texts) return;
      made.push_back(std::move(*texts));
    }
    const auto loc = text::ref_id(ga[0]);
    const std::string rel = loc ? records.grid_placement_of(*loc) : "$";
    for (std::size_t k = 0; k < children.size(); ++k) {
      std::vector<std::uint32_t> ids;
      // Ids are handed out for the whole list first, because the last record refers to earlier
      // ones by position.
      for (std::size_t j = 0; j < made[k].size(); ++j) ids.push_back(next_id++);
      for (std::size_t j = 0; j < made[k].size(); ++j) {
        appended.push_back(fmt::format("#{}={}", ids[j], fill_placeholders(made[k][j], ids)));
      }
      replacements.insert_or_assign(children[k],
                                    fmt::format("#{}=IFCLOCALPLACEMENT({},#{});", children[k], rel, ids.back()));
    }
    drop_grid(g, ga);
  };

  // 4. Grid placements.
  for (const Rec& e : records.entries) {
    if (!e.valid() || e.keyword != "IFCGRIDPLACEMENT") continue;
    // A grid placement that places a product itself stays, along with the local placements on it.
    if (users.pinned.contains(e.id) || product_count.get(e.id) != 0) continue;
    const auto ga = records.slots(&e);
    if (!ga || ga->size() != 2) continue;
    const auto it = users.local_children.find(e.id);
    const std::vector<std::uint32_t> none;
    const auto& children = it == users.local_children.end() ? none : it->second;
    if (children.empty()) {
      drop_grid(e.id, *ga);
    } else if (children.size() == 1) {
      // Folding is tried first because it keeps the tie to the grid; baking replaces it with fixed
      // coordinates.
      if (!try_fold(e.id, *ga, children[0])) try_bake(e.id, *ga, children);
    } else {
      try_bake(e.id, *ga, children);
    }
  }

  // 5. Copies for shared placements.
  for (const Rec& e : records.entries) {
    if (!e.valid()) continue;
    const std::size_t* from = shared_from.find(e.id);
    if (from == nullptr || dropped.contains(e.id)) continue;
    // Entries repeating an id share its users: each placement's copies are made once.
    if (&e != records.get(e.id)) continue;
    // Runs after step 4 so that a copy starts from the folded or baked text. The keyword is read
    // from that text as well, since a fold changes it.
    const std::string* rep = replacements.find(e.id);
    const std::string_view base = rep != nullptr ? std::string_view(*rep) : e.text;
    const auto frame = step_record_frame::record_frame(base);
    if (!frame) continue;
    const auto args = text::split(frame->args(base));
    if (!args) continue;
    const std::string keyword = text::upper(base.substr(frame->keyword_start, frame->keyword_end - frame->keyword_start));
    const std::string joined = text::join(*args);
    const std::size_t count = product_count.get(e.id);
    // Starts at 1 because the first product keeps the original. With #20, #21 and #22 on one
    // placement, #21 and #22 get the two copies.
    for (std::size_t k = 1; k < count; ++k) {
      const Rec* q = records.get(users.products[*from + k].second);
      if (q == nullptr) continue;
      const auto qf = step_record_frame::record_frame(q->text);
      if (!qf) continue;
      auto qa = text::split(qf->args(q->text));
      if (!qa || qa->size() < 6) continue;
      const std::uint32_t n = next_id++;
      appended.push_back(fmt::format("#{}={}({});", n, keyword, joined));
      (*qa)[5] = fmt::format("#{}", n);
      // Only the argument list is written anew; the id, the keyword and whatever follows the
      // closing bracket are carried over as they stand.
      replacements.insert_or_assign(q->id, std::string(q->text.substr(0, qf->open + 1)) + text::join(*qa) +
                                               std::string(q->text.substr(qf->close)));
    }
  }

  // 6. Output.
  if (dropped.empty() && replacements.empty()) return std::nullopt;
  PlacementRewrite result;
  std::string& out = result.text;
  out.reserve(input.size() + 256 + 256 * appended.size());
  std::size_t cursor = 0;
  for (const Rec& e : records.entries) {
    if (!e.valid()) continue;
    // The record is a view into input, so the pointer difference is its offset. This relies on the
    // entries being in text order.
    const auto start = static_cast<std::size_t>(e.text.data() - input.data());
    // Whatever stands between two records, such as the header or comments, is copied unchanged.
    out.append(input.substr(cursor, start - cursor));
    cursor = start + e.text.size();
    if (dropped.contains(e.id)) {
      // The line break goes with the record, so that no blank line is left behind.
      if (cursor < input.size() && input[cursor] == '\n') ++cursor;
      continue;
    }
    const std::string* rep = replacements.find(e.id);
    out.append(rep != nullptr ? std::string_view(*rep) : e.text);
  }
  std::string_view tail = input.substr(cursor);
  // The line break after the last record is written before the new records, which puts them on
  // lines of their own ahead of whatever closes the section.
  if (!tail.empty() && tail.front() == '\n') {
    out.push_back('\n');
    tail.remove_prefix(1);
  }
  if (!appended.empty()) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    for (const auto& a : appended) {
      out.append(a);
      out.push_back('\n');
    }
  }
  out.append(tail);
  result.appended = appended.size();
  result.dropped = dropped.size();
  return result;
}

}  // namespace korvo::exports::schema
