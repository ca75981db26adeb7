#pragma once
// Housekeeping of the on-disk geometry cache: where its root lies, entry recency and size, the
// age-and-size prune (also started in the background at start-up) and clearing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace ostrel::geometry_stream {

using Nanos = unsigned __int128;

inline constexpr std::uint64_t kCacheSizeLimit = 4ull * 1024 * 1024 * 1024;

// The cache root, computed afresh: the test directory when a test switch asks for it, else
// <user data>/RAVLIN/Ostrel/geometry; nothing when there is no user data directory.
[[nodiscard]] std::optional<std::filesystem::path> disk_cache_root();

// Stores the root once (first value wins) for readers of DISK_CACHE_ROOT.
void init_disk_cache_root();
[[nodiscard]] std::optional<std::filesystem::path> stored_disk_cache_root();

// Writes the current time into the entry's ".accessed" stamp.
std::error_code touch_accessed(const std::filesystem::path& dir);

// The entry's last known use in nanoseconds since the epoch; 0 when unknown.
[[nodiscard]] Nanos recency(const std::filesystem::path& dir);

// Sum of the sizes of the entries directly inside `dir`, without following links.
[[nodiscard]] std::uint64_t dir_size(const std::filesystem::path& dir);

// The age limit: OSTREL_CACHE_MAX_AGE_DAYS days when it parses, else 30 days.
[[nodiscard]] std::chrono::seconds max_age();

// Removes entries older than `age_limit`, then the least recent until the rest fit `size_limit`.
void prune_disk_cache(const std::filesystem::path& root, std::uint64_t size_limit,
                      std::chrono::seconds age_limit);

// Starts one detached thread that prunes the root; does nothing without a root.
void prune_disk_cache_at_startup();

// Removes cache entries no live stream uses: every other entry with `all`, else those with a
// known recency.
void clear_disk_cache(bool all);

// The live entries: directories a run of this process is writing or a stream entry records
// (normalised paths). Prune and clear skip them, and touch only directories named by 16
// lower-case hex digits that are not links.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> entry_dirs_in_use();

}  // namespace ostrel::geometry_stream
