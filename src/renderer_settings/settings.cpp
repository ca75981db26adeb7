/*
 * Reads, repairs and writes the viewer settings file and carries the mode switch and restart that
 * depend on it. Loading takes a size-limited text through the UTF-8 check, the JSON parser and the
 * field decoder, then normalizes the record, so callers get usable values even from a missing or
 * damaged file. Saving runs the same checks on the file already there, moves one that fails them
 * aside and writes the new text. A load, edit and save must happen under the one write lock, which
 * the callers of `save_settings` take. Switching to native mode writes the list of files to reopen
 * before the mode, and restarts last.
 */
#include "renderer_settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "eula/eula.hpp"
#include "lib/app_handle.hpp"
#include "lib/env.hpp"
#include "renderer_settings/startup_paths.hpp"
#include "save_file/save_file.hpp"
#include "scan_native/scan_path.hpp"
#include "updater/updater.hpp"

namespace ostrel::renderer_settings {

namespace fs = std::filesystem;

namespace {

// Covers a whole load, edit and save. It is not recursive, so a holder must not call
// `renderer_mode_set`, which takes it too.
std::mutex g_write_lock;

// Unicode White_Space, as the trim of the normalisers sees it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar at the start of `s` and its length in bytes (an invalid byte: U+FFFD, length 1).
std::pair<char32_t, std::size_t> first_scalar(std::string_view s) {
  // `s` must not be empty; `trim` tests that before each call.
  const auto b = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length: 0xC2 >> 5 is 6, so two bytes, and 0xE2 >> 4 is 14, so three. A
  // continuation byte in this place matches nothing and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text is treated like an invalid byte, so the loop below
  // never reads past the view.
  if (n == 0 || n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto k = static_cast<unsigned char>(s[i]);
    if ((k >> 6) != 2) return {0xFFFD, 1};
    // Each continuation byte adds six bits: C2 A0 starts as 0x02, and (0x02 << 6) | 0x20 is 0xA0,
    // the no-break space.
    c = (c << 6) | (k & 0x3F);
  }
  return {c, n};
}

// The start of the last scalar of `s`.
std::size_t last_scalar_start(std::string_view s) {
  // `s` must not be empty, or the index would wrap around.
  std::size_t i = s.size() - 1;
  // Steps back over at most three continuation bytes, since a UTF-8 scalar has at most four bytes
  // in all.
  for (std::size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) >> 6) == 2; ++back) --i;
  return i;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = first_scalar(s);
    if (!is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t at = last_scalar_start(s);
    auto [c, n] = first_scalar(s.substr(at));
    // The scalar found must reach exactly to the end. In "a" followed by a stray 0x80, the step
    // back lands on "a" with length 1, which leaves a byte over, so trimming stops there.
    if (at + n != s.size() || !is_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Trims, lowers and looks the text up: " MSAA8 " with "off" and "msaa8" accepted gives "msaa8".
// The fallback need not be listed, because a text naming it ends up there anyway.
std::string canonical(std::string_view text, std::initializer_list<std::string_view> accepted, std::string_view fallback) {
  std::string t(trim(text));
  for (auto& c : t) {
    // Only ASCII letters are lowered, so the result does not depend on the locale and multi-byte
    // text is not damaged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto a : accepted) {
    if (t == a) return t;
  }
  return std::string(fallback);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

float clamp_finite(float v, float lo, float hi, float otherwise) {
  // Must precede the clamp: NaN compares false with both limits and would come out of min and max
  // as NaN.
  if (!std::isfinite(v)) return otherwise;
  return std::min(std::max(v, lo), hi);
}

// --- reading records -------------------------------------------------------------------------

template <class T>
std::expected<void, std::string> read_into(const ArgValue& v, T& out) {
  // `out` is assigned only after a successful decode, so a failed field keeps its earlier value.
  auto decoded = detail::decode<T>(v);
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

// Reads a record of `N` fields, given as an object (unknown keys ignored, a repeated key refused,
// a missing key keeping its value in `out`) or as an array in field order (missing trailing values
// keep theirs, surplus values refused). `field(i, value)` decodes field i.
template <std::size_t N, class Field>
std::expected<void, std::string> read_record(const ArgValue& v, const std::array<std::string_view, N>& keys,
                                             std::string_view name, Field&& field) {
  const json& j = v.json_value();
  if (j.is_object()) {
    // Goes through the known keys in field order, not document order; with several bad fields, the
    // first in `keys` is the one reported.
    for (std::size_t i = 0; i < N; ++i) {
      if (!j.contains(keys[i])) continue;
      // The parsed tree has one value per key, so a repetition can only be learned from the notes
      // the parser kept.
      if (v.repeated(keys[i])) return std::unexpected("duplicate field `" + std::string(keys[i]) + "`");
      if (auto r = field(i, v.member(keys[i])); !r) return r;
    }
    return {};
  }
  if (j.is_array()) {
    // Fewer values than fields are accepted, and the fields left over keep what `out` held.
    if (j.size() > N) {
      return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto r = field(i, v.element(i)); !r) return r;
    }
    return {};
  }
  return std::unexpected("invalid type: " + detail::json_kind(j) + ", expected " + std::string(name));
}

// The positions are the case numbers in `sun_from_json`; a key moved here must move there too.
constexpr std::array<std::string_view, 5> kSunKeys = {"enabled", "hour", "intensity", "ambient", "softness"};
// The positions are the case numbers in `settings_from_json`, with "sun" at 13 and "detail" at 17,
// and they also fix the meaning of a record given as an array.
constexpr std::array<std::string_view, 18> kKeys = {
    "geometry_cache_gib", "graphics_preset", "color_presentation", "motion_fps", "unlit", "mode",
    "backend", "lighting", "exposure", "antialiasing", "edge_enhancement", "shadows",
    "ambient_occlusion", "sun", "shadow_resolution", "shadow_softness", "surface_zoom", "detail"};

// --- the file --------------------------------------------------------------------------------

enum class ReadState { Missing, Unusable, Text };

// `text` is filled only in the state `Text`.
struct FileText {
  ReadState state = ReadState::Missing;
  std::string text;
};

// At most kMaxSettingsBytes of a regular file. Opened without blocking, so that a FIFO standing
// in the file's place is refused instead of waiting for a writer.
FileText read_limited(const fs::path& path, std::size_t limit) {
  FileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is a file, so the settings file cannot exist either.
    // Other errors, such as a refused permission, mean something is there, and a save will then
    // try to move it aside.
    out.state = (errno == ENOENT || errno == ENOTDIR) ? ReadState::Missing : ReadState::Unusable;
    return out;
  }
  // Assumed from here on, so that each early return below reports the file as unusable.
  out.state = ReadState::Unusable;
  struct stat st {};
  // Tests the opened descriptor rather than the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // One byte more than allowed shows an oversized file without relying on its reported size: with
  // a limit of 100, reading 101 bytes means too long.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // A signal interrupted the read before any byte arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > limit) return out;
  text.resize(got);
  out.state = ReadState::Text;
  out.text = std::move(text);
  return out;
}

// An unset variable equals no value, so the answer is then false.
bool env_is(const char* name, std::string_view value) { return env_text(name) == std::optional<std::string>(value); }

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Creates the folder of `path` and its missing ancestors.
std::expected<void, std::string> create_parent(const fs::path& path) {
  const fs::path dir = path.parent_path();
  // A bare file name has no parent folder to create.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("could not create {}: {}", dir.string(), ec.message()));
  return {};
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  if (auto made = create_parent(path); !made) return made;
  auto saved = save_file::write_atomic(path, text);
  if (!saved) return std::unexpected(fmt::format("could not save {}: {}", path.string(), saved.error().os_text()));
  return {};
}

}  // namespace

// The values for keys that a settings document leaves out. They replace some of the defaults a
// fresh `StoredSettings` has: a document that does not name its preset is taken as "custom", for
// one.
StoredSettings StoredSettings::per_key_defaults() {
  StoredSettings s;
  s.graphics_preset = custom_preset();
  s.motion_fps = 0;
  s.ambient_occlusion = default_ambient_occlusion();
  s.sun = SunSettings::per_key_defaults();
  return s;
}

// The defaults for mode, backend, shadows, lighting, antialiasing, edges and ambient occlusion
// repeat the fallbacks of the normalizers below; a change to one needs the same change in the
// other.
std::string default_mode() { return "webview2"; }
std::string custom_preset() { return "custom"; }
std::string default_detail() { return "low"; }
std::string default_backend() { return "auto"; }
std::string default_shadows() { return "directional"; }
std::string default_lighting() { return "neutral"; }
std::string default_antialiasing() { return "msaa4"; }
std::string default_edge_enhancement() { return "crease"; }
std::string default_ambient_occlusion() { return "off"; }
std::string default_color_presentation() { return "original"; }

// Each list names the accepted values other than the fallback, so "webview2" and any unknown mode
// both end as "webview2".
std::string normalize_mode(std::string_view t) { return canonical(t, {"native"}, "webview2"); }
std::string normalize(std::string_view t) { return canonical(t, {"dx12", "vulkan", "metal"}, "auto"); }
std::string normalize_lighting(std::string_view t) { return canonical(t, {"soft", "crisp"}, "neutral"); }
std::string normalize_antialiasing(std::string_view t) { return canonical(t, {"off", "msaa8"}, "msaa4"); }
std::string normalize_edge_enhancement(std::string_view t) { return canonical(t, {"off"}, "crease"); }
std::string normalize_shadows(std::string_view t) { return canonical(t, {"off"}, "directional"); }
std::string normalize_ambient_occlusion(std::string_view t) { return canonical(t, {"ssao"}, "off"); }

// Expects a normalized name: "Crisp" with a capital would get the neutral pair. The two parts of
// each pair add up to 1.
SunLight sun_for_lighting(std::string_view lighting) {
  if (lighting == "crisp") return {0.78f, 0.22f};
  if (lighting == "soft") return {0.52f, 0.48f};
  return {0.66f, 0.34f};
}

// Brings each value into its range; the last argument replaces a NaN or infinity. An hour of 3
// becomes 6, a NaN hour becomes 13.
void clamp_sun(SunSettings& sun) {
  sun.hour = clamp_finite(sun.hour, 6.0f, 18.0f, 13.0f);
  sun.intensity = clamp_finite(sun.intensity, 0.0f, 1.5f, 0.66f);
  sun.ambient = clamp_finite(sun.ambient, 0.0f, 1.0f, 0.34f);
  sun.softness = clamp_finite(sun.softness, 0.0f, 1.0f, 0.0f);
}

// Repairs a record instead of refusing it, so a single odd value in the file does not cost the
// user the other settings.
void normalize_record(StoredSettings& s) {
  s.geometry_cache_gib = std::clamp<std::uint32_t>(s.geometry_cache_gib, 1, 512);
  // Preset, color presentation and detail are compared exactly, without trimming or lowering:
  // "Light" becomes "custom".
  if (!one_of(s.graphics_preset, {"light", "quality", "maximum", "saving", "custom"})) s.graphics_preset = custom_preset();
  if (!one_of(s.color_presentation, {"calm", "original"})) s.color_presentation = default_color_presentation();
  // A rate such as 45 becomes 60.
  if (s.motion_fps != 0 && s.motion_fps != 30 && s.motion_fps != 60) s.motion_fps = 60;
  s.mode = normalize_mode(s.mode);
  s.backend = normalize(s.backend);
  s.lighting = normalize_lighting(s.lighting);
  s.exposure = clamp_finite(s.exposure, 0.5f, 1.5f, 1.0f);
  s.antialiasing = normalize_antialiasing(s.antialiasing);
  s.edge_enhancement = normalize_edge_enhancement(s.edge_enhancement);
  s.shadows = normalize_shadows(s.shadows);
  s.ambient_occlusion = normalize_ambient_occlusion(s.ambient_occlusion);
  clamp_sun(s.sun);
  if (s.shadow_resolution != 1024 && s.shadow_resolution != 2048 && s.shadow_resolution != 4096) s.shadow_resolution = 2048;
  s.shadow_softness = clamp_finite(s.shadow_softness, 0.1f, 5.0f, 0.53f);
  if (!one_of(s.detail, {"lowest", "low", "medium", "high", "highest"})) s.detail = default_detail();
}

// Leaves `unlit`, the preset's name and the sun's switch and hour to the caller.
void apply_architectural_profile(StoredSettings& s) {
  s.lighting = "crisp";
  s.exposure = 1.1f;
  s.sun.intensity = 0.88f;
  s.sun.ambient = 0.12f;
  s.sun.softness = 0.05f;
  s.shadows = "directional";
  s.shadow_resolution = 4096;
  s.shadow_softness = 1.2f;
  s.ambient_occlusion = "ssao";
}

// Starts from the per-key defaults, so a partial sun is accepted. The values come back as written;
// bringing them into range is left to `clamp_sun`.
std::expected<SunSettings, std::string> sun_from_json(const ArgValue& v) {
  SunSettings sun = SunSettings::per_key_defaults();
  auto r = read_record(v, kSunKeys, "struct SunSettings", [&](std::size_t i, const ArgValue& f) {
    switch (i) {
      case 0: return read_into(f, sun.enabled);
      case 1: return read_into(f, sun.hour);
      case 2: return read_into(f, sun.intensity);
      case 3: return read_into(f, sun.ambient);
      default: return read_into(f, sun.softness);
    }
  });
  if (!r) return std::unexpected(r.error());
  return sun;
}

std::expected<StoredSettings, std::string> settings_from_json(const ArgValue& v) {
  StoredSettings s = StoredSettings::per_key_defaults();
  // The return type is spelled out because the sun's branch returns an `unexpected` and an empty
  // `{}`, from which it could not be deduced.
  auto r = read_record(v, kKeys, "struct StoredSettings", [&](std::size_t i, const ArgValue& f) -> std::expected<void, std::string> {
    switch (i) {
      case 0: return read_into(f, s.geometry_cache_gib);
      case 1: return read_into(f, s.graphics_preset);
      case 2: return read_into(f, s.color_presentation);
      case 3: return read_into(f, s.motion_fps);
      case 4: return read_into(f, s.unlit);
      case 5: return read_into(f, s.mode);
      case 6: return read_into(f, s.backend);
      case 7: return read_into(f, s.lighting);
      case 8: return read_into(f, s.exposure);
      case 9: return read_into(f, s.antialiasing);
      case 10: return read_into(f, s.edge_enhancement);
      case 11: return read_into(f, s.shadows);
      case 12: return read_into(f, s.ambient_occlusion);
      case 13: {
        auto sun = sun_from_json(f);
        // An error inside the sun refuses the whole record, not just the sun.
        if (!sun) return std::unexpected(sun.error());
        s.sun = *sun;
        return {};
      }
      case 14: return read_into(f, s.shadow_resolution);
      case 15: return read_into(f, s.shadow_softness);
      case 16: return read_into(f, s.surface_zoom);
      default: return read_into(f, s.detail);
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

std::string real_text(float v) {
  if (!std::isfinite(v)) return "null";
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  return t;
}

// Writes the text by hand in the order of `kKeys`, so that reals keep their short form instead of
// being widened to 64 bits.
std::string settings_text(const StoredSettings& s) {
  // The JSON writer adds the quotes and escapes, so any string gives a valid document.
  auto str = [](const std::string& t) { return dump_compact(json(t)); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const auto& sun = s.sun;
  // Doubled braces print as single ones. The arguments are matched by position, so a new field
  // needs its placeholder and its argument at the same place.
  return fmt::format(
      "{{\"geometry_cache_gib\":{},\"graphics_preset\":{},\"color_presentation\":{},\"motion_fps\":{},\"unlit\":{},"
      "\"mode\":{},\"backend\":{},\"lighting\":{},\"exposure\":{},\"antialiasing\":{},\"edge_enhancement\":{},"
      "\"shadows\":{},\"ambient_occlusion\":{},\"sun\":{{\"enabled\":{},\"hour\":{},\"intensity\":{},\"ambient\":{},"
      "\"softness\":{}}},\"shadow_resolution\":{},\"shadow_softness\":{},\"surface_zoom\":{},\"detail\":{}}}",
      s.geometry_cache_gib, str(s.graphics_preset), str(s.color_presentation), s.motion_fps, flag(s.unlit), str(s.mode),
      str(s.backend), str(s.lighting), real_text(s.exposure), str(s.antialiasing), str(s.edge_enhancement),
      str(s.shadows), str(s.ambient_occlusion), flag(sun.enabled), real_text(sun.hour), real_text(sun.intensity),
      real_text(sun.ambient), real_text(sun.softness), s.shadow_resolution, real_text(s.shadow_softness),
      flag(s.surface_zoom), str(s.detail));
}

std::optional<fs::path> settings_path() {
  if (auto test_file = env_text("OSTREL_NATIVE_TEST_SETTINGS_FILE")) {
    // The test file counts only together with one of these variables; set alone, it is ignored and
    // the usual path is used.
    if (env_is("OSTREL_NATIVE_RENDERER", "1") || env_is("OSTREL_NATIVE_SUN_PANEL_TEST", "1") ||
        env_text("OSTREL_NATIVE_RENDERER_CAPTURE")) {
      return fs::path(*test_file);
    }
  }
  auto dir = eula::config_dir();
  if (!dir) return std::nullopt;
  return *dir / kSettingsFileName;
}

// Has no failure result: what went wrong is told by `state`, and the settings are filled in either
// way.
Loaded load_settings() {
  Loaded out;
  if (auto path = settings_path()) {
    FileText file = read_limited(*path, kMaxSettingsBytes);
    // Text that was read still counts as unusable here; it becomes usable only once the record has
    // been decoded.
    out.state = file.state == ReadState::Missing ? FileState::Missing : FileState::Unusable;
    std::optional<NotedJson> parsed;
    if (file.state == ReadState::Text && valid_utf8(file.text)) parsed = parse_noting_repeats(file.text);
    if (parsed) {
      auto record = settings_from_json(ArgValue(parsed->value, &parsed->repeated));
      if (record) {
        out.settings = std::move(*record);
        out.state = FileState::Usable;
      }
      // A document that names no sun gets the sun of its lighting.
      if (!parsed->value.is_object() || !parsed->value.contains("sun")) {
        // Normalized here because the record itself is normalized only further down. An object
        // with lighting "crisp" and no sun gets 0.78 and 0.22.
        const SunLight light = sun_for_lighting(normalize_lighting(out.settings.lighting));
        out.settings.sun.intensity = light.intensity;
        out.settings.sun.ambient = light.ambient;
      }
    }
  }
  // Runs whatever happened above, so the defaults pass through the same ranges as the values read.
  normalize_record(out.settings);
  // Laid over the record after the repair, whatever the file says; nothing is written to the file
  // here.
  if (env_is("OSTREL_NATIVE_VISUAL_PROFILE", "architectural")) {
    apply_architectural_profile(out.settings);
    out.settings.sun.enabled = true;
    out.settings.sun.hour = 15.0f;
  }
  return out;
}

// Call with the write lock held, as `commit` and `renderer_mode_set` do. The old file is judged
// and, if need be, moved before the new one is written.
std::expected<Saved, std::string> save_settings(const StoredSettings& s) {
  auto path = settings_path();
  if (!path) return std::unexpected("no data directory");
  if (auto made = create_parent(*path); !made) return std::unexpected(made.error());
  Saved saved;
  // A file that is there but cannot be used (a hand edit with a mistake, a torn copy) is kept
  // beside the new one rather than overwritten.
  const FileText existing = read_limited(*path, kMaxSettingsBytes);
  bool unusable = existing.state == ReadState::Unusable;
  if (existing.state == ReadState::Text) {
    auto parsed = valid_utf8(existing.text) ? parse_noting_repeats(existing.text) : std::nullopt;
    // The same tests as in `load_settings`, so a file the loader could not use is not silently
    // replaced. Values merely out of range pass, since loading repairs them.
    unusable = !parsed || !settings_from_json(ArgValue(parsed->value, &parsed->repeated));
  }
  if (unusable) {
    fs::path aside = *path;
    // Appends to the full name, so the extension stays visible. The rename replaces a file kept
    // earlier under that name, so at most one is kept.
    aside += ".unusable";
    // If the old file cannot be moved, nothing is written and it stays in place.
    if (::rename(path->c_str(), aside.c_str()) != 0) {
      return std::unexpected(fmt::format("could not save {}: {}", path->string(), system_text(errno)));
    }
    saved.kept_as = aside;
  }
  if (auto written = write_whole(*path, settings_text(s)); !written) return std::unexpected(written.error());
  return saved;
}

std::string kept_notice(const fs::path& kept_as) {
  return fmt::format("The viewer settings file could not be read; it was kept as {} and the settings were saved anew.",
                     kept_as.filename().string());
}

// The caller must keep the result in a variable for the whole load, edit and save; a discarded one
// unlocks at once.
std::unique_lock<std::mutex> write_lock() { return std::unique_lock(g_write_lock); }

// Turns a number of MiB into bytes, or nothing when the text is not a finite number of at least
// zero.
std::optional<std::uint64_t> residency_from(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // `from_chars` takes no leading plus, so one is removed. A second sign is refused, or "+-0"
  // would pass as a number.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "64MB" stops at the "M" and is refused.
  if (end != s.data() + s.size()) return std::nullopt;
  // Out of range can mean too large or too small, and `from_chars` leaves `v` at 0 for both.
  // `strtod` tells them apart: "1e999" gives infinity, refused below, and "1e-999" gives 0.
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
  else if (ec != std::errc()) return std::nullopt;
  // `from_chars` also accepts the words "inf" and "nan", so they are sorted out here.
  if (std::isnan(v) || std::isinf(v) || v < 0.0) return std::nullopt;
  if (v == 0.0) return 0;
  const double bytes = std::trunc(v * 1048576.0);
  // The constant rounds to 2^64 as a double, and converting a value that large to 64 bits is
  // undefined, so it is capped first.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  // A positive amount gives at least 1024 bytes: 0.0001 MiB is 104 bytes and becomes 1024, while
  // 1.5 MiB is 1572864. An exact zero was returned above and stays zero.
  return std::max<std::uint64_t>(1024, static_cast<std::uint64_t>(bytes));
}

std::optional<std::uint64_t> residency_override() {
  // Read once, at the first call; a later change of the variable has no effect in this run.
  static const std::optional<std::uint64_t> value = residency_from(env_text("OSTREL_NATIVE_RENDERER_RESIDENCY"));
  return value;
}

std::expected<Saved, std::string> renderer_mode_set(std::string_view mode) {
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  s.mode = normalize_mode(mode);
  auto saved = save_settings(s);
  // Only after a successful save is the list of files to reopen dropped. Unknown mode names also
  // come here, as they normalize to "webview2".
  if (saved && s.mode == "webview2") {
    if (auto resume = resume_path()) {
      std::error_code ec;
      fs::remove(*resume, ec);
    }
  }
  return saved;
}

// Checks every path before writing anything, so one bad path leaves the stored files as they were.
std::expected<void, std::string> renderer_switch_to_native(AppHandle& app, const std::vector<std::string>& paths) {
  static constexpr std::string_view kReopenable[] = {".ifc", ".ifcx", ".ifczip", ".glb", ".gltf", ".ostrelfed.json"};
  for (const auto& path : paths) {
    // The lowered copy serves the ending test alone; the file test and the list use the path as
    // given.
    std::string lower = path;
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool kind = scan_native::is_scan_path(lower) ||
                      std::any_of(std::begin(kReopenable), std::end(kReopenable), [&](auto e) { return lower.ends_with(e); });
    std::error_code ec;
    // The form with an error code does not throw: a path that is missing or cannot be examined
    // counts as not regular.
    if (!kind || !fs::is_regular_file(path, ec)) {
      return std::unexpected("the native viewer can reopen local IFC/scan files or an Ostrel federation");
    }
  }
  std::optional<fs::path> resume;
  if (!paths.empty()) {
    resume = resume_path();
    if (!resume) return std::unexpected("no data directory");
    json list = json::array();
    for (const auto& p : paths) list.push_back(p);
    if (auto written = write_whole(*resume, dump_compact(list)); !written) return std::unexpected(written.error());
  }
  // Takes the write lock itself. With "native" it does not touch the list just written.
  auto saved = renderer_mode_set("native");
  if (!saved) {
    // Takes the list back when the mode could not be saved, so that it does not outlive the failed
    // switch.
    if (resume) {
      std::error_code ec;
      fs::remove(*resume, ec);
    }
    return std::unexpected(saved.error());
  }
  // Comes last, because the new start reads what was written above.
  app_restart(app);
  return {};
}

void app_restart(AppHandle& app) {
  std::error_code ec;
  // On Linux this link names the running program. If it cannot be read the path is empty, and it
  // is passed on like that.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // A restart by request is no update: the new start carries no update mark.
  updater::request_restart(app, std::move(self), /*after_update=*/false);
}

}  // namespace ostrel::renderer_settings
