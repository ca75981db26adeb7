#include "scan_native/ascii_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <limits>
#include <optional>

#include <korvo/core/mapped_file.hpp>

#include "scan_native/pool.hpp"
#include "scan_native/text_number.hpp"

namespace ostrel::scan_native {

namespace {

std::string_view label(AsciiKind kind) { return kind == AsciiKind::Pts ? "PTS" : "XYZ"; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool skipped_line(std::string_view trimmed) {
  return trimmed.empty() || trimmed.front() == '#' || trimmed.starts_with("//");
}

// Calls f(line, offset of its first byte) for every line of bytes [start, end) of the file.
template <class F>
void for_each_line(std::string_view file, std::uint64_t start, std::uint64_t end, F&& f) {
  std::uint64_t at = start;
  while (at < end) {
    const void* nl = std::memchr(file.data() + at, '\n', end - at);
    const std::uint64_t stop = nl != nullptr ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - file.data()) : end;
    f(file.substr(at, stop - at), at);
    at = stop + 1;
  }
}

// The rows of one range, in order: lines that are neither skipped nor the count line.
template <class F>
void for_each_row(std::string_view file, const AsciiPlan& plan, std::uint64_t start, std::uint64_t end, F&& f) {
  for_each_line(file, start, end, [&](std::string_view line, std::uint64_t at) {
    if (plan.has_count_line && at == plan.count_line_at) return;
    if (skipped_line(trim(line))) return;
    f(line);
  });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whitespace-separated tokens of a line, all of them.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t b = i;
    while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

struct Stats {
  std::uint64_t rows = 0;
  std::array<double, 3> min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()};
  std::array<double, 3> max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  double top_intensity = 0;
  double top_color = 0;
};

// Ranges of about `range_bytes`, each ending just after a line feed or at the end of the file.
std::vector<AsciiRange> split_ranges(std::string_view file, std::uint64_t range_bytes) {
  std::vector<AsciiRange> out;
  std::uint64_t at = 0;
  while (at < file.size()) {
    std::uint64_t end = std::min<std::uint64_t>(file.size(), at + std::max<std::uint64_t>(1, range_bytes));
    if (end < file.size()) {
      const void* nl = std::memchr(file.data() + end, '\n', file.size() - end);
      end = nl != nullptr ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - file.data()) + 1 : file.size();
    }
    out.push_back({at, end, 0});
    at = end;
  }
  return out;
}



// Delivers one group's chunks at a time on a thread of its own while the pool parses the next
// group: a consumer that takes its time then holds up no parsing. The thread starts when first
// needed and serves the whole decode: starting one per group cost more than delivering a small
// group.
template <class Item>
class Deliverer {
 public:
  using Work = std::function<bool(std::vector<Item>&)>;
  explicit Deliverer(Work work) : work_(std::move(work)) {}
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;
  ~Deliverer() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the group handed over last is delivered: its result (false once the session is
  // gone), or true when none was handed over. An exception the work threw is thrown here.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == nullptr && !busy_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::exchange(result_, true);
  }

  // Hands a group over (after `wait`); delivers it here when no thread can be started.
  bool post(std::vector<Item>& parts) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return work_(parts);
      }
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = &parts;
    }
    changed_.notify_all();
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ != nullptr || quit_; });
      if (pending_ == nullptr) return;
      std::vector<Item>* parts = std::exchange(pending_, nullptr);
      busy_ = true;
      lock.unlock();
      bool ok = false;
      std::exception_ptr error;
      try {
        ok = work_(*parts);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      result_ = ok;
      error_ = error;
      changed_.notify_all();
    }
  }

  Work work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item>* pending_ = nullptr;
  bool busy_ = false;
  bool quit_ = false;
  bool result_ = true;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

std::optional<AsciiLayout> ascii_layout(std::size_t columns, AsciiKind kind) {
  AsciiLayout l;
  l.columns = columns;
  switch (columns) {
    case 3: return l;
    case 4: l.intensity = 3; return l;
    case 6:
    case 9: l.red = 3, l.green = 4, l.blue = 5; return l;
    case 7:
    case 10: l.intensity = 3, l.red = 4, l.green = 5, l.blue = 6; return l;
    default:
      if (columns < 3 || kind == AsciiKind::Pts) return std::nullopt;
      return l;  // x y z and ignored columns
  }
}

std::optional<AsciiRow> parse_row(std::string_view line, const AsciiLayout& layout) {
  if (layout.columns > kMaxAsciiColumns) return std::nullopt;
  // Each token is read as it is found, and only as far as a role or the column count needs: the
  // tokens after those decide nothing.
  const int roles[7] = {layout.x, layout.y, layout.z, layout.intensity, layout.red, layout.green, layout.blue};
  std::size_t needed = layout.columns;
  std::uint32_t wanted = 0;
  for (const int r : roles) {
    if (r < 0 || r >= static_cast<int>(kMaxAsciiColumns)) continue;
    wanted |= std::uint32_t{1} << r;
    needed = std::max(needed, static_cast<std::size_t>(r) + 1);
  }
  std::array<double, kMaxAsciiColumns> value;  // read where `numbers` has the column's bit
  std::uint32_t numbers = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  std::size_t n = 0;
  while (n < needed) {
    while (p != end && is_space(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    if ((wanted >> n & 1U) != 0) {
      const auto v = read_number(p, end);
      if (v) {
        value[n] = *v;
        numbers |= std::uint32_t{1} << n;
      } else if (static_cast<int>(n) == layout.x || static_cast<int>(n) == layout.y || static_cast<int>(n) == layout.z) {
        return std::nullopt;  // a coordinate that is not a number rejects the row, whatever follows
      }
    } else {
      while (p != end && !is_space(static_cast<unsigned char>(*p))) ++p;
    }
    ++n;
  }
  if (n < layout.columns) return std::nullopt;
  const auto at = [&](int role) -> std::optional<double> {
    if (role < 0 || role >= static_cast<int>(kMaxAsciiColumns) || (numbers >> role & 1U) == 0) return std::nullopt;
    return value[static_cast<std::size_t>(role)];
  };
  const auto x = at(layout.x), y = at(layout.y), z = at(layout.z);
  if (!x || !y || !z || !std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*z)) return std::nullopt;
  const auto finite_or_zero = [&](int role) {
    const auto v = at(role);
    return v && std::isfinite(*v) ? *v : 0.0;
  };
  AsciiRow row;
  row.x = *x, row.y = *y, row.z = *z;
  if (layout.intensity >= 0) row.intensity = finite_or_zero(layout.intensity);
  if (layout.has_color()) {
    row.red = finite_or_zero(layout.red);
    row.green = finite_or_zero(layout.green);
    row.blue = finite_or_zero(layout.blue);
  }
  return row;
}

std::expected<std::pair<AsciiPlan, OpenSummary>, std::string> open_ascii(const std::string& path, AsciiKind kind,
                                                                        const std::array<double, 3>& origin,
                                                                        std::uint64_t range_bytes) {
  auto mapped = korvo::core::MappedFile::open(path);
  if (!mapped) return std::unexpected(fmt::format("{}: {}", label(kind), mapped.error().message()));
  const std::string_view file = mapped->bytes();
  const std::string not_points = fmt::format("{}: file does not look like ASCII point data", label(kind));

  AsciiPlan plan;
  plan.path = path;
  // Probe: the first data line decides the columns; a lone integer before it is a count line.
  const std::uint64_t window = std::min<std::uint64_t>(file.size(), kAsciiProbeBytes);
  std::optional<std::size_t> columns;
  bool data_seen = false;
  for_each_line(file, 0, window, [&](std::string_view line, std::uint64_t at) {
    if (data_seen) return;
    const std::string_view t = trim(line);
    if (skipped_line(t)) return;
    const auto toks = tokens_of(t);
    if (toks.size() == 1 && all_digits(toks[0]) && !plan.has_count_line) {
      plan.has_count_line = true;
      plan.count_line_at = at;
      return;
    }
    data_seen = true;
    const bool numeric = std::all_of(toks.begin(), toks.end(), [](std::string_view tok) {
      const auto v = parse_decimal(tok);
      return v && std::isfinite(*v);
    });
    if (numeric) columns = toks.size();
  });
  if (!columns) return std::unexpected(not_points);
  const auto layout = ascii_layout(*columns, kind);
  if (!layout) return std::unexpected(not_points);
  plan.layout = *layout;
  plan.color = layout->has_color();
  plan.intensity = layout->has_intensity();

  // Statistics pass over ranges on the data-parallel pool.
  plan.ranges = split_ranges(file, range_bytes);
  std::vector<Stats> stats(plan.ranges.size());
  parallel_indices(plan.ranges.size(), [&](std::size_t r) {
    Stats& s = stats[r];
    // Colours matter here only for whether one is above 1 (then they are 8-bit): once one is, the
    // range's other rows are read without their colours. Nothing else depends on them: a colour
    // that is not a number leaves the row a point, and the column count is checked all the same.
    AsciiLayout read = plan.layout;
    for_each_row(file, plan, plan.ranges[r].start, plan.ranges[r].end, [&](std::string_view line) {
      const auto row = parse_row(line, read);
      if (!row) return;
      ++s.rows;
      const double p[3] = {row->x - origin[0], row->y - origin[1], row->z - origin[2]};
      for (int a = 0; a < 3; ++a) {
        s.min[a] = std::min(s.min[a], p[a]);
        s.max[a] = std::max(s.max[a], p[a]);
      }
      s.top_intensity = std::max(s.top_intensity, row->intensity);
      s.top_color = std::max({s.top_color, row->red, row->green, row->blue});
      if (s.top_color > 1.0) read.red = read.green = read.blue = -1;
    });
  });
  Stats all;
  for (std::size_t r = 0; r < stats.size(); ++r) {
    plan.ranges[r].rows = stats[r].rows;
    all.rows += stats[r].rows;
    for (int a = 0; a < 3; ++a) {
      all.min[a] = std::min(all.min[a], stats[r].min[a]);
      all.max[a] = std::max(all.max[a], stats[r].max[a]);
    }
    all.top_intensity = std::max(all.top_intensity, stats[r].top_intensity);
    all.top_color = std::max(all.top_color, stats[r].top_color);
  }
  OpenSummary s;
  s.count = all.rows;
  s.has_color = plan.color;
  s.has_intensity = plan.intensity;
  if (all.rows > 0) {
    s.bbox_min = all.min;
    s.bbox_max = all.max;
    // Colours above 1 are 8-bit; intensities are scaled to 16 bits from the range they use.
    plan.color_scale = all.top_color > 1.0 ? 1.0 / 255.0 : 1.0;
    if (all.top_intensity <= 1.0) plan.intensity_scale = 65535.0;
    else if (all.top_intensity <= 255.0) plan.intensity_scale = 257.0;
    else plan.intensity_scale = 65535.0 / all.top_intensity;
  }
  return std::pair{std::move(plan), s};
}

std::expected<void, std::string> decode_ascii(const AsciiPlan& plan, const DecodeContext& ctx) {
  auto mapped = korvo::core::MappedFile::open(plan.path);
  if (!mapped) return std::unexpected(fmt::format("ASCII: {}", mapped.error().message()));
  const std::string_view file = mapped->bytes();
  const std::size_t n_ranges = plan.ranges.size();
  const std::uint64_t stride = ctx.stride;
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, ctx.points_per_chunk);
  // The opening pass counted every range's rows, so each range knows before it is parsed which of
  // the delivered points are its own: [kept_first[r], kept_first[r + 1]). Ranges therefore write
  // their points straight into the chunks that are delivered, side by side, and nothing is copied
  // or regrouped afterwards on one thread.
  std::vector<std::uint64_t> first_row(n_ranges + 1, 0);
  std::vector<std::uint64_t> kept_first(n_ranges + 1, 0);
  for (std::size_t r = 0; r < n_ranges; ++r) {
    first_row[r + 1] = first_row[r] + plan.ranges[r].rows;
    kept_first[r + 1] = strided_count(first_row[r + 1], stride);
  }
  const std::uint64_t total = kept_first[n_ranges];
  const auto [gx, gy, gz] = ctx.origin;
  constexpr double kInf = std::numeric_limits<double>::infinity();

  // Chunk c holds the points [c * per_chunk, min(total, (c + 1) * per_chunk)); `open` holds the
  // chunks from number `open_first` on that are not delivered yet.
  std::deque<ChunkFiller> open;
  std::uint64_t open_first = 0;
  struct Target {
    float* pos;
    float* col;
    std::uint16_t* inten;
    std::uint64_t capacity;
  };
  // What one range wrote into one chunk.
  struct Part {
    std::uint64_t count = 0;
    std::array<double, 3> lo{kInf, kInf, kInf};
    std::array<double, 3> hi{-kInf, -kInf, -kInf};
  };
  struct RangeWork {
    std::uint64_t chunk = 0;  // the chunk of the range's first point
    std::vector<Part> parts;  // one per chunk the range writes into, in order
    std::uint64_t rows = 0;   // rows accepted on this pass
  };
  // The full chunks of a group, two groups' worth: one being delivered while the next fills.
  std::array<std::vector<PackedChunk>, 2> ready;
  const auto send_all = [&](std::vector<PackedChunk>& done) -> bool {
    for (PackedChunk& c : done) {
      if (!ctx.emit(std::move(c))) return false;
    }
    done.clear();
    return true;
  };
  // Declared after everything the delivery uses: a delivery still running is waited for (the
  // thread joined) before those go.
  Deliverer<PackedChunk> delivering(send_all);
  std::vector<Target> targets;
  std::vector<RangeWork> work;
  // Enough ranges per group for the pool's threads to even out their work: a group ends when its
  // slowest range does.
  const std::size_t group = std::max<std::size_t>(1, kAsciiRangesPerThread * pool_width());
  std::size_t b = 0;
  for (std::size_t g = 0; g < n_ranges; g += group, b ^= 1) {
    if (ctx.cancelled()) return {};
    const std::size_t count = std::min(group, n_ranges - g);
    const std::uint64_t group_end = kept_first[g + count];
    // The chunks this group writes into, made here so that the pool only fills them.
    const std::uint64_t last_chunk = group_end == 0 ? 0 : (group_end - 1) / per_chunk + 1;
    while (open_first + open.size() < last_chunk) {
      const std::uint64_t c = open_first + open.size();
      open.emplace_back(static_cast<std::size_t>(std::min(per_chunk, total - c * per_chunk)), plan.color, plan.intensity, false);
    }
    targets.clear();
    for (ChunkFiller& f : open) {
      targets.push_back({f.positions() + 3 * f.size(), f.has_color() ? f.colors() + 3 * f.size() : nullptr,
                         f.has_intensity() ? f.intensities() + f.size() : nullptr, f.capacity() - f.size()});
    }
    // A chunk the group before left part-filled is written on from where it stopped.
    work.assign(count, RangeWork());
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t from = kept_first[g + i], to = kept_first[g + i + 1];
      if (from == to) continue;
      work[i].chunk = from / per_chunk;
      work[i].parts.resize(static_cast<std::size_t>((to - 1) / per_chunk - from / per_chunk + 1));
    }
    parallel_indices(count, [&](std::size_t i) {
      RangeWork& w = work[i];
      if (w.parts.empty()) return;  // no point of this range is kept
      const std::size_t r = g + i;
      const AsciiRange& range = plan.ranges[r];
      // The file may have shrunk since it was opened; the range is read only as far as it reaches.
      const std::uint64_t end = std::min<std::uint64_t>(range.end, file.size());
      const std::uint64_t start = std::min(range.start, end);
      // Where this range's first point goes: into a chunk after the points of earlier ranges.
      const std::uint64_t first_slot = kept_first[r];
      std::size_t t = static_cast<std::size_t>(w.chunk - open_first);
      const std::uint64_t chunk_begin = w.chunk * per_chunk;
      const std::uint64_t already = open[t].size();  // points of earlier groups in this chunk
      std::uint64_t at = first_slot - chunk_begin - already;
      std::uint64_t left = kept_first[r + 1] - first_slot;
      std::size_t part = 0;
      std::uint64_t skip = (stride - first_row[r] % stride) % stride;
      std::uint64_t rows = 0;
      for_each_row(file, plan, start, end, [&](std::string_view line) {
        const auto row = parse_row(line, plan.layout);
        if (!row) return;
        ++rows;
        if (skip != 0) {
          --skip;
          return;
        }
        skip = stride - 1;
        if (left == 0) return;  // more rows than when the file was opened
        --left;
        if (at == targets[t].capacity) {
          ++t, ++part, at = 0;
        }
        const Target& tg = targets[t];
        Part& p = w.parts[part];
        const float x = static_cast<float>(row->x - gx), y = static_cast<float>(row->y - gy), z = static_cast<float>(row->z - gz);
        float* pos = tg.pos + 3 * at;
        pos[0] = x, pos[1] = y, pos[2] = z;
        if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
          p.lo[0] = std::min(p.lo[0], double{x}), p.lo[1] = std::min(p.lo[1], double{y}), p.lo[2] = std::min(p.lo[2], double{z});
          p.hi[0] = std::max(p.hi[0], double{x}), p.hi[1] = std::max(p.hi[1], double{y}), p.hi[2] = std::max(p.hi[2], double{z});
        }
        if (tg.inten != nullptr) {
          const double v = std::round(static_cast<double>(static_cast<float>(row->intensity)) * plan.intensity_scale);
          tg.inten[at] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
        if (tg.col != nullptr) {
          float* c = tg.col + 3 * at;
          const double ch[3] = {row->red, row->green, row->blue};
          for (int k = 0; k < 3; ++k) {
            const double v = static_cast<double>(static_cast<float>(ch[k])) * plan.color_scale;
            c[k] = static_cast<float>(std::clamp(v, 0.0, 1.0));
          }
        }
        ++p.count;
        ++at;
      });
      w.rows = rows;
    });
    // Counted in range order, so that a chunk is complete once its last range is.
    for (std::size_t i = 0; i < count; ++i) {
      const RangeWork& w = work[i];
      if (w.parts.empty()) continue;
      if (w.rows != plan.ranges[g + i].rows) {
        return std::unexpected(fmt::format("ASCII: the file changed after it was opened ({} rows from byte {}, {} before)", w.rows,
                                           plan.ranges[g + i].start, plan.ranges[g + i].rows));
      }
      for (std::size_t k = 0; k < w.parts.size(); ++k) {
        const Part& p = w.parts[k];
        open[static_cast<std::size_t>(w.chunk - open_first + k)].added(static_cast<std::size_t>(p.count), p.lo, p.hi);
      }
    }
    if (!delivering.wait()) return {};
    std::vector<PackedChunk>& done = ready[b];
    while (!open.empty() && open.front().full()) {
      done.push_back(open.front().take());
      open.pop_front();
      ++open_first;
    }
    // The last group has nothing left to overlap with.
    const bool last = g + count == n_ranges;
    const bool small = plan.ranges[g + count - 1].end - plan.ranges[g].start < plan.overlap_bytes;
    if (!(last || small ? send_all(done) : delivering.post(done))) return {};
  }
  if (!delivering.wait()) return {};
  return {};
}

}  // namespace ostrel::scan_native
