// Unpacking the model of an IFCZIP archive into the extraction cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ifczip/ifczip.hpp"
#include "korvo/core/unicode.hpp"

namespace ostrel::ifczip {

namespace fs = std::filesystem;
namespace unicode = korvo::core::unicode;

namespace {

// Inflated data gathers up to this size before it is written: a 20 MiB model goes out in three
// write_all calls of 8, 8 and 4 MiB.
constexpr std::size_t kWriteBuffer = 8 * 1024 * 1024;
// How many model names an archive of several models names in its error.
constexpr std::size_t kNamedCandidates = 20;

std::string errno_text(int e) { return std::generic_category().message(e); }

// One lock per cache root: extractions into a root run one at a time, reuse check included, so two
// requests for one archive never write the same temporary file.
std::mutex& root_lock(const fs::path& root) {
  static std::mutex registry_mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  // Keying by the normalised text lets "cache/./x" and "cache/x" share one lock. Entries are never
  // erased and each mutex sits behind a pointer, so the returned reference stays valid after the
  // registry lock is released.
  auto& slot = (*locks)[root.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    // Discarding closes the archive, and the descriptor it took over, without writing anything
    // back.
    if (za != nullptr) zip_discard(za);
  }
};

struct ZipEntry {
  zip_file_t* zf = nullptr;
  // Entries must close before their archive does; extract_locked gets this order by declaring its
  // ZipEntry after the ZipArchive.
  ~ZipEntry() {
    if (zf != nullptr) zip_fclose(zf);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string lower_name(std::string_view name) { return unicode::to_lower(name); }

std::string_view last_component(std::string_view name) {
  // Both separators count, whichever system packed the archive: "models\a.ifc" gives "a.ifc", and
  // a name ending in a separator gives an empty view.
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // Archives made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 shifts down to
  // 0xA1FF, octal 120777, which is a link. For other systems these bits have no such meaning, so
  // the check above returns first.
  const mode_t mode = static_cast<mode_t>((attributes >> 16) & 0xFFFFU);
  return S_ISLNK(mode);
}

struct Candidate {
  zip_uint64_t index;
  std::string name;
};

// Writes all of `data` to the file.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A signal may interrupt the call before anything is written, which is simply retried. A short
    // write is not an error either: the pointer and the remaining size move on by n.
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies at most `limit` bytes of the entry into a new file at `tmp` (created exclusively, never
// through a link); the number copied, or the error text.
std::expected<std::uint64_t, std::string> copy_entry(zip_file_t* zf, const fs::path& tmp, std::uint64_t limit) {
  std::error_code ignored;
  fs::remove(tmp, ignored);  // a stale temporary file of an interrupted extraction (never followed)
  // O_EXCL makes the open fail if something still exists under the name, so the bytes never go
  // into a file or link that was already there.
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(errno_text(errno));
  std::vector<char> buffer(kWriteBuffer);
  std::size_t filled = 0;
  std::uint64_t copied = 0;
  while (copied < limit) {
    // Never zero here: a full buffer is flushed at once and the loop ends at the limit. A read of
    // zero bytes therefore means the end of the entry.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size() - filled, limit - copied);
    const zip_int64_t n = zip_fread(zf, buffer.data() + filled, want);
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(zf)));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    copied += static_cast<std::uint64_t>(n);
    if (filled == buffer.size()) {
      if (!write_all(out.fd, buffer.data(), filled)) return std::unexpected(errno_text(errno));
      filled = 0;
    }
  }
  if (filled > 0 && !write_all(out.fd, buffer.data(), filled)) return std::unexpected(errno_text(errno));
  const int fd = out.fd;
  // Cleared before the explicit close so that the destructor does not close the same number again,
  // which could by then belong to another file. The close is checked because some file systems
  // report a failed write only there.
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return copied;
}

std::expected<fs::path, std::string> extract_locked(const fs::path& root, const fs::path& archive) {
  // 1-2. The archive and its directory. Anything but a regular file is refused before it is opened
  // (opening a FIFO waits for a writer, a device can act on being opened), and again once open.
  auto not_regular = [](const struct stat& st) {
    return std::unexpected(std::string("ifczip: not a readable zip archive (") +
                           (S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file") + ")");
  };
  struct stat st {};
  // A failing stat is passed over here, as the open below then reports the reason.
  if (::stat(archive.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(st);
  // The path may change between the stat and this open, so O_NONBLOCK keeps a FIFO that appears in
  // between from hanging the call. The flag is cleared once the descriptor is known to be usable.
  Fd file{::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected("ifczip: " + errno_text(errno));
  if (::fstat(file.fd, &st) == 0 && !S_ISREG(st.st_mode)) return not_regular(st);
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  int code = 0;
  // On failure the descriptor still belongs to file, which closes it; only on success does
  // ownership pass to the archive.
  ZipArchive zip{zip_fdopen(file.fd, ZIP_RDONLY, &code)};
  if (zip.za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("ifczip: not a readable zip archive (" + text + ")");
  }
  file.fd = -1;  // the archive owns it now

  // 3-5. Exactly one model among the entries. An entry that cannot be opened (encrypted, an unknown
  // method, a damaged header) is no candidate. Only the first names go into the error text, so that
  // an archive of many models cannot make it grow without bound.
  std::vector<Candidate> candidates;
  // Counts past the stored names: 25 models give 20 names and "and 5 more".
  std::uint64_t candidate_count = 0;
  const zip_int64_t count = zip_get_num_entries(zip.za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t entry;
    zip_stat_init(&entry);
    if (zip_stat_index(zip.za, index, 0, &entry) != 0 || (entry.valid & ZIP_STAT_NAME) == 0) continue;
    const std::string name = unicode::to_utf8_lossy(entry.name);
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    if (is_symlink_entry(zip.za, index)) continue;
    const std::string lower = lower_name(name);
    // An ifcXML model is a candidate too, so that it gets its own error below when it is alone. An
    // archive with one .ifc and one .ifcxml thus counts two models and is refused.
    if (!lower.ends_with(".ifc") && !lower.ends_with(".ifcxml")) continue;
    // macOS archives carry "._name" companions with file metadata; counted, "._a.ifc" would make a
    // second model beside "a.ifc".
    if (last_component(name).starts_with("._")) continue;
    if ((entry.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && entry.encryption_method != ZIP_EM_NONE) continue;
    // Opened only as a test; the handle closes again at the end of this if statement.
    if (ZipEntry opened{zip_fopen_index(zip.za, index, 0)}; opened.zf == nullptr) continue;
    ++candidate_count;
    if (candidates.size() < kNamedCandidates) candidates.push_back({index, name});
  }
  if (candidate_count == 0) return std::unexpected("ifczip: the archive holds no IFC model (.ifc)");
  if (candidate_count > 1) {
    std::string names;
    for (const auto& c : candidates) {
      if (!names.empty()) names += ", ";
      names += c.name;
    }
    if (candidate_count > candidates.size()) names += fmt::format(" and {} more", candidate_count - candidates.size());
    return std::unexpected(fmt::format("ifczip: the archive holds {} IFC models ({}) \u2014 an .ifczip must hold exactly one",
                                       candidate_count, names));
  }
  const Candidate& model = candidates.front();
  if (lower_name(model.name).ends_with(".ifcxml")) {
    return std::unexpected("ifczip: the model inside is ifcXML (" + model.name + "), which this viewer does not read");
  }

  // 6-7. The entry and the sizes it declares.
  zip_stat_t entry;
  zip_stat_init(&entry);
  if (zip_stat_index(zip.za, model.index, 0, &entry) != 0) {
    return std::unexpected("ifczip: " + std::string(zip_strerror(zip.za)));
  }
  ZipEntry stream{zip_fopen_index(zip.za, model.index, 0)};
  if (stream.zf == nullptr) return std::unexpected("ifczip: " + std::string(zip_strerror(zip.za)));
  // An undeclared size counts as 0, so the length check after the copy refuses any such entry that
  // yields data. An undeclared compressed size is taken as equal to the declared one, which leaves
  // the ratio check nothing to refuse.
  const std::uint64_t declared = (entry.valid & ZIP_STAT_SIZE) != 0 ? entry.size : 0;
  const std::uint64_t compressed = (entry.valid & ZIP_STAT_COMP_SIZE) != 0 ? entry.comp_size : declared;
  // Free space is left out at this point: a reused extraction needs none, and statvfs needs a
  // directory that exists. The check runs again with the free bytes before copying.
  if (auto refused = refuse_declared(declared, compressed, std::nullopt)) return std::unexpected(*refused);

  // 8-10. The cache directory and a complete earlier extraction.
  auto key = cache_key(archive);
  if (!key) return std::unexpected(key.error());
  const fs::path dir = root / *key;
  const fs::path target = dir / safe_file_name(model.name);
  struct stat dir_st {};
  const bool dir_is_real = ::lstat(dir.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode);
  struct stat target_st {};
  // The right length is enough to call the file complete, because a model reaches this name only
  // by the rename after its length was checked. A changed archive size or modification time
  // changes the key and so leads to another directory.
  if (dir_is_real && ::lstat(target.c_str(), &target_st) == 0 && S_ISREG(target_st.st_mode) &&
      static_cast<std::uint64_t>(target_st.st_size) == declared) {
    touch(dir);
    return target;
  }

  // 11. A real directory (anything else under the key's name, a link included, is replaced).
  std::error_code ec;
  // Not recursive: a link or plain file under the name is removed itself and a link's target stays
  // untouched. Should the removal fail, the checks below catch it.
  if (!dir_is_real && ::lstat(dir.c_str(), &dir_st) == 0) fs::remove(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("ifczip: cannot create cache dir: " + ec.message());
  // create_directories also accepts a link to a directory, so the path is looked at once more
  // without following links.
  if (::lstat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) {
    return std::unexpected("ifczip: cannot create cache dir: " + errno_text(ENOTDIR));
  }
  struct statvfs fs_st {};
  if (::statvfs(dir.c_str(), &fs_st) == 0) {
    // Blocks available to ordinary users times the fragment size, widened first so that the
    // product is computed in 64 bits. If statvfs fails, the copy goes ahead without this check.
    const auto free_bytes = static_cast<std::uint64_t>(fs_st.f_bavail) * fs_st.f_frsize;
    if (auto refused = refuse_declared(declared, compressed, free_bytes)) return std::unexpected(*refused);
  }

  // 12-15. Copy through a temporary file, check the length, move it into place.
  fs::path tmp = target;
  tmp.replace_extension("part");
  // One byte beyond the declared size is enough to detect an entry that holds more. With 100
  // declared, a 5000-byte entry stops at 101 and is refused, and one of 60 bytes fails the same
  // comparison.
  const auto copied = copy_entry(stream.zf, tmp, declared + 1);
  if (!copied) {
    fs::remove(tmp, ec);
    return std::unexpected("ifczip: unpacking failed: " + copied.error());
  }
  if (*copied != declared) {
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("ifczip: the model inflated to {} bytes, not the declared {}", *copied, declared));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected("ifczip: " + errno_text(errno));

  // 16.
  prune(root, dir);
  return target;
}

// Matches what cache_key produces, 16 lowercase hex digits. prune deletes only directories named
// this way, so other content of the root stays.
bool is_hex_key(std::string_view name) {
  return name.size() == 16 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> refuse_declared(std::uint64_t declared, std::uint64_t compressed,
                                           std::optional<std::uint64_t> free_bytes) {
  if (declared > kMaxDeclaredBytes) {
    return fmt::format("ifczip: the model declares {} bytes uncompressed \u2014 refusing to unpack more than {}", declared,
                       kMaxDeclaredBytes);
  }
  // Dividing the declared size avoids the overflow that multiplying the compressed size could
  // bring. The division rounds down, so a size just above the exact ratio still passes. Entries up
  // to kRatioCheckFrom skip this check.
  if (declared > kRatioCheckFrom && declared / kMaxRatio > compressed) {
    return fmt::format(
        "ifczip: the model declares {} bytes uncompressed from {} compressed \u2014 refusing to expand more than {} times",
        declared, compressed, kMaxRatio);
  }
  if (free_bytes && declared > *free_bytes) {
    return fmt::format("ifczip: the model needs {} bytes but the cache has only {} bytes free", declared, *free_bytes);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> extract_to_cache(const fs::path& root, const fs::path& archive) {
  // Held through pruning as well, so one extraction cannot remove a directory that another in the
  // same root is still filling.
  std::lock_guard lock(root_lock(root));
  return extract_locked(root, archive);
}

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a byte such as 0xC3 would be sign-extended where char is signed and flip
    // the upper bits as well. The multiplication wraps modulo 2^64 by design of the hash. Changing
    // the constants or the order of the two steps changes the keys, and existing cache directories
    // would no longer be found.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::expected<std::string, std::string> cache_key(const fs::path& archive) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return std::unexpected("ifczip: " + errno_text(errno));
  std::error_code ec;
  fs::path canonical = fs::canonical(archive, ec);
  // If the path cannot be resolved, the spelling given is hashed instead. Otherwise, different
  // links to one archive share a key.
  if (ec) canonical = archive;
  std::int64_t mtime_ns = 0;
  // Times before 1970 all count as 0.
  if (st.st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  // A 1200-byte archive /m/a.ifczip modified 5 seconds after the epoch is hashed as
  // "/m/a.ifczip|1200|5000000000".
  const std::string text =
      fmt::format("{}|{}|{}", unicode::to_utf8_lossy(canonical.native()), static_cast<std::uint64_t>(st.st_size), mtime_ns);
  return fmt::format("{:016x}", fnv1a64(text));
}

// Turns an entry name into a single file name: the directories go, reserved and control characters
// become "_", and dots and spaces are trimmed at both ends. "x/a:b?.ifc" becomes "a_b_.ifc".
std::string safe_file_name(std::string_view entry_name) {
  const std::string name = unicode::to_utf8_lossy(last_component(entry_name));
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const auto c = unicode::decode_utf8(name, pos);
    const char32_t cp = c.code_point;
    const bool unsafe = cp == U'"' || cp == U'*' || cp == U':' || cp == U'<' || cp == U'>' || cp == U'?' ||
                        cp == U'|' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (unsafe) {
      out += '_';
    } else {
      out.append(name, pos, c.length);
    }
    pos += c.length;
  }
  // The trimming also rules out "." and ".." as results; a name made only of dots and spaces, or
  // an empty one, falls back to a fixed name. ".ifc" becomes "ifc".
  const std::size_t first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "model.ifc";
  const std::size_t last = out.find_last_not_of(". ");
  return out.substr(first, last - first + 1);
}

void touch(const fs::path& dir) {
  Fd marker{::open((dir / ".used").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  // Writing a byte renews the marker's modification time, which is the time prune sorts by. A
  // failure is ignored, since it only affects the order of removal.
  if (marker.fd >= 0) (void)write_all(marker.fd, "1", 1);
}

// Marks keep as just used, then removes the least recently used of the other cache directories.
// Errors end or skip the work silently, so a finished extraction still succeeds.
void prune(const fs::path& root, const fs::path& keep) {
  touch(keep);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  struct Dir {
    fs::path path;
    std::int64_t time_ns;
  };
  std::vector<Dir> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // keep is left out of the list, so it survives in addition to the kKeptDirectories others.
    if (!is_hex_key(path.filename().native()) || path == keep) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are never taken
    struct stat used {};
    // A directory without a marker is ranked by its own modification time.
    const struct stat& stamp = ::lstat((path / ".used").c_str(), &used) == 0 ? used : st;
    dirs.push_back({path, static_cast<std::int64_t>(stamp.st_mtim.tv_sec) * 1'000'000'000 + stamp.st_mtim.tv_nsec});
  }
  // Newest first, so the entries from kKeptDirectories onwards are the oldest; with fewer entries
  // the loop below does nothing.
  std::stable_sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return a.time_ns > b.time_ns; });
  for (std::size_t i = kKeptDirectories; i < dirs.size(); ++i) fs::remove_all(dirs[i].path, ec);
}

bool is_ifczip_path(const fs::path& path) {
  const std::string ext = path.extension().native();
  // ".ifczip" is seven bytes with its dot; the letters after it are compared without regard to
  // case.
  if (ext.size() != 7 || ext[0] != '.') return false;
  return unicode::equals_ascii_ignore_case(std::string_view(ext).substr(1), "ifczip");
}

}  // namespace ostrel::ifczip
