#pragma once
// The constrained Delaunay triangulation structure: Bowyer-Watson cavity insertion with edge
// and 1-to-3 splits for degenerate positions, Lawson legalization by flips, constraint
// recovery by flips only, parity classification of the region bounded by the constraints,
// and the skinny-triangle bookkeeping that refinement uses.
//
// Notation: edge k of a triangle runs from vertex k to vertex (k+1) mod 3 and its opposite
// vertex is vertex (k+2) mod 3; neighbour k is the triangle across edge k (kNone = none).
// Triangles are never removed: a replaced triangle keeps its slot with `alive` false, and a
// flip rewrites its two triangles in place, so indices stay valid for the structure's life.
// All topological decisions use exact predicates; only the skinny test uses tolerances.
//
// Every long operation takes a Progress: a tick budget callback (255 = continue, anything else
// is a stop code handed up unchanged).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "cdt/edge_set.hpp"
#include "cdt/enc_grid.hpp"
#include "korvo/geometry/cdt.hpp"

namespace korvo::geometry::cdt {

inline constexpr std::uint64_t kNone = ~std::uint64_t{0};
inline constexpr std::uint8_t kContinue = 255;
// The only stop code this system produces: the step budget of the refined build ran out.
inline constexpr std::uint8_t kStepBudgetExceeded = 3;
inline constexpr double kSkinnyCos = 0.9271838545667874;  // cos(22 degrees)
// Pops of one legalization at most; the rest of its stack is then dropped.
inline constexpr std::uint64_t kLegalizePopCap = 4'000'000;

// Tick callback: called with a number of elementary steps (usually 1); returns kContinue or a
// stop code. Counting n steps at once is the same as n single calls up to the first stop.
struct Progress {
  void* context = nullptr;
  std::uint8_t (*callback)(void* context, std::uint64_t ticks) = nullptr;
  // Constraint recovery charges each flip as the scan from triangle 0 that would find it (a tick at
  // every 64th index). With this set it charges only the triangles it visits (a tick at every 64th of
  // them), which is the work it does and never more than the scan's charge. A step limit counted the
  // first way grows with the square of a ring: 2,048 steps a point refused valid rings of some 70,000
  // points and more.
  bool charge_visited = false;

  // A null callback never stops (the plain builds' ticks are then one test, not a call).
  std::uint8_t tick(std::uint64_t ticks = 1) const {
    return ticks == 0 || callback == nullptr ? kContinue : callback(context, ticks);
  }
};

// Never stops (the plain builds and Steiner insertion).
Progress never_stop();

struct Tri {
  std::array<std::uint64_t, 3> vertices{};
  std::array<std::uint64_t, 3> neighbours{kNone, kNone, kNone};
  bool alive = true;
};

using Edge = std::pair<std::uint64_t, std::uint64_t>;  // (smaller, larger)

struct EdgeHash {
  std::size_t operator()(const Edge& e) const noexcept;
};

[[nodiscard]] inline Edge sorted_edge(std::uint64_t a, std::uint64_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

enum class EnforceOutcome : std::uint8_t { kEnforced, kFailed, kStopped };

struct Cdt {
  std::vector<Point> points;
  std::vector<Tri> tris;
  EncGrid enc_grid;
  std::vector<std::uint8_t> region;
  EdgeSet constraint_lookup;
  std::set<Edge> constraints;
  std::uint64_t super_base = 0;
  std::uint64_t point_count = 0;
  std::uint64_t hint = 0;
  std::set<std::uint64_t> skinny;
  double skinny_cos = kSkinnyCos;
  bool track_skinny = false;
  bool corrupt = false;
  // Set when a legalization stopped at its pop cap (edges may then be left unlegalized), and when
  // constraint recovery flipped an edge: either way the build is no longer known to be locally
  // Delaunay at every unconstrained edge.
  bool legalize_capped = false;
  bool recovery_flipped = false;

  // Scratch of point insertion, kept from one insertion to the next so that an insertion
  // allocates nothing once the build is under way (refinement inserts thousands of points):
  // round stamps per triangle for the cavity search, per vertex for the links of the new fan
  // (every fan edge ends at the new point, so its other vertex names it).
  struct InsertScratch {
    std::vector<std::uint32_t> visited, in_cavity, fan;
    std::vector<std::pair<std::uint64_t, int>> fan_link;
    std::vector<std::uint64_t> queue, cavity, created;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> boundary;
    std::vector<std::pair<std::uint64_t, int>> stack;
    std::vector<Edge> segments;  // the build's distinct segments
    std::uint32_t round = 0;
  } scratch;

  // Back to the state of a structure made anew, keeping the room its buffers have grown: a thread
  // that triangulates many small rings builds each in the same structure instead of allocating
  // every table again for each.
  void reset_keeping_room();

  // ---- Build and insertion (insertion.cpp, cdt.cpp) ----

  // Inserts the point stored at `point`, from the live triangle `start` known to contain it.
  // Makes no ticks of its own; `progress` goes to legalization and edge splits.
  std::uint8_t insert_point_at_with_progress(std::uint64_t point, std::uint64_t start, const Progress& progress);

  // Splits edge `slot` of triangle `t` at `point` (which lies strictly inside that edge).
  std::uint8_t split_on_edge_with_progress(std::uint64_t t, int slot, std::uint64_t point, const Progress& progress);

  // Flips the edge {a, b} shared by t1 (opposite vertex c) and t2 (opposite vertex d) to {c, d},
  // pushing the four outer edges onto `stack`.
  void flip(std::uint64_t t1, std::uint64_t t2, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
            std::vector<std::pair<std::uint64_t, int>>& stack);

  // Lawson legalization of the (triangle, edge slot) stack, consumed from its end; at most
  // 4,000,000 pops, after which the rest is dropped quietly.
  std::uint8_t legalize_with_progress(std::vector<std::pair<std::uint64_t, int>>& stack, const Progress& progress);

  [[nodiscard]] bool tri_is_skinny(std::uint64_t t, double cos_threshold) const;
  void track_tri(std::uint64_t t);

  // ---- Constraints and output (cdt.cpp) ----

  EnforceOutcome enforce_constraints_with_progress(const Progress& progress, std::uint8_t& stop_code);
  std::uint8_t restore_constrained_delaunay_with_progress(const Progress& progress);
  [[nodiscard]] std::vector<std::uint8_t> inside_flags() const;
  [[nodiscard]] Triangulation emit() const;

  // ---- Helpers ----

  [[nodiscard]] bool is_live(std::uint64_t t) const { return t < tris.size() && tris[t].alive; }
  [[nodiscard]] bool touches_super(std::uint64_t t) const;
  [[nodiscard]] double orient(std::uint64_t a, std::uint64_t b, std::uint64_t c) const;
  [[nodiscard]] double orient_point(std::uint64_t a, std::uint64_t b, const Point& p) const;
  // Slot of triangle t whose edge is {a, b} in either direction, or -1.
  [[nodiscard]] int slot_of_edge(std::uint64_t t, std::uint64_t a, std::uint64_t b) const;
  // Points the slot of `outer` that holds edge {a, b} at `t` (no-op for kNone).
  void relink(std::uint64_t outer, std::uint64_t a, std::uint64_t b, std::uint64_t t);
  std::uint64_t push_tri(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2, std::uint8_t region_byte);
  [[nodiscard]] std::uint8_t region_of(std::uint64_t t) const { return t < region.size() ? region[t] : 0; }
  void add_constraint(const Edge& e);
  void remove_constraint(const Edge& e);
};

struct BuildRejected {};
struct BuildStopped {
  std::uint8_t code;
};
using BuildOutcome = std::variant<Cdt, BuildRejected, BuildStopped>;

// Builds the constrained Delaunay triangulation of `points` (taken over) with every usable
// segment as an edge, reserving `steiner_slots` points (0, 0) after the input for refinement.
BuildOutcome build_from_with_progress_mode(std::vector<Point> points, std::span<const Segment> segments,
                                           std::uint64_t steiner_slots, const Progress& progress);

// The same build into `cdt`, which is in its fresh (or reset) state but for `points`, holding the
// input points. On kBuilt `cdt` is the structure build_from_with_progress_mode would return.
struct BuildStatus {
  enum class Kind : std::uint8_t { kBuilt, kRejected, kStopped };
  Kind kind = Kind::kBuilt;
  std::uint8_t code = kContinue;
};
BuildStatus build_in(Cdt& cdt, std::span<const Segment> segments, std::uint64_t steiner_slots,
                     const Progress& progress);

// Pairs adjacency within one insertion: edges keyed by their sorted vertex pair.

// Build-time insertion of one point located in `start`, counting the build's ticks.
std::uint8_t insert_located_point(Cdt& cdt, std::uint64_t point, std::uint64_t start, const Progress& own,
                                  const Progress& progress);

}  // namespace korvo::geometry::cdt

// Makes n ticks and hands a stop code up at once (inside a function that returns a stop code).
#define KORVO_CDT_TICK(progress, n)                                                     \
  do {                                                                                  \
    if (const std::uint8_t code_ = (progress).tick(n); code_ != kContinue) return code_; \
  } while (false)
