#pragma once
// The persisted viewer settings: "native-renderer.json" in the configuration directory, read afresh
// at every use (so the file is the one source of truth and a hand edit counts at the next read),
// with per-key defaults, normalisers and environment overrides; written whole, through a temporary
// file, under one process-wide write lock. Also the renderer-mode switch with its resume list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/json_util.hpp"

namespace ostrel {
class AppHandle;
}

namespace ostrel::renderer_settings {

inline constexpr std::string_view kSettingsFileName = "native-renderer.json";
// The most of a settings file that is read; a longer file is unusable.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Members as declared are the order in which the file is written. The initialisers are the
// built-in record, used when there is no usable file.
struct SunSettings {
  bool enabled = false;
  float hour = 13.0f;
  float intensity = 0.66f;
  float ambient = 0.34f;
  float softness = 0.25f;

  // The values a key missing from a stored or sent sun takes.
  [[nodiscard]] static SunSettings per_key_defaults() { return {false, 13.0f, 0.66f, 0.34f, 0.0f}; }
  friend bool operator==(const SunSettings&, const SunSettings&) = default;
};

struct StoredSettings {
  std::uint32_t geometry_cache_gib = 16;
  std::string graphics_preset = "quality";
  std::string color_presentation = "original";
  std::uint32_t motion_fps = 60;
  bool unlit = false;
  std::string mode = "webview2";
  std::string backend = "auto";
  std::string lighting = "neutral";
  float exposure = 1.0f;
  std::string antialiasing = "msaa4";
  std::string edge_enhancement = "crease";
  std::string shadows = "directional";
  std::string ambient_occlusion = "ssao";
  SunSettings sun;
  std::uint32_t shadow_resolution = 2048;
  float shadow_softness = 0.53f;
  bool surface_zoom = true;
  std::string detail = "low";

  // The built-in record.
  [[nodiscard]] static StoredSettings defaults() { return {}; }
  // The values keys missing from an otherwise usable file take.
  [[nodiscard]] static StoredSettings per_key_defaults();
  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

// The per-key defaults of the text fields.
[[nodiscard]] std::string default_mode();
[[nodiscard]] std::string custom_preset();
[[nodiscard]] std::string default_detail();
[[nodiscard]] std::string default_backend();
[[nodiscard]] std::string default_shadows();
[[nodiscard]] std::string default_lighting();
[[nodiscard]] std::string default_antialiasing();
[[nodiscard]] std::string default_edge_enhancement();
[[nodiscard]] std::string default_ambient_occlusion();
[[nodiscard]] std::string default_color_presentation();

// Trim Unicode white space, lower-case ASCII, then the canonical value or the fallback.
[[nodiscard]] std::string normalize_mode(std::string_view text);
[[nodiscard]] std::string normalize(std::string_view backend);
[[nodiscard]] std::string normalize_lighting(std::string_view text);
[[nodiscard]] std::string normalize_antialiasing(std::string_view text);
[[nodiscard]] std::string normalize_edge_enhancement(std::string_view text);
[[nodiscard]] std::string normalize_shadows(std::string_view text);
[[nodiscard]] std::string normalize_ambient_occlusion(std::string_view text);

// The sun intensity and ambient that follow a (normalised) lighting.
struct SunLight {
  float intensity;
  float ambient;
};
[[nodiscard]] SunLight sun_for_lighting(std::string_view lighting);

// Clamps the four reals of a sun into their ranges (a value that is not finite takes its default).
void clamp_sun(SunSettings& sun);

// Every field into its accepted values.
void normalize_record(StoredSettings& s);

void apply_architectural_profile(StoredSettings& s);

// The record as a file or command argument gives it: an object (keys in any order, unknown keys
// ignored, a repeated key refused) or an array in key order; missing keys take their per-key
// defaults. Not normalised. The error is the JSON reader's text.
[[nodiscard]] std::expected<StoredSettings, std::string> settings_from_json(const ArgValue& v);
[[nodiscard]] std::expected<SunSettings, std::string> sun_from_json(const ArgValue& v);
// The settings file's text of a record: compact, keys in declared order, reals in the shortest
// form that reads back to the same 32-bit float.
[[nodiscard]] std::string settings_text(const StoredSettings& s);
// A 32-bit real as its shortest text ("13.0", "0.66").
[[nodiscard]] std::string real_text(float v);

// The settings file: the test file when `OSTREL_NATIVE_TEST_SETTINGS_FILE` is set and a test
// switch is on, else "native-renderer.json" in the configuration directory; none without one.
[[nodiscard]] std::optional<std::filesystem::path> settings_path();

// How the file stood at a load.
enum class FileState { Missing, Usable, Unusable };

struct Loaded {
  StoredSettings settings;
  FileState state = FileState::Missing;
};

// Loads the settings file: the text (at most 64 KiB of a regular file), the lighting-driven sun
// when the file names none, the normalisers, the visual profile override. Never fails.
[[nodiscard]] Loaded load_settings();
[[nodiscard]] inline StoredSettings stored_settings() { return load_settings().settings; }

struct Saved {
  // Where an unusable file was moved before the save replaced it.
  std::optional<std::filesystem::path> kept_as;
};

// Writes the record whole through a temporary file. A file that is there and unusable is first
// renamed "<file>.unusable", so that a hand edit with a mistake is not lost silently. Errors:
// "no data directory", "could not create DIR: TEXT", "could not save FILE: TEXT".
[[nodiscard]] std::expected<Saved, std::string> save_settings(const StoredSettings& s);

// The notice text of a save that kept an unusable file aside.
[[nodiscard]] std::string kept_notice(const std::filesystem::path& kept_as);

// Held from the load to the save of every change.
[[nodiscard]] std::unique_lock<std::mutex> write_lock();

// The residency override in bytes (OSTREL_NATIVE_RENDERER_RESIDENCY in MiB), read once.
[[nodiscard]] std::optional<std::uint64_t> residency_override();
// The same computation over a value (tests).
[[nodiscard]] std::optional<std::uint64_t> residency_from(std::optional<std::string> text);

// Sets and saves the mode; "webview2" also deletes the resume file.
[[nodiscard]] std::expected<Saved, std::string> renderer_mode_set(std::string_view mode);

// Records the paths for the next start, sets the mode "native" and restarts the program; returns
// only with an error.
[[nodiscard]] std::expected<void, std::string> renderer_switch_to_native(AppHandle& app,
                                                                         const std::vector<std::string>& paths);

// Ends the program and starts it again with the same arguments.
void app_restart(AppHandle& app);

}  // namespace ostrel::renderer_settings

namespace ostrel::detail {
template <>
struct ArgType<renderer_settings::SunSettings> {
  static std::expected<renderer_settings::SunSettings, std::string> from(const ArgValue& v) {
    return renderer_settings::sun_from_json(v);
  }
};
}  // namespace ostrel::detail
