#include "scan_native/ascii_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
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

double finite_or_zero(std::string_view token) {
  const auto v = parse_decimal(token);
  return v && std::isfinite(*v) ? *v : 0.0;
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



// Regroups one group of ranges at a time on a thread of its own while the pool parses the next
// group. The thread starts when first needed and serves the whole decode: starting one per group
// cost more than regrouping a small group.
class Deliverer {
 public:
  using Work = std::function<bool(std::vector<Chunk>&)>;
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

  // Hands a group over (after `wait`); regroups it here when no thread can be started.
  bool post(std::vector<Chunk>& parts) {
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
      std::vector<Chunk>* parts = std::exchange(pending_, nullptr);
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
  std::vector<Chunk>* pending_ = nullptr;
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
  std::array<std::string_view, kMaxAsciiColumns> tok;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < line.size() && n < kMaxAsciiColumns) {
    while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t b = i;
    while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) tok[n++] = line.substr(b, i - b);
  }
  if (n < layout.columns) return std::nullopt;
  AsciiRow row;
  const auto x = parse_decimal(tok[static_cast<std::size_t>(layout.x)]);
  const auto y = parse_decimal(tok[static_cast<std::size_t>(layout.y)]);
  const auto z = parse_decimal(tok[static_cast<std::size_t>(layout.z)]);
  if (!x || !y || !z || !std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*z)) return std::nullopt;
  row.x = *x, row.y = *y, row.z = *z;
  if (layout.intensity >= 0) row.intensity = finite_or_zero(tok[static_cast<std::size_t>(layout.intensity)]);
  if (layout.has_color()) {
    row.red = finite_or_zero(tok[static_cast<std::size_t>(layout.red)]);
    row.green = finite_or_zero(tok[static_cast<std::size_t>(layout.green)]);
    row.blue = finite_or_zero(tok[static_cast<std::size_t>(layout.blue)]);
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
    for_each_row(file, plan, plan.ranges[r].start, plan.ranges[r].end, [&](std::string_view line) {
      const auto row = parse_row(line, plan.layout);
      if (!row) return;
      ++s.rows;
      const double p[3] = {row->x - origin[0], row->y - origin[1], row->z - origin[2]};
      for (int a = 0; a < 3; ++a) {
        s.min[a] = std::min(s.min[a], p[a]);
        s.max[a] = std::max(s.max[a], p[a]);
      }
      s.top_intensity = std::max(s.top_intensity, row->intensity);
      s.top_color = std::max({s.top_color, row->red, row->green, row->blue});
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
  std::vector<std::uint64_t> first_row(n_ranges, 0);
  for (std::size_t r = 1; r < n_ranges; ++r) first_row[r] = first_row[r - 1] + plan.ranges[r - 1].rows;
  const std::uint64_t stride = ctx.stride;
  const auto [gx, gy, gz] = ctx.origin;

  std::uint64_t left = 0;
  for (const AsciiRange& r : plan.ranges) left += r.rows;
  left = strided_count(left, stride);
  std::optional<ChunkFiller> out;
  const std::size_t group = pool_width();
  // Parsing a group of ranges on the pool overlaps the regrouping and delivery of the group before
  // it, which runs on a thread of its own: otherwise the pool would wait for that serial part.
  std::array<std::vector<Chunk>, 2> parts;
  // Regroups one group's range chunks, in order, into chunks of the asked size; false once the
  // session is gone.
  const auto regroup = [&](std::vector<Chunk>& group_parts) -> bool {
    for (Chunk& part : group_parts) {
      const std::size_t n = part.size();
      std::size_t moved = 0;
      while (moved < n) {
        if (!out) out.emplace(std::max<std::size_t>(1, ctx.reserve_for(left)), plan.color, plan.intensity, false);
        const std::size_t take = std::min(n - moved, out->capacity() - out->size());
        // Whole runs copied at once, straight into the reply's layout.
        const std::size_t at = out->size();
        const float* p = part.positions.data() + 3 * moved;
        std::memcpy(out->positions() + 3 * at, p, 12 * take);
        if (plan.intensity) std::memcpy(out->intensities() + at, part.intensity->data() + moved, 2 * take);
        if (plan.color) std::memcpy(out->colors() + 3 * at, part.colors->data() + 3 * moved, 12 * take);
        constexpr double kInf = std::numeric_limits<double>::infinity();
        std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
        for (std::size_t k = 0; k < take; ++k) {
          const double x = p[3 * k], y = p[3 * k + 1], z = p[3 * k + 2];
          if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) continue;
          lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y), lo[2] = std::min(lo[2], z);
          hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y), hi[2] = std::max(hi[2], z);
        }
        out->added(take, lo, hi);
        moved += take;
        left -= std::min<std::uint64_t>(left, take);
        if (out->full()) {
          const bool sent = ctx.emit(out->take());
          out.reset();
          if (!sent) return false;
        }
      }
    }
    group_parts.clear();
    return true;
  };
  // Declared after everything the regrouping uses: a delivery still running is waited for (the
  // thread joined) before those go.
  Deliverer delivering(regroup);
  std::size_t b = 0;
  for (std::size_t g = 0; g < n_ranges; g += group, b ^= 1) {
    if (ctx.cancelled()) return {};
    const std::size_t count = std::min(group, n_ranges - g);
    std::vector<Chunk>& mine = parts[b];
    mine.assign(count, Chunk());
    parallel_indices(count, [&](std::size_t i) {
      const AsciiRange& range = plan.ranges[g + i];
      // The file may have shrunk since it was opened; the range is read only as far as it reaches.
      const std::uint64_t end = std::min<std::uint64_t>(range.end, file.size());
      const std::uint64_t start = std::min(range.start, end);
      Chunk c = Chunk::with_capacity(static_cast<std::size_t>(std::min(strided_count(range.rows, stride), (end - start) / 6 + 1)),
                                     plan.color, plan.intensity, false);
      std::uint64_t number = first_row[g + i];
      for_each_row(file, plan, start, end, [&](std::string_view line) {
        const auto row = parse_row(line, plan.layout);
        if (!row) return;
        const std::uint64_t k = number++;
        if (k % stride != 0) return;
        c.positions.push_back(static_cast<float>(row->x - gx));
        c.positions.push_back(static_cast<float>(row->y - gy));
        c.positions.push_back(static_cast<float>(row->z - gz));
        if (plan.intensity) {
          const double v = std::round(static_cast<double>(static_cast<float>(row->intensity)) * plan.intensity_scale);
          c.intensity->push_back(static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0)));
        }
        if (plan.color) {
          for (double ch : {row->red, row->green, row->blue}) {
            const double v = static_cast<double>(static_cast<float>(ch)) * plan.color_scale;
            c.colors->push_back(static_cast<float>(std::clamp(v, 0.0, 1.0)));
          }
        }
      });
      mine[i] = std::move(c);
    });
    if (!delivering.wait()) return {};
    // The last group has nothing left to overlap with.
    const bool last = g + count == n_ranges;
    const bool small = plan.ranges[g + count - 1].end - plan.ranges[g].start < plan.overlap_bytes;
    if (!(last || small ? regroup(mine) : delivering.post(mine))) return {};
  }
  if (!delivering.wait()) return {};
  if (out && out->size() > 0) (void)ctx.emit(out->take());
  return {};
}

}  // namespace ostrel::scan_native
