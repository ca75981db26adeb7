#include "triangulation/earcut.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>

#include "triangulation/zorder.hpp"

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
  std::uint32_t z = 0;
  Node* prev_z = nullptr;
  Node* next_z = nullptr;
  bool steiner = false;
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
  bool is_ear_hashed(const Node* ear) const;
  Node* cure_local_intersections(Node* start);
  void split_clip(Node* start);
  Node* eliminate_holes(std::span<const std::size_t> hole_starts, Node* outer);
  Node* eliminate_hole(Node* hole, Node* outer);
  static Node* find_hole_bridge(Node* hole, Node* outer);
  void index_curve(Node* start) const;
  static Node* sort_linked(Node* list);
  Node* split_polygon(Node* a, Node* b);
  std::uint32_t z_order(double x, double y) const { return z_order_key(x, y, min_x_, min_y_, inv_size_); }

  std::span<const double> coords_;
  std::size_t dim_;
  std::deque<Node> nodes_;  // stable addresses while nodes are added
  std::vector<Job> jobs_;
  std::vector<std::size_t> triangles_;
  double min_x_ = 0.0;
  double min_y_ = 0.0;
  double inv_size_ = 0.0;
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
  if (p->prev_z != nullptr) p->prev_z->next_z = p->next_z;
  if (p->next_z != nullptr) p->next_z->prev_z = p->prev_z;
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

bool EarClipper::is_ear_hashed(const Node* ear) const {
  const Node* a = ear->prev;
  const Node* b = ear;
  const Node* c = ear->next;
  if (area(a, b, c) >= 0.0) return false;

  const double ax = a->x, bx = b->x, cx = c->x, ay = a->y, by = b->y, cy = c->y;
  const double x0 = std::min({ax, bx, cx}), y0 = std::min({ay, by, cy});
  const double x1 = std::max({ax, bx, cx}), y1 = std::max({ay, by, cy});
  // Only points whose z-order key lies within the key range of the ear's box can be inside it.
  const std::uint32_t min_z = z_order(x0, y0);
  const std::uint32_t max_z = z_order(x1, y1);

  const auto blocks = [&](const Node* q) {
    return q->x >= x0 && q->x <= x1 && q->y >= y0 && q->y <= y1 && q != a && q != c &&
           point_in_triangle_except_first(ax, ay, bx, by, cx, cy, q->x, q->y) && area(q->prev, q, q->next) >= 0.0;
  };
  const Node* p = ear->prev_z;
  const Node* n = ear->next_z;
  while (p != nullptr && p->z >= min_z && n != nullptr && n->z <= max_z) {
    if (blocks(p)) return false;
    p = p->prev_z;
    if (blocks(n)) return false;
    n = n->next_z;
  }
  while (p != nullptr && p->z >= min_z) {
    if (blocks(p)) return false;
    p = p->prev_z;
  }
  while (n != nullptr && n->z <= max_z) {
    if (blocks(n)) return false;
    n = n->next_z;
  }
  return true;
}

// Clips ears off one ring. When no ear is left the ring escalates: pass 0 filters points and
// retries, pass 1 cures local self-intersections, pass 2 splits the ring in two. Escalations
// and splits are queued instead of recursing, so deep splitting cannot exhaust the stack.
void EarClipper::clip(Node* ear, int pass) {
  if (ear == nullptr) return;
  if (pass == 0 && inv_size_ != 0.0) index_curve(ear);

  Node* stop = ear;
  while (ear->prev != ear->next) {
    Node* prev = ear->prev;
    Node* next = ear->next;
    if (inv_size_ != 0.0 ? is_ear_hashed(ear) : is_ear(ear)) {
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
      if (pass == 0) {
        jobs_.push_back({filter_points(ear), 1});
      } else if (pass == 1) {
        jobs_.push_back({cure_local_intersections(filter_points(ear)), 2});
      } else {
        split_clip(ear);
      }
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
  for (Node* hole : queue) outer = eliminate_hole(hole, outer);
  return outer;
}

Node* EarClipper::eliminate_hole(Node* hole, Node* outer) {
  Node* bridge = find_hole_bridge(hole, outer);
  if (bridge == nullptr) return outer;
  Node* bridge_reverse = split_polygon(bridge, hole);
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

void EarClipper::index_curve(Node* start) const {
  Node* p = start;
  do {
    if (p->z == 0) p->z = z_order(p->x, p->y);
    p->prev_z = p->prev;
    p->next_z = p->next;
    p = p->next;
  } while (p != start);
  p->prev_z->next_z = nullptr;
  p->prev_z = nullptr;
  sort_linked(p);
}

// Bottom-up merge sort of the z-list (Tatham's linked-list merge sort).
Node* EarClipper::sort_linked(Node* list) {
  std::size_t in_size = 1;
  std::size_t merges = 0;
  do {
    Node* p = list;
    list = nullptr;
    Node* tail = nullptr;
    merges = 0;
    while (p != nullptr) {
      ++merges;
      Node* q = p;
      std::size_t p_size = 0;
      for (std::size_t k = 0; k < in_size; ++k) {
        ++p_size;
        q = q->next_z;
        if (q == nullptr) break;
      }
      std::size_t q_size = in_size;
      while (p_size > 0 || (q_size > 0 && q != nullptr)) {
        Node* e = nullptr;
        if (p_size != 0 && (q_size == 0 || q == nullptr || p->z <= q->z)) {
          e = p;
          p = p->next_z;
          --p_size;
        } else {
          e = q;
          q = q->next_z;
          --q_size;
        }
        if (tail != nullptr) {
          tail->next_z = e;
        } else {
          list = e;
        }
        e->prev_z = tail;
        tail = e;
      }
      p = q;
    }
    tail->next_z = nullptr;
    in_size *= 2;
  } while (merges > 1);
  return list;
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

  // Large polygons use the z-order hash for the ear test, over the outer ring's box.
  if (n > 80) {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (std::size_t i = 0; i < outer_len; ++i) {
      const double x = coords_[i * dim_];
      const double y = coords_[i * dim_ + 1];
      min_x = std::min(min_x, x);
      min_y = std::min(min_y, y);
      max_x = std::max(max_x, x);
      max_y = std::max(max_y, y);
    }
    const double size = std::max(max_x - min_x, max_y - min_y);
    min_x_ = min_x;
    min_y_ = min_y;
    // A span that overflows to infinity gives no usable hash: fall back to the plain test.
    inv_size_ = (size != 0.0 && std::isfinite(size)) ? 32767.0 / size : 0.0;
  }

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
