#include "geometry_stream/cache_entry.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "geometry_stream/detail.hpp"
#include "geometry_stream/disk_cache.hpp"
#include "korvo/core/siphash.hpp"

namespace ostrel::geometry_stream {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBlock = 65536;
// A manifest is a few kilobytes with its diagnostics; anything far beyond is not one of ours.
constexpr std::uintmax_t kManifestCap = 64u << 20;
// What a manifest of ours holds at most: nesting a few levels deep (the diagnostics' worst hosts'
// boxes are the deepest), and values that grow with the model, whose size the shard count tells:
// the diagnostics list at most some records per meshed product, and a shard holds a batch of
// products. A manifest beyond either is refused before it is built into values, which for crafted
// text (megabytes of "[" or of numbers) costs many times the text's size.
constexpr std::size_t kManifestDepth = 32;
constexpr std::uint64_t kManifestValues = 1u << 16;
constexpr std::uint64_t kManifestValuesPerShard = 4096;

// A pass over a manifest's text that builds nothing: its number of values and the last
// "shard_count" of its top level (when that is an unsigned integer). Stops at the first value
// nested deeper than kManifestDepth.
class ManifestShape final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && shard_count_key_) {
      shard_count = v;
      has_shard_count = true;
    }
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    shard_count_key_ = depth_ == 1 && k == "shard_count";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::uint64_t values = 0;
  std::uint64_t shard_count = 0;
  bool has_shard_count = false;

 private:
  bool value() {
    shard_count_key_ = false;
    ++values;
    return true;
  }
  bool open() { return ++depth_ <= kManifestDepth && value(); }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool shard_count_key_ = false;
};

ordered_json number_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

ordered_json point_json(const Point3& p) {
  ordered_json o = ordered_json::object();
  o["x"] = number_or_null(p.x);
  o["y"] = number_or_null(p.y);
  o["z"] = number_or_null(p.z);
  return o;
}

bool repeated(const RepeatedKeys* repeats, const json& object, std::string_view key) {
  return repeats != nullptr && repeats->repeated(object, key);
}

std::optional<double> number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<Point3> point_from_json(const json& v, const RepeatedKeys* repeats) {
  if (v.is_array()) {
    if (v.size() != 3) return std::nullopt;
    auto x = number(v[0]), y = number(v[1]), z = number(v[2]);
    if (!x || !y || !z) return std::nullopt;
    return Point3{*x, *y, *z};
  }
  if (!v.is_object()) return std::nullopt;
  Point3 p;
  double* slots[] = {&p.x, &p.y, &p.z};
  const char* names[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    auto it = v.find(names[i]);
    if (it == v.end() || repeated(repeats, v, names[i])) return std::nullopt;
    auto n = number(*it);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  return p;
}

// The eight fields in order; each reader answers false when the value does not fit.
bool read_field(int field, const json& v, const RepeatedKeys* repeats, ModelCoordinates& c) {
  switch (field) {
    case 0: {
      if (v.is_null()) return true;
      if (!v.is_array() || v.size() != 16) return false;
      std::array<double, 16> m{};
      for (std::size_t i = 0; i < 16; ++i) {
        auto n = number(v[i]);
        if (!n) return false;
        m[i] = *n;
      }
      c.world_to_baked_basis = m;
      return true;
    }
    case 1:
    case 2: {
      auto p = point_from_json(v, repeats);
      if (!p) return false;
      (field == 1 ? c.origin_shift : c.origin_shift_ifc) = *p;
      return true;
    }
    case 3:
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      c.mesh_coordinate_space = v.get<std::string>();
      return true;
    case 4: {
      if (v.is_null()) return true;
      if (!v.is_array()) return false;
      std::vector<double> t;
      t.reserve(v.size());
      for (const auto& e : v) {
        auto n = number(e);
        if (!n) return false;
        t.push_back(*n);
      }
      c.site_transform = std::move(t);
      return true;
    }
    case 5:
      if (v.is_null()) return true;
      if (!v.is_number()) return false;
      c.length_unit_scale = v.get<double>();
      return true;
    case 6:
      if (!v.is_boolean()) return false;
      c.has_rtc_offset = v.get<bool>();
      return true;
    case 7:
      if (!v.is_null()) c.georeferencing = v;
      return true;
    default:
      return false;
  }
}

constexpr const char* kCoordinateKeys[8] = {"worldToBakedBasis", "originShift",    "originShiftIfc", "meshCoordinateSpace",
                                            "siteTransform",     "lengthUnitScale", "hasRtcOffset",   "georeferencing"};

bool strict_u64(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

// The shard file is a regular file (links followed) whose length is what its header says.
bool shard_file_complete(const fs::path& file) {
  // Not blocking: a FIFO in an entry would otherwise hold the open until someone writes to it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    std::uint8_t header[kShardHeaderBytes];
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    const auto expected = got == static_cast<ssize_t>(sizeof header) ? shard_length_from_header(header) : std::nullopt;
    ok = expected && *expected == static_cast<std::uint64_t>(st.st_size);
  }
  ::close(fd);
  return ok;
}

// Reads a regular file whole with one allocation of its size: the shards of a large model add up to
// gigabytes, and a cache hit is worth having only when reading them costs little beside meshing.
// `Buffer` is a contiguous byte container; a file larger than `cap` is an error, and so is one cut
// short while it is read.
template <class Buffer>
std::expected<Buffer, std::error_code> read_whole(const fs::path& p, std::uintmax_t cap) {
  // Not blocking, as above; reads of a regular file are not affected by it.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  Buffer out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // cut short meanwhile
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::string> read_small_file(const fs::path& p) {
  auto text = read_whole<std::string>(p, kManifestCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

ordered_json to_json(const ModelCoordinates& c) {
  ordered_json o = ordered_json::object();
  if (c.world_to_baked_basis) {
    ordered_json m = ordered_json::array();
    for (double v : *c.world_to_baked_basis) m.push_back(number_or_null(v));
    o["worldToBakedBasis"] = std::move(m);
  }
  o["originShift"] = point_json(c.origin_shift);
  o["originShiftIfc"] = point_json(c.origin_shift_ifc);
  o["meshCoordinateSpace"] = c.mesh_coordinate_space ? ordered_json(*c.mesh_coordinate_space) : ordered_json(nullptr);
  if (c.site_transform) {
    ordered_json t = ordered_json::array();
    for (double v : *c.site_transform) t.push_back(number_or_null(v));
    o["siteTransform"] = std::move(t);
  } else {
    o["siteTransform"] = nullptr;
  }
  o["lengthUnitScale"] = c.length_unit_scale ? ordered_json(number_or_null(*c.length_unit_scale)) : ordered_json(nullptr);
  o["hasRtcOffset"] = c.has_rtc_offset;
  o["georeferencing"] = c.georeferencing ? ordered_json::parse(c.georeferencing->dump()) : ordered_json(nullptr);
  return o;
}

std::optional<ModelCoordinates> coordinates_from_json(const json& v, const RepeatedKeys* repeats) {
  ModelCoordinates c;
  if (v.is_array()) {
    if (v.size() != 8) return std::nullopt;
    for (int f = 0; f < 8; ++f) {
      if (!read_field(f, v[static_cast<std::size_t>(f)], repeats, c)) return std::nullopt;
    }
    return c;
  }
  if (!v.is_object()) return std::nullopt;
  for (int f = 0; f < 8; ++f) {
    const char* key = kCoordinateKeys[f];
    auto it = v.find(key);
    if (it == v.end()) {
      if (f == 1 || f == 2 || f == 6) return std::nullopt;  // required
      continue;
    }
    if (repeated(repeats, v, key)) return std::nullopt;
    if (!read_field(f, *it, repeats, c)) return std::nullopt;
  }
  return c;
}

std::optional<std::string> disk_cache_key(const fs::path& path, std::uint8_t detail) {
  return disk_cache_key(path, detail, build_identity());
}

std::optional<std::string> disk_cache_key(const fs::path& path, std::uint8_t detail, std::string_view identity) {
  // Only a regular file has a key: a FIFO would block the open below and a device read without end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const unsigned __int128 mtime =
      st.st_mtim.tv_sec < 0 ? 0
                            : static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                  static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  // Non-blocking, and checked again once open: the path may name another file by now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> head(kKeyBlock), tail;
  ssize_t h = ::read(fd, head.data(), head.size());
  ssize_t t = 0;
  if (h >= 0 && size > kKeyBlock) {
    tail.resize(kKeyBlock);
    if (::lseek(fd, -static_cast<off_t>(kKeyBlock), SEEK_END) < 0) {
      t = -1;
    } else {
      t = ::read(fd, tail.data(), tail.size());
    }
  }
  ::close(fd);
  if (h < 0 || t < 0) return std::nullopt;
  korvo::core::SipHash13 hasher(0, 0);
  hasher.write_u64(identity.size()).write(identity);
  hasher.write_u64(size);
  hasher.write_u128(mtime);
  hasher.write(detail_name(detail));
  const std::uint8_t ff = 0xFF;
  hasher.write(&ff, 1);
  hasher.write_u64(static_cast<std::uint64_t>(h)).write(head.data(), static_cast<std::size_t>(h));
  hasher.write_u64(static_cast<std::uint64_t>(t)).write(tail.data(), static_cast<std::size_t>(t));
  return fmt::format("{:016x}", hasher.finish());
}

std::optional<CachedManifest> parse_manifest(std::string_view text, const fs::path& dir) {
  // The text's shape first, then the shard files, and only then, within what that many shards
  // allow, its values.
  ManifestShape shape;
  bool shaped = false;
  try {
    shaped = json::sax_parse(text.begin(), text.end(), &shape, json::input_format_t::json, true);
  } catch (const json::exception&) {
    shaped = false;
  }
  if (!shaped || !shape.has_shard_count) return std::nullopt;
  const std::uint64_t shards = shape.shard_count;
  for (std::uint64_t i = 0; i < shards; ++i) {
    if (!shard_file_complete(dir / shard_file_name(i))) return std::nullopt;
  }
  // The shards exist, so the count is bounded by what the directory holds.
  if (shape.values > kManifestValues + kManifestValuesPerShard * shards) return std::nullopt;

  auto parsed = parse_noting_repeats(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const json& m = parsed->value;
  std::uint64_t version = 0, manifest_version = 0;
  if (!m.contains("version") || !strict_u64(m["version"], version) || version != 1) return std::nullopt;
  if (!m.contains("manifest_version") || !strict_u64(m["manifest_version"], manifest_version) ||
      manifest_version != 7) {
    return std::nullopt;
  }
  CachedManifest out;
  if (!m.contains("shard_count") || !strict_u64(m["shard_count"], out.shard_count) || out.shard_count != shards) {
    return std::nullopt;
  }
  if (!m.contains("total_meshes") || !strict_u64(m["total_meshes"], out.total_meshes)) return std::nullopt;
  if (!m.contains("total_vertices") || !strict_u64(m["total_vertices"], out.total_vertices)) return std::nullopt;
  if (!m.contains("total_triangles") || !strict_u64(m["total_triangles"], out.total_triangles)) return std::nullopt;
  if (auto it = m.find("coordinates"); it != m.end()) out.coordinates = coordinates_from_json(*it, &parsed->repeated);
  if (auto it = m.find("diagnostics"); it != m.end() && !it->is_null()) out.diagnostics = *it;
  return out;
}

std::optional<CachedManifest> read_manifest(const fs::path& dir) {
  auto text = read_small_file(dir / "manifest.json");
  if (!text) return std::nullopt;
  return parse_manifest(*text, dir);
}

std::expected<Bytes, std::error_code> read_shard_file(const fs::path& dir, std::uint64_t index) {
  return read_whole<Bytes>(dir / shard_file_name(index), std::numeric_limits<std::uintmax_t>::max());
}

std::expected<std::shared_ptr<const FileBytes>, std::error_code> open_shard_file(const fs::path& dir,
                                                                                 std::uint64_t index) {
  // Opened as read_whole opens: not blocking, and only a regular file.
  const int fd = ::open((dir / shard_file_name(index)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) ec = std::error_code(errno, std::generic_category());
  else if (!S_ISREG(st.st_mode)) ec = std::make_error_code(std::errc::invalid_argument);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  // The web process reads the file on its main thread: have the system start bringing in what is
  // not in memory yet now, while the reply travels, rather than when the page waits for it.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  return std::make_shared<const FileBytes>(fd, static_cast<std::uint64_t>(st.st_size));
}

json manifest_json(std::uint64_t meshes, std::uint64_t vertices, std::uint64_t triangles, std::uint64_t shards,
                   const ModelCoordinates& coordinates, const std::optional<json>& diagnostics) {
  json m = json::object();
  m["version"] = 1;
  m["manifest_version"] = 7;
  m["total_meshes"] = meshes;
  m["total_vertices"] = vertices;
  m["total_triangles"] = triangles;
  m["shard_count"] = shards;
  // json keeps object keys sorted, which is the order the manifest is written in.
  m["coordinates"] = json::parse(to_json(coordinates).dump());
  m["diagnostics"] = diagnostics ? *diagnostics : json(nullptr);
  return m;
}

bool remove_stale_manifest(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "manifest.json", ec);
  return !ec;
}

std::error_code write_manifest(const fs::path& dir, const json& manifest) {
  const fs::path tmp = dir / "manifest.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::make_error_code(std::errc::io_error);
    const std::string text = dump_compact(manifest);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return std::make_error_code(std::errc::io_error);
  }
  std::error_code ec;
  fs::rename(tmp, dir / "manifest.json", ec);
  return ec;
}

std::optional<std::pair<fs::path, std::uint64_t>> cached_shards(const fs::path& path) {
  const std::uint8_t detail = native_detail();
  auto root = disk_cache_root();
  if (!root) return std::nullopt;
  auto key = disk_cache_key(path, detail);
  if (!key) return std::nullopt;
  const fs::path dir = *root / *key;
  auto manifest = read_manifest(dir);
  if (!manifest) return std::nullopt;
  (void)touch_accessed(dir);
  return std::pair{dir, manifest->shard_count};
}

}  // namespace ostrel::geometry_stream
