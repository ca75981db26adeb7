#pragma once
// The IFCZIP extraction cache. An .ifczip archive holds one IFC model; it is unpacked once into a
// cache directory named by a key of the archive's path, size and modification time, reused while
// its file is complete, and the cache keeps only the most recently used directories.
//
// Two roots with one layout: the `extract_ifczip` command's (local data/RAVLIN/Ostrel/ifczip) and
// the resolver's (the configuration directory's "ifczip", used by get_native_store and
// ifc_file_size). Extractions into one root run one at a time, the reuse check included.
//
// The archive is outside input: entries are never followed as links, the model's file name keeps
// one path component, and entries whose sizes do not add up are refused before anything is
// written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ifczip {

// An entry declaring more than this is never unpacked.
inline constexpr std::uint64_t kMaxDeclaredBytes = 68'719'476'736;
// Entries above this size may not claim more than kMaxRatio times their compressed size.
inline constexpr std::uint64_t kRatioCheckFrom = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxRatio = 100;
// Directories kept besides the one just used.
inline constexpr std::size_t kKeptDirectories = 6;

// Unpacks the archive's model into root/<key>/<name> (or finds it there) and returns that path.
// Errors are texts beginning "ifczip: ".
[[nodiscard]] std::expected<std::filesystem::path, std::string> extract_to_cache(const std::filesystem::path& root,
                                                                                  const std::filesystem::path& archive);

// Why an entry declaring `declared` bytes from `compressed` bytes is not unpacked (more than the
// 64 GiB limit; above 64 MiB and more than 100 times its compressed size; more than the cache's
// free space when that is known), or none.
[[nodiscard]] std::optional<std::string> refuse_declared(std::uint64_t declared, std::uint64_t compressed,
                                                         std::optional<std::uint64_t> free_bytes);

// The 16-hex-digit key of an archive version: FNV-1a 64 of "canonical path|size|mtime ns".
[[nodiscard]] std::expected<std::string, std::string> cache_key(const std::filesystem::path& archive);

// The FNV-1a 64-bit hash of the bytes.
[[nodiscard]] std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// The file name of an archive entry's name: its last component, with characters that are unsafe
// in file names replaced and surrounding dots and blanks stripped; "model.ifc" when nothing is left.
[[nodiscard]] std::string safe_file_name(std::string_view entry_name);

// Writes the ".used" marker of a cache directory; errors are ignored.
void touch(const std::filesystem::path& dir);

// Touches `keep`, then deletes all but the kKeptDirectories most recently used other key
// directories of the root. Never fails, never follows a link.
void prune(const std::filesystem::path& root, const std::filesystem::path& keep);

// Whether the path's extension is "ifczip" in any ASCII letter case.
[[nodiscard]] bool is_ifczip_path(const std::filesystem::path& path);

// ---- application library

// The extracted model's path for an IFCZIP path (into the configuration directory's cache), any
// other path unchanged. Error "ifczip: no application data directory" when the start-up resolved
// no configuration directory, or the extraction's error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& path);

// The `extract_ifczip` command's root: local data/RAVLIN/Ostrel/ifczip, or
// "ifczip: no local data dir: ..." when there is no local data directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> command_root();

}  // namespace ostrel::ifczip
