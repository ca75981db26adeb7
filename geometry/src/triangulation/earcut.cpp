#include "triangulation/earcut.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>


// Notation: a ring is a circular doubly linked list of nodes (prev/next); a second list
// (prevZ/nextZ) orders the same nodes by their z-order key once the polygon is large enough
// for the hashed ear test. area(p, q, r) is the negated cross product, so it is negative for
// a counter-clockwise turn; the outer ring is linked counter-clockwise and holes clockwise.

namespace korvo::geometry::triangulation {
namespace {

struct Node {
  std::size_t i = 0;  // vertex number in the input
  double x = 0.0;
  double y = 0.0;
  Node* prev = nullptr;
  Node* next = nullptr;
  bool steiner = false;
  // Ear search over large rings (see BlockerIndex and EarClipper::clip_indexed):
  bool blocking = false;        // counted in the index as a possible blocker of ears
  std::size_t ring_slot = 0;    // position in each tree of the index
  std::size_t space_slot = 0;
  Node* prev_convex = nullptr;  // the convex corners of the ring, in ring order
  Node* next_convex = nullptr;
  bool merged = false;  // part of the outer ring while holes are bridged (BridgeGrid)
  const Node* blocked_by = nullptr;  // the corner that blocked this one's ear when last tried
  // Changes of a corner within one clipping job: its neighbours changed or it left the ring.
  // While neither this corner's nor its blocker's count moved, its ear is still blocked.
  std::uint32_t changes = 0;
  std::uint32_t changes_when_blocked = 0;
  std::uint32_t blocker_changes_when_blocked = 0;
};

// A uniform grid over the polygon for bridging many holes: each cell lists the corners that lie
// in it, and the corners whose edge to their next corner passed through it when the edge was
// made. The bridge search of
// every hole would otherwise walk the whole outer ring, which grows by every hole bridged
// before: work quadratic in the number of holes. A corner removed later (a repeated or straight
// point) leaves its entry behind; its edge then belongs to the nearest corner before it that is
// still in the ring, whose new edge runs along the removed ones. Whatever the grid cannot decide
// as the full walk would (a hole point on the outer ring, equal candidates that only the ring
// order separates) goes to the full walk, and so does everything once the grid's work passes its
// budget: the bridges are always those of the full walk.
class BridgeGrid {
 public:
  bool init(std::span<const double> coords, std::size_t dim, std::size_t n);
  [[nodiscard]] bool active() const { return active_; }
  void add_edge(Node* p);
  void add_point(Node* p) {
    if (active_) cells_[row(p->y) * columns_ + column(p->x)].points.push_back(p);
  }
  // Charges work; the grid switches itself off once past its budget.
  void charge(std::size_t w) {
    work_ += w;
    if (work_ > budget_) active_ = false;
  }
  [[nodiscard]] std::size_t column(double x) const { return index(x, min_x_, columns_); }
  [[nodiscard]] std::size_t row(double y) const { return index(y, min_y_, rows_); }
  [[nodiscard]] const std::vector<Node*>& edges(std::size_t c, std::size_t r) const {
    return cells_[r * columns_ + c].edges;
  }
  [[nodiscard]] const std::vector<Node*>& points(std::size_t c, std::size_t r) const {
    return cells_[r * columns_ + c].points;
  }
  [[nodiscard]] std::size_t columns() const { return columns_; }
  [[nodiscard]] std::size_t rows() const { return rows_; }

 private:
  [[nodiscard]] std::size_t index(double v, double min, std::size_t count) const {
    const double f = std::floor((v - min) / size_);
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::size_t>(f);
  }

  bool active_ = false;
  double min_x_ = 0.0, min_y_ = 0.0, size_ = 1.0;
  std::size_t columns_ = 1, rows_ = 1;
  struct Cell {
    std::vector<Node*> edges;
    std::vector<Node*> points;
  };
  std::vector<Cell> cells_;
  std::size_t work_ = 0;
  std::size_t budget_ = 0;
};

// The corners of one ring that may block an ear: those that are reflex or flat,
// area(prev, p, next) >= 0. A corner's status changes only when its neighbours do, so the
// clipper reports the two neighbours of every clipped ear.
//
// Two trees hold the ring's corners, each cell with the box of its corners and the count of
// blockers among them; a query visits only cells that hold a blocker and that the ear's
// triangle may touch. One tree splits the ring order into runs of consecutive corners: runs
// follow the boundary, so a long thin ear (the fans across a comb's spine or along a band)
// meets only the runs near its corners and edges, where boxes of corners sorted by position
// would span the band and meet the ear all along. The other splits by position (the middle
// along the longer side): a local ear in a spiral or a polygon of many turns meets only the
// cells around it, where runs of whole turns would all contain it. A query steps both trees in
// turn and stops when either has an answer, so it costs about twice the cheaper of the two.
// Clipping only removes corners; the clipper rebuilds the trees once half of them are gone,
// so their boxes stay tight.
class BlockerIndex {
 public:
  void build(Node* start);
  [[nodiscard]] std::size_t built() const { return ring_.items.size(); }
  void update(Node* p);
  void remove(Node* p) { set(p, false); }
  // Whether a blocking corner other than a and c lies in the closed triangle (a, b, c) and is
  // not at a's position: exactly the plain ear test's verdict on the ring.
  [[nodiscard]] bool blocks(const Node* a, Node* b, const Node* c);

 private:
  struct Cell {
    double min_x, min_y, max_x, max_y;
    std::size_t count;
  };
  struct Frame {
    std::size_t cell, lo, hi;
  };
  struct Ear {
    const Node* a;
    const Node* c;
    double ax, ay, bx, by, cx, cy;
    double x0, y0, x1, y1;
    bool finite_area;
    [[nodiscard]] bool blocked_by(const Node* q) const;
    [[nodiscard]] bool may_touch(const Cell& cell) const;
  };
  enum class Step { kBlocked, kMore, kClear };
  struct Tree {
    bool spatial = false;
    std::vector<Node*> items;
    std::vector<Cell> cells;
    std::vector<Frame> stack;
    const Node* blocker = nullptr;  // found by the last step that answered kBlocked
    void build(bool by_position);
    void build_cell(std::size_t k, std::size_t lo, std::size_t hi);
    void add(const Node* p, bool counted);
    Step step(const Ear& ear);
  };
  static constexpr std::size_t kLeaf = 8;
  static constexpr std::size_t kSpatialFrom = 4096;
  void set(Node* p, bool blocking);

  Tree ring_;
  Tree space_;
  const Node* last_blocker_ = nullptr;
};

class EarClipper {
 public:
  EarClipper(std::span<const double> coords, std::size_t dim) : coords_(coords), dim_(dim) {}

  std::vector<std::size_t> run(std::span<const std::size_t> hole_starts);

 private:
  struct Job {
    Node* ear;
    int pass;
  };

  Node* create_node(std::size_t i, double x, double y) {
    Node& n = nodes_.emplace_back();
    n.i = i;
    n.x = x;
    n.y = y;
    return &n;
  }
  Node* insert_node(std::size_t i, Node* last);
  static void remove_node(Node* p);
  Node* linked_list(std::size_t start, std::size_t end, bool ccw);
  double signed_area(std::size_t start, std::size_t end) const;
  static Node* filter_points(Node* start, Node* end = nullptr);
  void clip(Node* ear, int pass);
  static bool is_ear(const Node* ear);
  void clip_indexed(Node* ear, int pass);
  Node* cure_local_intersections(Node* start);
  void split_clip(Node* start);
  // A ring on which no ear was found in this pass: filter it, then cure its local
  // self-intersections, then split it, each as a later job.
  void escalate(Node* start, int pass);
  Node* eliminate_holes(std::span<const std::size_t> hole_starts, Node* outer);
  Node* eliminate_hole(Node* hole, Node* outer);
  static Node* find_hole_bridge(Node* hole, Node* outer);
  // The bridge through the grid; sets `undecided` when only the full walk can tell.
  Node* find_hole_bridge_in_grid(Node* hole, bool& undecided);
  Node* split_polygon(Node* a, Node* b);

  std::span<const double> coords_;
  std::size_t dim_;
  std::deque<Node> nodes_;  // stable addresses while nodes are added
  std::vector<Job> jobs_;
  std::vector<std::size_t> triangles_;
  bool indexed_ = false;  // large polygon: ear search through BlockerIndex
  BlockerIndex index_;
  BridgeGrid grid_;
  std::size_t vertices_ = 0;
};

double area(const Node* p, const Node* q, const Node* r) {
  return (q->y - p->y) * (r->x - q->x) - (q->x - p->x) * (r->y - q->y);
}

bool equals(const Node* a, const Node* b) { return a->x == b->x && a->y == b->y; }

bool point_in_triangle(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
  return (cx - px) * (ay - py) >= (ax - px) * (cy - py) && (ax - px) * (by - py) >= (bx - px) * (ay - py) &&
         (bx - px) * (cy - py) >= (cx - px) * (by - py);
}

// Point in triangle, but false when it is the triangle's first corner.
bool point_in_triangle_except_first(double ax, double ay, double bx, double by, double cx, double cy, double px,
                                    double py) {
  return !(ax == px && ay == py) && point_in_triangle(ax, ay, bx, by, cx, cy, px, py);
}

int sign(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }

// For collinear p, q, r: whether q lies on segment pr.
bool on_segment(const Node* p, const Node* q, const Node* r) {
  return q->x <= std::max(p->x, r->x) && q->x >= std::min(p->x, r->x) && q->y <= std::max(p->y, r->y) &&
         q->y >= std::min(p->y, r->y);
}

bool intersects(const Node* p1, const Node* q1, const Node* p2, const Node* q2) {
  const int o1 = sign(area(p1, q1, p2));
  const int o2 = sign(area(p1, q1, q2));
  const int o3 = sign(area(p2, q2, p1));
  const int o4 = sign(area(p2, q2, q1));
  if (o1 != o2 && o3 != o4) return true;
  if (o1 == 0 && on_segment(p1, p2, q1)) return true;
  if (o2 == 0 && on_segment(p1, q2, q1)) return true;
  if (o3 == 0 && on_segment(p2, p1, q2)) return true;
  if (o4 == 0 && on_segment(p2, q1, q2)) return true;
  return false;
}

// Whether the diagonal a-b crosses any edge of the ring.
bool intersects_polygon(const Node* a, const Node* b) {
  const Node* p = a;
  do {
    if (p->i != a->i && p->next->i != a->i && p->i != b->i && p->next->i != b->i && intersects(p, p->next, a, b))
      return true;
    p = p->next;
  } while (p != a);
  return false;
}

// Whether the diagonal a-b leaves a into the polygon's interior.
bool locally_inside(const Node* a, const Node* b) {
  return area(a->prev, a, a->next) < 0.0 ? area(a, b, a->next) >= 0.0 && area(a, a->prev, b) >= 0.0
                                         : area(a, b, a->prev) < 0.0 || area(a, a->next, b) < 0.0;
}

// Whether the midpoint of the diagonal a-b lies inside the ring (even-odd rule).
bool middle_inside(const Node* a, const Node* b) {
  const Node* p = a;
  bool inside = false;
  const double px = (a->x + b->x) / 2.0;
  const double py = (a->y + b->y) / 2.0;
  do {
    if (((p->y > py) != (p->next->y > py)) && p->next->y != p->y &&
        (px < (p->next->x - p->x) * (py - p->y) / (p->next->y - p->y) + p->x))
      inside = !inside;
    p = p->next;
  } while (p != a);
  return inside;
}

bool is_valid_diagonal(const Node* a, const Node* b) {
  return a->next->i != b->i && a->prev->i != b->i && !intersects_polygon(a, b) &&
         ((locally_inside(a, b) && locally_inside(b, a) && middle_inside(a, b) &&
           (area(a->prev, a, b->prev) != 0.0 || area(a, b->prev, b) != 0.0)) ||
          (equals(a, b) && area(a->prev, a, a->next) > 0.0 && area(b->prev, b, b->next) > 0.0));
}

// Whether the sector at m contains the sector at p (both at the same position).
bool sector_contains_sector(const Node* m, const Node* p) {
  return area(m->prev, m, p->prev) < 0.0 && area(p->next, m, m->next) < 0.0;
}

Node* get_leftmost(Node* start) {
  Node* p = start;
  Node* leftmost = start;
  do {
    if (p->x < leftmost->x || (p->x == leftmost->x && p->y < leftmost->y)) leftmost = p;
    p = p->next;
  } while (p != start);
  return leftmost;
}

// Hole order: leftmost point ascending; holes meeting at the same leftmost point are taken
// counter-clockwise so that the bridge found for each is the shared point.
bool hole_before(const Node* a, const Node* b) {
  if (a->x != b->x) return a->x < b->x;
  if (a->y != b->y) return a->y < b->y;
  // A repeated point gives 0/0; read it as the steepest slope so the order stays total.
  const auto slope = [](const Node* p) {
    const double s = (p->next->y - p->y) / (p->next->x - p->x);
    return std::isnan(s) ? std::numeric_limits<double>::infinity() : s;
  };
  return slope(a) < slope(b);
}

Node* EarClipper::insert_node(std::size_t i, Node* last) {
  Node* p = create_node(i, coords_[i * dim_], coords_[i * dim_ + 1]);
  if (last == nullptr) {
    p->prev = p;
    p->next = p;
  } else {
    p->next = last->next;
    p->prev = last;
    last->next->prev = p;
    last->next = p;
  }
  return p;
}

void EarClipper::remove_node(Node* p) {
  p->next->prev = p->prev;
  p->prev->next = p->next;
}

// Twice the ring's area, positive for a counter-clockwise ring.
double EarClipper::signed_area(std::size_t start, std::size_t end) const {
  double sum = 0.0;
  std::size_t j = end - 1;
  for (std::size_t i = start; i < end; ++i) {
    sum += (coords_[j * dim_] - coords_[i * dim_]) * (coords_[i * dim_ + 1] + coords_[j * dim_ + 1]);
    j = i;
  }
  return sum;
}

// Links vertices [start, end) into a ring turning counter-clockwise (ccw) or clockwise.
Node* EarClipper::linked_list(std::size_t start, std::size_t end, bool ccw) {
  if (start >= end) return nullptr;
  Node* last = nullptr;
  if (ccw == (signed_area(start, end) > 0.0)) {
    for (std::size_t i = start; i < end; ++i) last = insert_node(i, last);
  } else {
    for (std::size_t i = end; i-- > start;) last = insert_node(i, last);
  }
  if (last != nullptr && equals(last, last->next)) {
    remove_node(last);
    last = last->next;
  }
  return last;
}

// Removes repeated and collinear points between start and end.
Node* EarClipper::filter_points(Node* start, Node* end) {
  if (start == nullptr) return start;
  if (end == nullptr) end = start;
  Node* p = start;
  bool again = false;
  do {
    again = false;
    if (!p->steiner && (equals(p, p->next) || area(p->prev, p, p->next) == 0.0)) {
      remove_node(p);
      p = end = p->prev;
      if (p == p->next) break;
      again = true;
    } else {
      p = p->next;
    }
  } while (again || p != end);
  return end;
}

bool EarClipper::is_ear(const Node* ear) {
  const Node* a = ear->prev;
  const Node* b = ear;
  const Node* c = ear->next;
  if (area(a, b, c) >= 0.0) return false;  // reflex or flat: not an ear

  const double ax = a->x, bx = b->x, cx = c->x, ay = a->y, by = b->y, cy = c->y;
  const double x0 = std::min({ax, bx, cx}), y0 = std::min({ay, by, cy});
  const double x1 = std::max({ax, bx, cx}), y1 = std::max({ay, by, cy});
  // No other reflex vertex may lie in the candidate ear.
  const Node* p = c->next;
  while (p != a) {
    if (p->x >= x0 && p->x <= x1 && p->y >= y0 && p->y <= y1 &&
        point_in_triangle_except_first(ax, ay, bx, by, cx, cy, p->x, p->y) && area(p->prev, p, p->next) >= 0.0)
      return false;
    p = p->next;
  }
  return true;
}

void BlockerIndex::build(Node* start) {
  ring_.items.clear();
  last_blocker_ = nullptr;
  Node* p = start;
  do {
    p->blocking = area(p->prev, p, p->next) >= 0.0;
    p->blocked_by = nullptr;
    p->changes = 0;
    ring_.items.push_back(p);
    p = p->next;
  } while (p != start);
  // The spatial tree pays off on large rings only; below, its build costs more than the ring
  // tree's worst queries.
  space_.items.clear();
  if (ring_.items.size() > kSpatialFrom) space_.items = ring_.items;
  ring_.build(false);
  space_.build(true);
  for (std::size_t k = 0; k < ring_.items.size(); ++k) ring_.items[k]->ring_slot = k;
  for (std::size_t k = 0; k < space_.items.size(); ++k) space_.items[k]->space_slot = k;
}

void BlockerIndex::Tree::build(bool by_position) {
  spatial = by_position;
  std::size_t leaves = 1;
  while (leaves * kLeaf < items.size()) leaves *= 2;
  cells.assign(2 * leaves, Cell{});
  build_cell(0, 0, items.size());
}

// Cell k holds items [lo, hi), split at the middle: of the ring order as it stands, or, for the
// spatial tree, after ordering them along the longer side of the cell's box.
void BlockerIndex::Tree::build_cell(std::size_t k, std::size_t lo, std::size_t hi) {
  Cell& cell = cells[k];
  cell.min_x = cell.min_y = std::numeric_limits<double>::infinity();
  cell.max_x = cell.max_y = -std::numeric_limits<double>::infinity();
  cell.count = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const Node* p = items[i];
    cell.min_x = std::min(cell.min_x, p->x);
    cell.min_y = std::min(cell.min_y, p->y);
    cell.max_x = std::max(cell.max_x, p->x);
    cell.max_y = std::max(cell.max_y, p->y);
    if (p->blocking) ++cell.count;
  }
  if (hi - lo <= kLeaf) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  if (spatial) {
    const bool by_x = cell.max_x - cell.min_x >= cell.max_y - cell.min_y;
    std::nth_element(items.begin() + static_cast<std::ptrdiff_t>(lo), items.begin() + static_cast<std::ptrdiff_t>(mid),
                     items.begin() + static_cast<std::ptrdiff_t>(hi),
                     [by_x](const Node* l, const Node* r) { return by_x ? l->x < r->x : l->y < r->y; });
  }
  build_cell(2 * k + 1, lo, mid);
  build_cell(2 * k + 2, mid, hi);
}

void BlockerIndex::Tree::add(const Node* p, bool counted) {
  const std::size_t slot = spatial ? p->space_slot : p->ring_slot;
  std::size_t k = 0;
  std::size_t lo = 0;
  std::size_t hi = items.size();
  while (true) {
    if (counted) {
      ++cells[k].count;
    } else {
      --cells[k].count;
    }
    if (hi - lo <= kLeaf) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (slot < mid) {
      k = 2 * k + 1;
      hi = mid;
    } else {
      k = 2 * k + 2;
      lo = mid;
    }
  }
}

void BlockerIndex::set(Node* p, bool blocking) {
  if (p->blocking == blocking) return;
  p->blocking = blocking;
  ring_.add(p, blocking);
  if (!space_.items.empty()) space_.add(p, blocking);
}

void BlockerIndex::update(Node* p) { set(p, area(p->prev, p, p->next) >= 0.0); }

bool BlockerIndex::Ear::blocked_by(const Node* q) const {
  return q->blocking && q != a && q != c && q->x >= x0 && q->x <= x1 && q->y >= y0 && q->y <= y1 &&
         point_in_triangle_except_first(ax, ay, bx, by, cx, cy, q->x, q->y) && area(q->prev, q, q->next) >= 0.0;
}

bool BlockerIndex::Ear::may_touch(const Cell& cell) const {
  if (cell.count == 0 || cell.min_x > x1 || cell.max_x < x0 || cell.min_y > y1 || cell.max_y < y0) return false;
  if (!finite_area) return true;
  // Whether every point of the box lies strictly right of the directed edge u-v (outside the
  // counter-clockwise triangle) by more than the rounding of both this test and the point test
  // (each below 8 ulp of the squared extent of the points involved), so that no point of the
  // box can pass the point test. The box corner farthest to the left decides. Anything not
  // finite keeps the cell.
  const double span = std::max(std::max(x1, cell.max_x) - std::min(x0, cell.min_x),
                               std::max(y1, cell.max_y) - std::min(y0, cell.min_y));
  const double margin = 1e-13 * span * span;
  if (!std::isfinite(margin)) return true;
  const auto outside = [&cell, margin](double ux, double uy, double vx, double vy) {
    const double dx = vx - ux;
    const double dy = vy - uy;
    const double qx = dy < 0.0 ? cell.max_x : cell.min_x;
    const double qy = dx > 0.0 ? cell.max_y : cell.min_y;
    return dx * (qy - uy) - dy * (qx - ux) < -margin;
  };
  return !(outside(ax, ay, bx, by) || outside(bx, by, cx, cy) || outside(cx, cy, ax, ay));
}

BlockerIndex::Step BlockerIndex::Tree::step(const Ear& ear) {
  if (stack.empty()) return Step::kClear;
  const Frame f = stack.back();
  stack.pop_back();
  if (!ear.may_touch(cells[f.cell])) return Step::kMore;
  if (f.hi - f.lo <= kLeaf) {
    for (std::size_t i = f.lo; i < f.hi; ++i) {
      if (ear.blocked_by(items[i])) {
        blocker = items[i];
        return Step::kBlocked;
      }
    }
    return Step::kMore;
  }
  const std::size_t mid = f.lo + (f.hi - f.lo) / 2;
  stack.push_back({2 * f.cell + 2, mid, f.hi});
  stack.push_back({2 * f.cell + 1, f.lo, mid});
  return Step::kMore;
}

bool BlockerIndex::blocks(const Node* a, Node* b, const Node* c) {
  Ear ear{a, c, a->x, a->y, b->x, b->y, c->x, c->y, 0, 0, 0, 0, std::isfinite(area(a, b, c))};
  ear.x0 = std::min({ear.ax, ear.bx, ear.cx});
  ear.y0 = std::min({ear.ay, ear.by, ear.cy});
  ear.x1 = std::max({ear.ax, ear.bx, ear.cx});
  ear.y1 = std::max({ear.ay, ear.by, ear.cy});
  // A corner that blocks an ear is most often the one that blocked it when it was last tried
  // (the ring walk comes back to blocked corners again and again), a few corners along the ring
  // from it, or near the one that blocked the last ear tried. Any corner found is an answer.
  const auto found = [&](const Node* q) {
    if (q == nullptr || q->prev->next != q || !ear.blocked_by(q)) return false;
    b->blocked_by = last_blocker_ = q;
    b->changes_when_blocked = b->changes;
    b->blocker_changes_when_blocked = q->changes;
    return true;
  };
  if (found(b->blocked_by)) return true;
  if (last_blocker_ != nullptr && last_blocker_->prev->next == last_blocker_) {
    const Node* q = last_blocker_;
    for (int k = 0; k < 8; ++k, q = q->next) {
      if (found(q)) return true;
    }
  }
  const Node* fwd = c->next;
  const Node* back = a->prev;
  for (int k = 0; k < 8 && fwd != a; ++k, fwd = fwd->next) {
    if (found(fwd)) return true;
  }
  for (int k = 0; k < 8 && back != c; ++k, back = back->prev) {
    if (found(back)) return true;
  }
  const std::size_t trees = space_.items.empty() ? 1 : 2;
  Tree* const all[2] = {&ring_, &space_};
  for (std::size_t k = 0; k < trees; ++k) {
    all[k]->stack.clear();
    all[k]->stack.push_back({0, 0, all[k]->items.size()});
  }
  while (true) {
    for (std::size_t k = 0; k < trees; ++k) {
      Tree* const t = all[k];
      const Step s = t->step(ear);
      if (s == Step::kBlocked) {
        b->blocked_by = last_blocker_ = t->blocker;
        b->changes_when_blocked = b->changes;
        b->blocker_changes_when_blocked = t->blocker->changes;
      }
      if (s != Step::kMore) return s == Step::kBlocked;
    }
  }
}

// Clips ears off one ring of a large polygon: the plain loop of `clip`, but it steps from convex
// corner to convex corner (a reflex or flat corner is never an ear) and asks the blocker index.
// It clips the same ears in the same order and escalates at the same corner as the plain loop.
void EarClipper::clip_indexed(Node* ear, int pass) {
  index_.build(ear);
  std::size_t size = 0;
  std::size_t convex = 0;
  Node* first = nullptr;
  Node* last = nullptr;
  {
    Node* p = ear;
    do {
      ++size;
      p->prev_convex = p->next_convex = nullptr;
      if (!p->blocking) {
        ++convex;
        if (first == nullptr) {
          first = p;
        } else {
          last->next_convex = p;
          p->prev_convex = last;
        }
        last = p;
      }
      p = p->next;
    } while (p != ear);
    if (first != nullptr) {
      last->next_convex = first;
      first->prev_convex = last;
    }
  }
  const auto unlink_convex = [&](Node* p) {
    p->prev_convex->next_convex = p->next_convex;
    p->next_convex->prev_convex = p->prev_convex;
    --convex;
  };
  const auto link_convex_after = [&](Node* p, Node* at) {
    p->prev_convex = at;
    p->next_convex = at->next_convex;
    at->next_convex->prev_convex = p;
    at->next_convex = p;
    ++convex;
  };

  // The plain loop tests every corner from `stop` on once before it escalates; the ear it
  // would test next is the first convex corner at or after its position.
  Node* stop = ear;
  Node* cur = first;  // the ring walk from `ear` meets the convex corners from `first` on
  std::size_t failed = 0;
  while (size > 2) {
    if (convex == 0 || failed == convex) {
      escalate(stop, pass);
      return;
    }
    Node* prev = cur->prev;
    Node* next = cur->next;
    // The walk comes back to blocked corners again and again: one whose ear and blocker are as
    // they were is still blocked, known without reading its neighbours.
    const bool still_blocked = cur->blocked_by != nullptr && cur->changes_when_blocked == cur->changes &&
                               cur->blocked_by->changes == cur->blocker_changes_when_blocked;
    if (!still_blocked && !index_.blocks(prev, cur, next)) {
      triangles_.push_back(prev->i);
      triangles_.push_back(cur->i);
      triangles_.push_back(next->i);
      remove_node(cur);
      ++cur->changes;
      ++prev->changes;
      ++next->changes;
      --size;
      index_.remove(cur);
      index_.update(prev);
      index_.update(next);
      // Keep the convex list in step with the two changed corners; cur still marks its slot.
      if (!next->blocking && next->next_convex == nullptr) {
        link_convex_after(next, cur);
      } else if (next->blocking && next->next_convex != nullptr) {
        unlink_convex(next);
        next->next_convex = next->prev_convex = nullptr;
      }
      if (!prev->blocking && prev->next_convex == nullptr) {
        link_convex_after(prev, cur->prev_convex);
      } else if (prev->blocking && prev->next_convex != nullptr) {
        unlink_convex(prev);
        prev->next_convex = prev->prev_convex = nullptr;
      }
      Node* after = cur->next_convex;
      unlink_convex(cur);
      cur->next_convex = cur->prev_convex = nullptr;
      // The plain loop goes on at next->next: the first convex corner after next.
      cur = next->next_convex != nullptr ? next->next_convex : after;
      stop = next->next;
      failed = 0;
      if (2 * size < index_.built() && size > 1024) index_.build(next);
      continue;
    }
    ++failed;
    cur = cur->next_convex;
  }
}

// Clips ears off one ring. When no ear is left the ring escalates: pass 0 filters points and
// retries, pass 1 cures local self-intersections, pass 2 splits the ring in two. Escalations
// and splits are queued instead of recursing, so deep splitting cannot exhaust the stack.
void EarClipper::clip(Node* ear, int pass) {
  if (ear == nullptr) return;
  if (indexed_) return clip_indexed(ear, pass);

  Node* stop = ear;
  while (ear->prev != ear->next) {
    Node* prev = ear->prev;
    Node* next = ear->next;
    if (is_ear(ear)) {
      triangles_.push_back(prev->i);
      triangles_.push_back(ear->i);
      triangles_.push_back(next->i);
      remove_node(ear);
      // Skipping the next vertex leads to fewer slivers.
      ear = next->next;
      stop = next->next;
      continue;
    }
    ear = next;
    if (ear == stop) {
      escalate(ear, pass);
      break;
    }
  }
}

Node* EarClipper::cure_local_intersections(Node* start) {
  Node* p = start;
  do {
    Node* a = p->prev;
    Node* b = p->next->next;
    if (!equals(a, b) && intersects(a, p, p->next, b) && locally_inside(a, b) && locally_inside(b, a)) {
      triangles_.push_back(a->i);
      triangles_.push_back(p->i);
      triangles_.push_back(b->i);
      remove_node(p);
      remove_node(p->next);
      p = start = b;
    }
    p = p->next;
  } while (p != start);
  return filter_points(p);
}

void EarClipper::escalate(Node* start, int pass) {
  if (pass == 0) {
    jobs_.push_back({filter_points(start), 1});
  } else if (pass == 1) {
    jobs_.push_back({cure_local_intersections(filter_points(start)), 2});
  } else {
    split_clip(start);
  }
}

void EarClipper::split_clip(Node* start) {
  Node* a = start;
  do {
    Node* b = a->next->next;
    while (b != a->prev) {
      if (a->i != b->i && is_valid_diagonal(a, b)) {
        Node* c = split_polygon(a, b);
        a = filter_points(a, a->next);
        c = filter_points(c, c->next);
        // The first half is clipped first: the queue is a stack.
        jobs_.push_back({c, 0});
        jobs_.push_back({a, 0});
        return;
      }
      b = b->next;
    }
    a = a->next;
  } while (a != start);
}

bool BridgeGrid::init(std::span<const double> coords, std::size_t dim, std::size_t n) {
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = max_x;
  min_x_ = min_y_ = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    min_x_ = std::min(min_x_, coords[i * dim]);
    min_y_ = std::min(min_y_, coords[i * dim + 1]);
    max_x = std::max(max_x, coords[i * dim]);
    max_y = std::max(max_y, coords[i * dim + 1]);
  }
  const double w = max_x - min_x_;
  const double h = max_y - min_y_;
  // About one corner per cell.
  size_ = std::max(std::sqrt(w * h / static_cast<double>(n)), std::max(w, h) / static_cast<double>(n));
  if (!(size_ > 0.0) || !std::isfinite(size_) || !std::isfinite(w) || !std::isfinite(h)) return false;
  columns_ = static_cast<std::size_t>(std::min(w / size_, static_cast<double>(n))) + 1;
  rows_ = static_cast<std::size_t>(std::min(h / size_, static_cast<double>(n))) + 1;
  cells_.assign(columns_ * rows_, {});
  work_ = 0;
  budget_ = 64 * n + (std::size_t{1} << 20);
  active_ = true;
  return true;
}

// Enters p in every cell that its edge to p->next may pass through: row by row, the edge's x
// range within the row's band, both widened by a little more than rounding.
void BridgeGrid::add_edge(Node* p) {
  if (!active_) return;
  const Node* q = p->next;
  const double slack = size_ * 1e-6;
  const std::size_t r0 = row(std::min(p->y, q->y) - slack);
  const std::size_t r1 = row(std::max(p->y, q->y) + slack);
  const double lo_x = std::min(p->x, q->x);
  const double hi_x = std::max(p->x, q->x);
  std::size_t cells = 0;
  for (std::size_t r = r0; r <= r1; ++r) {
    double a = lo_x;
    double b = hi_x;
    if (p->y != q->y && r0 != r1) {
      const double band_lo = min_y_ + static_cast<double>(r) * size_ - slack;
      const double band_hi = band_lo + size_ + 2.0 * slack;
      const double xa = p->x + (band_lo - p->y) * (q->x - p->x) / (q->y - p->y);
      const double xb = p->x + (band_hi - p->y) * (q->x - p->x) / (q->y - p->y);
      a = std::max(lo_x, std::min(xa, xb));
      b = std::min(hi_x, std::max(xa, xb));
      if (!(a <= b)) a = lo_x, b = hi_x;
    }
    const std::size_t c1 = column(b + slack);
    for (std::size_t c = column(a - slack); c <= c1; ++c) {
      cells_[r * columns_ + c].edges.push_back(p);
      ++cells;
    }
  }
  charge(cells);
}

Node* EarClipper::find_hole_bridge_in_grid(Node* hole, bool& undecided) {
  const double hx = hole->x;
  const double hy = hole->y;
  const auto live = [](Node* p) {
    for (int k = 0; k < 16; ++k) {
      if (p->prev->next == p) return p;
      p = p->prev;
    }
    return static_cast<Node*>(nullptr);
  };
  // The ray to the left: the nearest downward edge that meets the hole point's row.
  const std::size_t r = grid_.row(hy);
  double qx = -std::numeric_limits<double>::infinity();
  Node* best = nullptr;  // the edge (best, best->next)
  bool tie = false;
  Node* tied = nullptr;
  std::size_t work = 0;
  for (std::size_t c = grid_.column(hx) + 1; c-- > 0;) {
    if (best != nullptr && c + 1 < grid_.column(qx)) break;
    for (Node* entry : grid_.edges(c, r)) {
      ++work;
      Node* p = live(entry);
      if (p == nullptr || !p->merged) {
        if (p == nullptr) undecided = true;
        continue;
      }
      if (equals(hole, p) || equals(hole, p->next)) undecided = true;
      if (hy <= p->y && hy >= p->next->y && p->next->y != p->y) {
        const double x = p->x + (hy - p->y) * (p->next->x - p->x) / (p->next->y - p->y);
        if (x == hx) undecided = true;
        if (x <= hx && x > qx) {
          qx = x;
          best = p;
          tie = false;
        } else if (x == qx && p != best) {
          tie = true;
          tied = p;
        }
      }
    }
  }
  grid_.charge(work);
  if (undecided || best == nullptr) {
    undecided = true;  // no edge at all is the full walk's to say as well
    return nullptr;
  }
  if (tie) {
    // Two edges through one corner at the row: the full walk, starting anywhere but at that
    // corner, meets the one into it first. Other ties need the ring order.
    Node* into = best->next == tied ? best : (tied->next == best ? tied : nullptr);
    if (into == nullptr) {
      undecided = true;
      return nullptr;
    }
    best = into;
  }
  Node* m = best->x < best->next->x ? best : best->next;

  // The visible corner inside the triangle (hole point, m, ray point) of the smallest angle to
  // the ray; only a tie of equal corners at one position depends on the ring order.
  const double mx = m->x;
  const double my = m->y;
  double tan_min = std::numeric_limits<double>::infinity();
  Node* chosen = m;
  bool chosen_tied = false;
  work = 0;
  const std::size_t c0 = grid_.column(mx), c1 = grid_.column(hx);
  const std::size_t r0 = grid_.row(std::min(hy, my)), r1 = grid_.row(std::max(hy, my));
  for (std::size_t rr = r0; rr <= r1; ++rr) {
    for (std::size_t c = c0; c <= c1; ++c) {
      for (Node* p : grid_.points(c, rr)) {
        ++work;
        if (p->prev->next != p || !p->merged) continue;
        if (hx >= p->x && p->x >= mx && hx != p->x &&
            point_in_triangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, p->x, p->y)) {
          const double tan = std::abs(hy - p->y) / (hx - p->x);
          if (!locally_inside(p, hole)) continue;
          if (tan < tan_min || (tan == tan_min && p->x > chosen->x)) {
            chosen = p;
            tan_min = tan;
            chosen_tied = false;
          } else if (tan == tan_min && p->x == chosen->x && p != chosen) {
            chosen_tied = true;
          }
        }
      }
    }
  }
  grid_.charge(work);
  if (chosen_tied) {
    undecided = true;
    return nullptr;
  }
  return chosen;
}

Node* EarClipper::eliminate_holes(std::span<const std::size_t> hole_starts, Node* outer) {
  const std::size_t n = coords_.size() / dim_;
  std::vector<Node*> queue;
  for (std::size_t k = 0; k < hole_starts.size(); ++k) {
    const std::size_t start = hole_starts[k];
    const std::size_t end = k + 1 < hole_starts.size() ? hole_starts[k + 1] : n;
    Node* list = linked_list(start, end, false);
    if (list == nullptr) continue;  // an empty hole ring
    if (list == list->next) list->steiner = true;
    queue.push_back(get_leftmost(list));
  }
  std::stable_sort(queue.begin(), queue.end(), hole_before);
  vertices_ = n;
  // A few holes are bridged by walking the ring; many through the grid.
  if (queue.size() > 16 && grid_.init(coords_, dim_, n)) {
    Node* p = outer;
    do {
      p->merged = true;
      grid_.add_point(p);
      grid_.add_edge(p);
      p = p->next;
    } while (p != outer);
  }
  for (Node* hole : queue) outer = eliminate_hole(hole, outer);
  return outer;
}

Node* EarClipper::eliminate_hole(Node* hole, Node* outer) {
  Node* bridge = nullptr;
  bool undecided = !grid_.active();
  if (grid_.active()) bridge = find_hole_bridge_in_grid(hole, undecided);
  if (undecided) {
    grid_.charge(vertices_);
    bridge = find_hole_bridge(hole, outer);
  }
  if (bridge == nullptr) return outer;
  Node* bridge_reverse = split_polygon(bridge, hole);
  if (grid_.active()) {
    // The hole's corners join the outer ring, with the bridge and its two copies.
    // The ring now runs bridge, hole, ..., the hole's last corner, the hole's copy, the bridge's
    // copy, the bridge's old next.
    grid_.add_edge(bridge);
    Node* const end = bridge_reverse->next->next;
    Node* p = hole;
    do {
      p->merged = true;
      grid_.add_point(p);
      grid_.add_edge(p);
      p = p->next;
    } while (p != end);
  }
  filter_points(bridge_reverse, bridge_reverse->next);
  return filter_points(bridge, bridge->next);
}

// Eberly's bridge search: cast a ray from the hole's leftmost point to the left, take the
// nearest outer edge it hits, then the visible vertex of the smallest angle to the ray.
Node* EarClipper::find_hole_bridge(Node* hole, Node* outer) {
  Node* p = outer;
  const double hx = hole->x;
  const double hy = hole->y;
  double qx = -std::numeric_limits<double>::infinity();
  Node* m = nullptr;

  if (equals(hole, p)) return p;
  do {
    if (equals(hole, p->next)) return p->next;
    if (hy <= p->y && hy >= p->next->y && p->next->y != p->y) {
      const double x = p->x + (hy - p->y) * (p->next->x - p->x) / (p->next->y - p->y);
      if (x <= hx && x > qx) {
        qx = x;
        m = p->x < p->next->x ? p : p->next;
        if (x == hx) return m;  // the hole touches the outer edge
      }
    }
    p = p->next;
  } while (p != outer);
  if (m == nullptr) return nullptr;

  Node* stop = m;
  const double mx = m->x;
  const double my = m->y;
  double tan_min = std::numeric_limits<double>::infinity();
  p = m;
  do {
    if (hx >= p->x && p->x >= mx && hx != p->x &&
        point_in_triangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, p->x, p->y)) {
      const double tan = std::abs(hy - p->y) / (hx - p->x);
      if (locally_inside(p, hole) &&
          (tan < tan_min || (tan == tan_min && (p->x > m->x || (p->x == m->x && sector_contains_sector(m, p)))))) {
        m = p;
        tan_min = tan;
      }
    }
    p = p->next;
  } while (p != stop);
  return m;
}

// Joins a and b by a two-way bridge. Vertices of one ring: the ring splits in two; of the
// outer ring and a hole: the hole is merged into the outer ring. Returns the copy of b.
Node* EarClipper::split_polygon(Node* a, Node* b) {
  Node* a2 = create_node(a->i, a->x, a->y);
  Node* b2 = create_node(b->i, b->x, b->y);
  Node* an = a->next;
  Node* bp = b->prev;
  a->next = b;
  b->prev = a;
  a2->next = an;
  an->prev = a2;
  b2->next = a2;
  a2->prev = b2;
  bp->next = b2;
  b2->prev = bp;
  return b2;
}

std::vector<std::size_t> EarClipper::run(std::span<const std::size_t> hole_starts) {
  const std::size_t n = coords_.size() / dim_;
  const std::size_t outer_len = hole_starts.empty() ? n : hole_starts.front();
  Node* outer = linked_list(0, outer_len, true);
  if (outer == nullptr || outer->next == outer->prev) return {};

  if (!hole_starts.empty()) outer = eliminate_holes(hole_starts, outer);

  // Large polygons search their ears through the blocker index; the verdicts are those of the
  // plain test, so the triangles are the same either way.
  indexed_ = n > 80;

  jobs_.push_back({outer, 0});
  while (!jobs_.empty()) {
    const Job job = jobs_.back();
    jobs_.pop_back();
    clip(job.ear, job.pass);
  }
  return std::move(triangles_);
}

}  // namespace

std::optional<std::vector<std::size_t>> earcut(std::span<const double> coords, std::span<const std::size_t> hole_starts,
                                               std::size_t dim) {
  if (dim < 2) return std::nullopt;
  const std::size_t n = coords.size() / dim;
  std::size_t previous = 0;
  for (const std::size_t start : hole_starts) {
    if (start < previous || start > n) return std::nullopt;
    previous = start;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(coords[i * dim]) || !std::isfinite(coords[i * dim + 1])) return std::nullopt;
  }
  EarClipper clipper(coords.first(n * dim), dim);
  return clipper.run(hole_starts);
}

}  // namespace korvo::geometry::triangulation
