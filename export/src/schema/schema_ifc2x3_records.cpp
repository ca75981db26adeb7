// The record index of a STEP text and the grid geometry read from it, and the grid frames that
// lift grid placements to IFC4X3.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "schema/records.hpp"
#include "schema/text.hpp"
#include "step/output_buffer.hpp"

namespace korvo::exports::schema {

void RecEntries::allocate(std::size_t n) {
  if (data_ != nullptr) std::allocator<Rec>().deallocate(data_, size_);
  // Cleared before the new allocation, so that if it throws the object is empty and does not point
  // at freed memory.
  data_ = nullptr;
  size_ = 0;
  if (n == 0) return;
  // Raw storage with no Rec constructed in it: each entry has to be set before it is read, as scan
  // does for readable and unreadable records alike.
  data_ = std::allocator<Rec>().allocate(n);
  size_ = n;
  step::advise_fill_once(data_, n * sizeof(Rec));
}

Records Records::scan(std::string_view text) {
  Records r;
  // The records found in shards on the pool, then read into entries run by run at the same time;
  // keywords written in lower case are upper-cased afterwards, once each, on this thread.
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const core::StitchedScan scan =
      core::sharded_scan(text, core::shard_count(text.size(), threads), processing::parallel_scan::pool_parallel_for);
  const auto& runs = scan.runs();
  // Running totals give each run its own stretch of entries: runs of 3, 0 and 4 records make 0, 3,
  // 3, 7, so the third run writes entries 3 to 6.
  std::vector<std::size_t> first(runs.size() + 1, 0);
  for (std::size_t k = 0; k < runs.size(); ++k) first[k + 1] = first[k] + runs[k].size();
  // Every entry is written by the thread of its run, so that the pages of the column are first
  // touched there, side by side, rather than cleared on this thread beforehand.
  r.entries.allocate(first.back());
  // One maximum and one list per run, so that the threads need no lock; they are merged after the
  // loop.
  std::vector<std::uint32_t> run_max(runs.size(), 0);
  std::vector<std::vector<std::size_t>> lower(runs.size());
  processing::parallel_scan::pool_parallel_for(runs.size(), [&](std::size_t k) {
    std::size_t at = first[k];
    for (const core::ChunkEntry& e : runs[k]) {
      // Taken before the record is checked, so an unreadable one still fills its place and the
      // entries keep the order of the text.
      const std::size_t entry = at++;
      const std::string_view t = text.substr(e.start, e.end - e.start);
      const auto head = step_record_frame::record_head(t);
      // (A record of 4 GiB and more is no record this rewrite could change.)
      if (!head || head->open > 0xFFFFFFFFu || entry >= 0xFFFFFFFFu) {
        // Keeps the id but neither keyword nor text. It does not raise max_id and is left out of
        // the index.
        r.entries.set(entry, Rec{{}, {}, 0, e.id});
        continue;
      }
      run_max[k] = std::max(run_max[k], e.id);
      const std::string_view keyword = t.substr(head->keyword_start, head->keyword_end - head->keyword_start);
      if (std::any_of(keyword.begin(), keyword.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        lower[k].push_back(entry);
      }
      r.entries.set(entry, Rec{keyword, t, static_cast<std::uint32_t>(head->open), e.id});
    }
  });
  for (std::size_t k = 0; k < runs.size(); ++k) {
    r.max_id = std::max(r.max_id, run_max[k]);
    for (const std::size_t entry : lower[k]) {
      Rec& rec = r.entries[entry];
      // Keywords are compared exactly elsewhere, against upper-case names. The new view points
      // into the string held by the set, so that string has to stay in place as long as the
      // records are used.
      rec.keyword = *r.upper_keywords_.insert(text::upper(rec.keyword)).first;
    }
  }
  // Ids of a file mostly run from 1 up without large gaps: an array by id then costs at most a
  // few times the entries and is read in file order, where a hash map is read at random.
  const std::uint64_t n = r.entries.size();
  // With 1000 entries the array is used up to id 5024. The limit on max_id also leaves room for
  // the one added to it below.
  const bool dense = n != 0 && r.max_id < 0xFFFFFFFFu && static_cast<std::uint64_t>(r.max_id) <= 4 * n + 1024;
  if (dense) {
    r.dense_.assign(static_cast<std::size_t>(r.max_id) + 1, 0);
  } else {
    r.index_.reserve(r.entries.size());
  }
  for (std::size_t k = 0; k < r.entries.size(); ++k) {
    const Rec& e = r.entries[k];
    if (!e.valid()) continue;
    if (dense) {
      // Stored one higher than the entry, since 0 marks an id without a record; the map below
      // stores the entry itself. In both, a repeated id ends up at its last entry.
      r.dense_[e.id] = static_cast<std::uint32_t>(k + 1);
    } else {
      r.index_.insert_or_assign(e.id, static_cast<std::uint32_t>(k));
    }
  }
  return r;
}

// A missing id, an unknown one and a wrong keyword all give null, which slots and slot_views
// accept in turn, so lookups can be chained and tested once at the end. An empty keyword matches
// any record.
const Rec* Records::get(std::optional<std::uint32_t> id, std::string_view keyword) const {
  if (!id) return nullptr;
  const auto at = entry_of(*id);
  if (!at) return nullptr;
  const Rec* rec = &entries[*at];
  if (!keyword.empty() && rec->keyword != keyword) return nullptr;
  return rec;
}

// The parts are views into the record's text, which spares the copies that slots makes but ties
// them to the life of that text.
std::optional<std::vector<std::string_view>> Records::slot_views(const Rec* rec) const {
  if (rec == nullptr) return std::nullopt;
  const auto frame = step_record_frame::record_frame(rec->text);
  if (!frame) return std::nullopt;
  return core::split_step_slots(frame->args(rec->text));
}

std::optional<std::vector<std::string>> Records::slots(const Rec* rec) const {
  if (rec == nullptr) return std::nullopt;
  const auto frame = step_record_frame::record_frame(rec->text);
  if (!frame) return std::nullopt;
  return text::split(frame->args(rec->text));
}

// Reads the first attribute of the record as a list of numbers, which fits points and directions
// alike: for #12=IFCDIRECTION((0.,1.,0.)); the reference #12 gives 0, 1, 0.
std::optional<std::vector<double>> Records::vector(std::string_view ref, std::string_view keyword) const {
  const Rec* rec = get(text::ref_id(ref), keyword);
  const auto s = slots(rec);
  if (!s || s->empty()) return std::nullopt;
  return text::numbers((*s)[0]);
}

std::optional<AxisLine> Records::axis_line(std::uint32_t axis, bool exactly_two) const {
  const auto a = slots(get(axis, "IFCGRIDAXIS"));
  if (!a || a->size() < 2) return std::nullopt;
  const auto poly = slots(get(text::ref_id((*a)[1]), "IFCPOLYLINE"));
  if (!poly || poly->empty()) return std::nullopt;
  const auto points = text::list((*poly)[0]);
  // Inner points are ignored and the line runs from the first to the last, unless the caller
  // insists on a straight axis of two points.
  if (!points || points->size() < 2 || (exactly_two && points->size() != 2)) return std::nullopt;
  const auto p0 = vector(points->front(), "IFCCARTESIANPOINT");
  const auto p1 = vector(points->back(), "IFCCARTESIANPOINT");
  if (!p0 || !p1) return std::nullopt;
  double dx = (*p1)[0] - (*p0)[0];
  double dy = (*p1)[1] - (*p0)[1];
  if (std::hypot(dx, dy) < 1e-9) return std::nullopt;
  // A reversed axis keeps its starting point and turns its direction. The line is the same, but
  // offsets in crossing_on then count to the other side.
  if (a->size() >= 3 && text::iequals(text::trim((*a)[2]), ".F.")) {
    dx = -dx;
    dy = -dy;
  }
  return AxisLine{(*p0)[0], (*p0)[1], dx, dy};
}

// Moves both axis lines sideways by their offsets and intersects them in plan. An unset offset
// list counts as zeros; parallel axes and unreadable records give nothing.
std::optional<std::array<double, 3>> Records::crossing_on(std::uint32_t intersection, bool exactly_two) const {
  const auto s = slots(get(intersection, "IFCVIRTUALGRIDINTERSECTION"));
  if (!s || s->size() < 2) return std::nullopt;
  const auto axes = text::list((*s)[0]);
  if (!axes || axes->size() != 2) return std::nullopt;
  const auto a1 = text::ref_id((*axes)[0]);
  const auto a2 = text::ref_id((*axes)[1]);
  if (!a1 || !a2) return std::nullopt;
  std::vector<double> offsets{0, 0};
  if (text::trim((*s)[1]) != "$") {
    const auto n = text::numbers((*s)[1]);
    if (!n) return std::nullopt;
    offsets = *n;
  }
  const auto l1 = axis_line(*a1, exactly_two);
  const auto l2 = axis_line(*a2, exactly_two);
  if (!l1 || !l2) return std::nullopt;
  // The cross product of the two directions, which are not of unit length; near zero means that
  // the lines are parallel and t below would divide by it.
  const double c = l1->dx * l2->dy - l1->dy * l2->dx;
  if (std::fabs(c) < 1e-9) return std::nullopt;
  const double n1 = std::hypot(l1->dx, l1->dy);
  const double n2 = std::hypot(l2->dx, l2->dy);
  // A positive offset lies to the left of the axis direction. Take one axis from (0,0) along
  // (10,0), another from (5,0) along (0,4), and offsets 1 and 2: the moved lines start at (0,1)
  // and (3,0), t is 12/40 = 0.3, and the crossing is (3,1).
  const double q1x = l1->ox + offsets[0] * -l1->dy / n1;
  const double q1y = l1->oy + offsets[0] * l1->dx / n1;
  const double q2x = l2->ox + offsets[1] * -l2->dy / n2;
  const double q2y = l2->oy + offsets[1] * l2->dx / n2;
  const double t = ((q2x - q1x) * l2->dy - (q2y - q1y) * l2->dx) / c;
  return std::array<double, 3>{q1x + t * l1->dx, q1y + t * l1->dy, offsets.size() == 3 ? offsets[2] : 0.0};
}

// The origin is the crossing named by location. The direction comes from a second crossing or from
// an IFCDIRECTION, and only its x and y count.
GridFrame Records::grid_frame(std::string_view location, std::string_view ref_direction) const {
  GridFrame f;
  const auto loc = text::ref_id(location);
  const auto origin = loc ? crossing_on(*loc, true) : std::nullopt;
  if (!origin) return f;
  f.origin = *origin;
  if (text::trim(ref_direction) == "$") {
    f.kind = GridFrame::Kind::Origin;
    return f;
  }
  double dx = 0, dy = 0;
  const auto rid = text::ref_id(ref_direction);
  if (const auto p = rid ? crossing_on(*rid, true) : std::nullopt) {
    // Points from the origin to the second crossing: from (0,0) to (3,4) the length is 5 and the
    // direction (0.6,0.8).
    dx = (*p)[0] - (*origin)[0];
    dy = (*p)[1] - (*origin)[1];
  } else if (const auto v = vector(ref_direction, "IFCDIRECTION")) {
    dx = (*v)[0];
    dy = (*v)[1];
  } else {
    return f;
  }
  const double len = std::hypot(dx, dy);
  if (!std::isfinite(len)) return f;
  // A second crossing on top of the origin gives no direction, so the frame is kept without a
  // turn.
  if (len < 1e-9) {
    f.kind = GridFrame::Kind::Origin;
    return f;
  }
  f.kind = GridFrame::Kind::Oriented;
  // Must have unit length, since free_child uses the two parts as cosine and sine.
  f.direction = {dx / len, dy / len};
  return f;
}

std::string Records::grid_placement_of(std::uint32_t intersection) {
  // The map from axis to grid placement is built on the first call and kept, so later calls need
  // not go through all entries again.
  if (!axis_owners_) {
    axis_owners_.emplace();
    for (const Rec& e : entries) {
      if (!e.valid() || e.keyword != "IFCGRID") continue;
      const auto s = slots(&e);
      if (!s) continue;
      const std::optional<std::uint32_t> placement = s->size() >= 6 ? text::ref_id((*s)[5]) : std::nullopt;
      for (std::size_t i = 7; i <= 9 && i < s->size(); ++i) {
        // The first grid that lists an axis decides. A grid without a placement is entered too,
        // and its axes then give "$".
        for (const std::uint32_t axis : text::ref_ids((*s)[i])) axis_owners_->try_emplace(axis, placement);
      }
    }
  }
  const auto s = slots(get(intersection, "IFCVIRTUALGRIDINTERSECTION"));
  if (!s || s->empty()) return "$";
  const auto items = text::list((*s)[0]);
  if (!items || items->empty()) return "$";
  // The first of the two axes decides which grid the intersection belongs to.
  const auto axis = text::ref_id(items->front());
  if (!axis) return "$";
  const auto it = axis_owners_->find(*axis);
  if (it == axis_owners_->end() || !it->second) return "$";
  return fmt::format("#{}", *it->second);
}

// ---- grid frames

GridFrames GridFrames::scan(std::string_view bytes) {
  GridFrames g;
  core::EntityScanner scanner(bytes);
  while (const auto rec = scanner.next_entity()) {
    // Keywords come straight from the text here and may be in lower case, unlike those of Records.
    if (text::iequals(rec->keyword, "IFCGRID") || text::iequals(rec->keyword, "IFCVIRTUALGRIDINTERSECTION")) {
      g.note(rec->id, rec->keyword, bytes.substr(rec->start, rec->end - rec->start));
    }
  }
  return g;
}

void GridFrames::note(std::uint32_t id, std::string_view keyword, std::string_view record) {
  const std::size_t open = record.find('(');
  const std::size_t close = record.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  const auto attrs = text::split(record.substr(open + 1, close - open - 1));
  if (!attrs) return;
  // An attribute beyond the end reads as empty, so a short IFCGRID simply has no axes there.
  const auto at = [&](std::size_t i) -> std::string_view { return i < attrs->size() ? std::string_view((*attrs)[i]) : std::string_view(); };
  if (text::iequals(keyword, "IFCGRID")) {
    // The index from axis to grid may be wrong after this change; prepare builds it again when it
    // is next needed.
    axis_grid_.reset();
    Grid grid;
    grid.id = id;
    grid.placement = attrs->size() > 5 ? text::ref_id((*attrs)[5]) : std::nullopt;
    grid.u_axes = text::ref_ids(at(7));
    grid.v_axes = text::ref_ids(at(8));
    grid.w_axes = text::ref_ids(at(9));
    if (const auto it = position_.find(id); it != position_.end()) {
      // A grid noted again keeps its place in the list, because the order decides which grid owns
      // an axis that several list.
      grids[it->second] = std::move(grid);
    } else {
      position_.emplace(id, grids.size());
      grids.push_back(std::move(grid));
    }
  } else if (text::iequals(keyword, "IFCVIRTUALGRIDINTERSECTION")) {
    const auto ids = text::ref_ids(at(0));
    if (!ids.empty()) {
      // Only the first axis is kept, as that is enough to find the grid. A later record of the
      // same id without one removes the earlier entry.
      intersections.insert_or_assign(id, ids[0]);
    } else {
      intersections.erase(id);
    }
  }
}

// The keys of edits are attribute positions counted from 0 and the values their new text.
// Attributes that are not edited keep what note read, and an id not noted before is ignored.
void GridFrames::note_edits(std::uint32_t id, const std::map<std::size_t, std::string>& edits) {
  if (edits.empty()) return;
  if (const auto it = position_.find(id); it != position_.end()) {
    Grid& g = grids[it->second];
    axis_grid_.reset();
    if (const auto e = edits.find(5); e != edits.end()) g.placement = text::ref_id(e->second);
    if (const auto e = edits.find(7); e != edits.end()) g.u_axes = text::ref_ids(e->second);
    if (const auto e = edits.find(8); e != edits.end()) g.v_axes = text::ref_ids(e->second);
    if (const auto e = edits.find(9); e != edits.end()) g.w_axes = text::ref_ids(e->second);
    return;
  }
  if (intersections.contains(id)) {
    if (const auto e = edits.find(0); e != edits.end()) {
      const auto ids = text::ref_ids(e->second);
      if (!ids.empty()) {
        intersections.insert_or_assign(id, ids[0]);
      } else {
        intersections.erase(id);
      }
    }
  }
}

void GridFrames::retain(const std::function<bool(std::uint32_t)>& keep) {
  // Worked out afresh on each call, so a grid dropped earlier can come back. The grids stay in the
  // list, which keeps the positions in the axis index valid; lift asks dropped instead.
  dropped.clear();
  for (const Grid& g : grids) {
    if (!keep(g.id)) dropped.insert(g.id);
  }
}

void GridFrames::prepare() const {
  // Fills a cache from a const method, and without a lock. Call it before several threads use
  // lift, which then only read the index.
  if (axis_grid_) return;
  // The first grid in list order that lists the axis decides.
  axis_grid_.emplace();
  for (std::size_t k = 0; k < grids.size(); ++k) {
    for (const auto* axes : {&grids[k].u_axes, &grids[k].v_axes, &grids[k].w_axes}) {
      for (const std::uint32_t a : *axes) axis_grid_->try_emplace(a, k);
    }
  }
}

// Puts the grid's placement in front of the two attributes. If #30 lies on axis #11 of a grid
// placed by #8, then (#30,$) becomes (#8,#30,$).
std::optional<std::vector<std::string>> GridFrames::lift(const std::vector<std::string>& attributes) const {
  if (attributes.size() != 2) return std::nullopt;
  std::string rel = "$";
  if (const auto v = text::ref_id(attributes[0])) {
    if (const auto it = intersections.find(*v); it != intersections.end()) {
      // The axes are indexed once.
      prepare();
      if (const auto g = axis_grid_->find(it->second); g != axis_grid_->end()) {
        const Grid& grid = grids[g->second];
        // Without a placement, or with its grid dropped, the new attribute stays "$", so no
        // reference to a dropped grid's placement is made.
        if (grid.placement && !dropped.contains(grid.id)) rel = fmt::format("#{}", *grid.placement);
      }
    }
  }
  return std::vector<std::string>{rel, attributes[0], attributes[1]};
}

}  // namespace korvo::exports::schema
