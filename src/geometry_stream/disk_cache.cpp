/*
 * Finds the cache root and keeps its entries within an age and a size limit. An entry's recency
 * comes from its ".accessed" stamp, or from its manifest's modification time, and both pruning and
 * clearing decide by it. They list the root's direct children, pass over whatever is not named
 * like an entry or is in use, and delete whole directories. A directory that cannot be removed is
 * left behind and the work goes on. The start-up prune runs on its own thread, so the caller does
 * not wait for the disk.
 */
#include "geometry_stream/disk_cache.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "lib/env.hpp"
#include "lib/panic.hpp"
#include "lib/paths.hpp"

namespace ostrel::geometry_stream {

namespace fs = std::filesystem;

namespace {

// Guards g_root, which is stored at most once and handed out as a copy.
std::mutex g_root_mutex;
std::optional<fs::path> g_root;

Nanos now_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<Nanos>(ns);
}

// None when the file cannot be examined or is dated before 1970, which the unsigned Nanos could
// not hold.
std::optional<Nanos> mtime_nanos(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<Nanos>(st.st_mtim.tv_nsec);
}

// Only directories named like an entry (16 lower-case hex digits) and not links are cache entries:
// a mis-set test root must never lose someone's folders, and a link is never followed out of the
// root.
bool is_entry_dir(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  if (name.size() != 16) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  struct stat st {};
  return ::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The live list holds normalised paths, so the candidate is normalised too before comparing:
// "a/./b" then matches "a/b".
bool in_use(const std::vector<fs::path>& live, const fs::path& p) {
  const fs::path n = p.lexically_normal();
  return std::find(live.begin(), live.end(), n) != live.end();
}

// Recency and size are read once, while listing, so the age and size passes work on the same
// figures.
struct Candidate {
  fs::path path;
  Nanos recency;
  std::uint64_t size;
};

}  // namespace

std::optional<fs::path> disk_cache_root() {
  const bool test_switch = env_text("OSTREL_NATIVE_RENDERER") == std::optional<std::string>("1") ||
                           env_text("OSTREL_NATIVE_SUN_PANEL_TEST") == std::optional<std::string>("1");
  // The test directory variable counts only together with a switch set to "1"; with the switch on
  // but no directory given, the user data path is still used.
  if (test_switch) {
    if (auto dir = env_text("OSTREL_NATIVE_TEST_CACHE_DIR")) return fs::path(*dir);
  }
  auto data = paths::user_data_dir();
  if (!data) return std::nullopt;
  return *data / "RAVLIN" / "Ostrel" / "geometry";
}

void init_disk_cache_root() {
  auto root = disk_cache_root();
  std::lock_guard lock(g_root_mutex);
  // A failed lookup stores nothing, so a later call can still set the root.
  if (root && !g_root) g_root = std::move(root);
}

std::optional<fs::path> stored_disk_cache_root() {
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

std::error_code touch_accessed(const fs::path& dir) {
  Nanos now = now_nanos();
  unsigned char bytes[16];
  // Lowest byte first, whatever the machine's byte order: 258 is stored as 2, 1 and fourteen
  // zeros. recency() reads the same layout back.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  std::ofstream out(dir / ".accessed", std::ios::binary | std::ios::trunc);
  if (!out) return std::make_error_code(std::errc::io_error);
  out.write(reinterpret_cast<const char*>(bytes), 16);
  if (!out) return std::make_error_code(std::errc::io_error);
  return {};
}

Nanos recency(const fs::path& dir) {
  std::ifstream in(dir / ".accessed", std::ios::binary);
  if (in) {
    // One byte more than a stamp holds, so that a file that is too long shows up as 17 bytes read
    // and is rejected like a short one. The manifest's time is then used instead.
    unsigned char bytes[17];
    in.read(reinterpret_cast<char*>(bytes), 17);
    if (in.gcount() == 16) {
      Nanos v = 0;
      for (int i = 15; i >= 0; --i) v = (v << 8) | bytes[i];
      return v;
    }
  }
  return mtime_nanos(dir / "manifest.json").value_or(0);
}

std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Does not descend into subdirectories. An item whose status or size cannot be read adds
  // nothing, and a listing error ends the sum with what was counted so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code mec;
    auto status = it->symlink_status(mec);
    if (mec) continue;
    if (fs::is_regular_file(status)) {
      auto size = it->file_size(mec);
      if (!mec) total += size;
    } else {
      // Directories and links count with the size the file system reports for the node itself.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

std::chrono::seconds max_age() {
  constexpr std::chrono::seconds kDefault{30LL * 86400};
  auto v = env_text("OSTREL_CACHE_MAX_AGE_DAYS");
  if (!v) return kDefault;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  // Digits only after one optional plus: "+7" gives seven days, while "-1", "1.5" and an empty
  // text give the default.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  std::uint64_t days = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), days);
  // Digits too large for 64 bits also give the default, whereas a huge number that still fits is
  // clamped below.
  if (ec != std::errc() || ptr != s.data() + s.size()) return kDefault;
  // Saturate rather than wrap: an age beyond the clock's range removes nothing by age.
  constexpr std::uint64_t kMaxDays = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 86400;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(days, kMaxDays) * 86400));
}

void prune_disk_cache(const fs::path& root, std::uint64_t size_limit, std::chrono::seconds age_limit) {
  // Entries a run is writing or a stream serves are neither counted nor removed.
  const auto live = entry_dirs_in_use().value_or(std::vector<fs::path>{});
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_entry_dir(*it) || in_use(live, it->path())) continue;
    candidates.push_back({it->path(), recency(it->path()), dir_size(it->path())});
  }
  // Age pass.
  const Nanos now = now_nanos();
  // The product needs the 128 bits of Nanos: the largest limit max_age() returns is about 9.2e18
  // seconds, or 9.2e27 nanoseconds.
  const Nanos age = static_cast<Nanos>(age_limit.count()) * 1'000'000'000u;
  // Nanos is unsigned, so an age longer than the time since the epoch must not be subtracted; a
  // cutoff of 0 removes nothing.
  const Nanos cutoff = age > now ? 0 : now - age;
  std::erase_if(candidates, [&](const Candidate& c) {
    // Unknown recency is not proof of age, so such entries survive this pass. In the size pass
    // their 0 sorts them first.
    if (c.recency == 0 || c.recency >= cutoff) return false;
    std::error_code rec;
    fs::remove_all(c.path, rec);
    // An entry that could not be removed stays a candidate, so its size still counts towards the
    // total.
    return !rec;
  });
  // Size pass.
  std::uint64_t total = 0;
  for (const auto& c : candidates) total += c.size;
  if (total <= size_limit) return;
  const std::uint64_t excess = total - size_limit;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.recency < b.recency; });
  std::uint64_t freed = 0;
  // Oldest first until enough is freed. With an excess of 2 and sizes 1, 3, 2, the first two go (4
  // freed) and the third stays. A failed removal frees nothing, so the next entry is tried.
  for (const auto& c : candidates) {
    if (freed >= excess) break;
    std::error_code rec;
    fs::remove_all(c.path, rec);
    if (!rec) freed += c.size;
  }
}

void prune_disk_cache_at_startup() {
  auto root = disk_cache_root();
  if (!root) return;
  // The root is copied into the thread, which may outlive this call.
  std::thread([root = *root] {
    run_guarded("cache prune", [&] {
      std::error_code ec;
      if (fs::is_directory(root, ec)) prune_disk_cache(root, kCacheSizeLimit, max_age());
    });
  }).detach();
}

void clear_disk_cache(bool all) {
  auto root = disk_cache_root();
  if (!root) return;
  auto live = entry_dirs_in_use();
  if (!live) return;  // the stream registry could not be read: remove nothing
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_entry_dir(*it) || in_use(*live, it->path())) continue;
    // Without `all`, an entry with neither a valid stamp nor a dated manifest stays.
    if (all || recency(it->path()) != 0) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
  }
}

}  // namespace ostrel::geometry_stream
