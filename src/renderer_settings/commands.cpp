/*
 * Serves the pages' settings commands and builds the view of the settings that those pages show. A
 * command that edits the record decodes its arguments, takes the write lock, loads the stored
 * record, changes that copy and passes it to `commit`, which saves it and, for some commands,
 * republishes the view. The mode commands leave locking and saving to the settings module. The
 * view joins the stored record with the disk usage of the geometry cache, which is measured per
 * entry folder and remembered between calls behind a mutex of its own.
 */
#include "renderer_settings/commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "eula/eula.hpp"
#include "geometry_stream/disk_cache.hpp"
#include "lib/app_handle.hpp"
#include "lib/env.hpp"
#include "native_model/seeded_hash.hpp"
#include "native_panels/native_panels.hpp"
#include "panel_state/notices.hpp"
#include "panel_state/state_hub.hpp"
#include "renderer_settings/window_titles.hpp"

namespace ostrel::renderer_settings {

namespace fs = std::filesystem;

namespace {

// What a native renderer would describe when it runs. This program has none, so it stays empty.
struct ActiveRenderer {
  std::string backend, adapter;
  // Empty when the size is not known; the view then writes null.
  std::optional<double> memory_mib;
  std::string setting, antialiasing, edge_enhancement, shadows, ambient_occlusion;
};
// Guards `g_active`. The view copies the value under this lock and builds its JSON after releasing
// it.
std::mutex g_active_mutex;
// While this is empty the view reports "webview2" as the running mode and null for both `active`
// and `geometryBudgetMib`.
std::optional<ActiveRenderer> g_active;

// Numbers the requests to open the settings window, so that asking for the same section twice
// still gives a different shared value; the hub reports no change for an equal one.
std::atomic<std::uint64_t> g_open_requests{0};

// A 32-bit real as the number its shortest text names (0.66f as 0.66), or its 64-bit widening.
ordered_json real(float v, bool exact) {
  // JSON has no NaN or infinity, so such a value is written as null.
  if (!std::isfinite(v)) return nullptr;
  // Plain widening shows the binary error of the 32-bit value: 0.66f becomes 0.6600000262260437.
  if (!exact) return static_cast<double>(v);
  // The shortest text of 0.66f is "0.66"; reading it back as a 64-bit real gives the double
  // nearest 0.66, which prints as 0.66 again.
  return std::strtod(fmt::format("{}", v).c_str(), nullptr);
}

// Saves the whole record and turns the outcome into a reply. The caller holds the write lock since
// before it loaded `s`, because the save replaces every field, not just the edited one. Without
// `publishes` the shared copy under "renderer.settings" is left as it was.
Reply commit(AppHandle& app, const StoredSettings& s, bool publishes) {
  auto saved = save_settings(s);
  if (!saved) return Reply::fail(saved.error());
  // Set when an unusable settings file was moved aside by this save; the user is told under which
  // name it was kept.
  if (saved->kept_as) panel_state::post_notice_text(app, kept_notice(*saved->kept_as));
  if (publishes) publish_settings(app);
  return Reply::null();
}

// Called when a single field that the presets govern is changed, since the record then no longer
// stands for a named preset. Fields outside the presets, such as the backend or the cache budget,
// do not need it.
void make_custom(StoredSettings& s) { s.graphics_preset = custom_preset(); }

// Raises an existing separate window: on top, shown, restored, focused.
std::expected<void, std::string> raise(AppHandle& app, std::string_view label) {
  // Only this step can fail the call; the three window requests after it report nothing back here.
  if (auto above = app.set_keep_above(label, true); !above) return above;
  app.request_window(label, WindowRequest::Show);
  app.request_window(label, WindowRequest::Unminimize);
  app.request_window(label, WindowRequest::Focus);
  return {};
}

}  // namespace

namespace {

// What one cache entry adds, remembered with the entry folder's identity and times. A folder whose
// entries were added, removed or renamed has a new modification or change time; the cache writes
// every file under a temporary name and renames it, so an entry whose times are unchanged holds
// the same files of the same sizes. Times within the last two seconds are never trusted: the
// file system's clock is coarse, and a change in the same tick would leave them as they were.
struct EntryMemo {
  // Device and inode tell a folder that was deleted and made again under the same name from the
  // one that was measured.
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t bytes = 0;
  // Whether the folder holds its manifest; an incomplete entry is remembered but not counted.
  bool complete = false;
};

// Nanoseconds since the epoch as one number, so that times compare with a single test: 2 s and 5
// ns give 2000000005.
std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Held for a whole scan, so two callers at once measure one after the other and the second profits
// from the first one's memo.
std::mutex g_usage_mutex;
// Keyed by the entry folder's name alone, without its root; an entry of the same name under
// another root is told apart by its device and inode.
std::unordered_map<std::string, EntryMemo, model_data::TextHash, model_data::TextEq> g_usage_memo;

// Closes its descriptor at the end of the scope, on early returns too; -1 means there is nothing
// to close. It is built in place and not copied, since a copy would close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names in a directory (not "." and ".."), with their types as the listing gives them.
template <class F>
void each_name(int dir_fd, F&& f) {
  // The kernel's records are read in place as `dirent64`, whose 64-bit members need this
  // alignment.
  alignas(8) char buf[32768];
  for (;;) {
    // One call fills the buffer with as many whole records as fit. Zero is the end of the folder
    // and a negative number an error; in both cases the names already passed to `f` stand.
    const long n = ::syscall(SYS_getdents64, dir_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      // Steps on before the test below, because its `continue` would otherwise meet the same
      // record for ever.
      at += d->d_reclen;
      // The view points into `buf` and holds only until the next read of the folder, so `f` must
      // copy a name it wants to keep.
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      f(name, d->d_type);
    }
  }
}

// An entry folder measured afresh: the sizes of its direct entries (links not followed), and
// whether it holds a regular "manifest.json" (links followed).
EntryMemo measure(int root_fd, const char* name, const struct stat& st) {
  // The identity and times come from the `stat` made before the listing. If the folder changes
  // while it is being listed, its times no longer match the memo at the next call and it is
  // measured again.
  EntryMemo m{st.st_dev, st.st_ino, ns_of(st.st_mtim), ns_of(st.st_ctim), 0, false};
  Fd dir{::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A folder that cannot be opened has zero bytes and is not complete, so it adds nothing to the
  // usage.
  if (dir.fd < 0) return m;
  each_name(dir.fd, [&](std::string_view entry, unsigned char /*type*/) {
    const std::string e(entry);
    struct stat es {};
    // A file that vanished between the listing and this call simply adds no bytes.
    if (::fstatat(dir.fd, e.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0) m.bytes += static_cast<std::uint64_t>(es.st_size);
    if (entry == "manifest.json") {
      struct stat ms {};
      // Flag 0 follows a link, unlike the size test above, so a link to a regular file also makes
      // the entry complete.
      m.complete = ::fstatat(dir.fd, e.c_str(), &ms, 0) == 0 && S_ISREG(ms.st_mode);
    }
  });
  return m;
}

}  // namespace

// Stats each entry folder once and lists its files only when the memo has no matching record, so
// that building the view stays cheap for a large cache. No root, or one that cannot be opened,
// gives zero bytes and zero entries.
CacheUsage geometry_cache_usage(const std::optional<fs::path>& root) {
  CacheUsage usage;
  if (!root) return usage;
  Fd root_fd{::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root_fd.fd < 0) return usage;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A folder touched one second ago lies after this mark: it is measured now and again at the next
  // call, because its times cannot yet prove that nothing changed.
  const std::int64_t settled_before = ns_of(now) - 2'000'000'000;
  std::lock_guard lock(g_usage_mutex);
  // Only the entries seen now are remembered, so the memo never outgrows the folder.
  decltype(g_usage_memo) seen;
  each_name(root_fd.fd, [&](std::string_view entry, unsigned char /*type*/) {
    const std::string name(entry);
    struct stat st {};
    // Links are followed, so a link to a folder counts as an entry, with the identity and times of
    // its target. Plain files in the root are skipped.
    if (::fstatat(root_fd.fd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
    EntryMemo m;
    auto it = g_usage_memo.find(name);
    const bool settled = ns_of(st.st_mtim) < settled_before && ns_of(st.st_ctim) < settled_before;
    // Every part must match; a single different time or inode means that the remembered sum may
    // describe other files.
    if (settled && it != g_usage_memo.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.mtime_ns == ns_of(st.st_mtim) && it->second.ctime_ns == ns_of(st.st_ctim)) {
      m = it->second;
    } else {
      m = measure(root_fd.fd, name.c_str(), st);
    }
    if (m.complete) {
      // Adds without wrapping: when the sum would pass the 64-bit maximum the total stays at that
      // maximum instead of starting again near zero.
      usage.bytes = m.bytes > std::numeric_limits<std::uint64_t>::max() - usage.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                      : usage.bytes + m.bytes;
      usage.entries += 1;
    }
    // Incomplete folders are kept as well, which spares listing them again until their times
    // change.
    if (settled) seen.emplace(name, m);
  });
  g_usage_memo = std::move(seen);
  return usage;
}

// Builds the view in a fixed member order, which `ordered_json` keeps. Each call walks the cache
// root for its usage, so it touches the disk; no lock is held while the JSON is put together.
ordered_json settings_view(const StoredSettings& s, bool exact) {
  std::optional<ActiveRenderer> active;
  {
    std::lock_guard lock(g_active_mutex);
    active = g_active;
  }
  ordered_json v = ordered_json::object();
  if (active) {
    const auto over = residency_override();
    // The override is in bytes, and shifting by 20 turns it into MiB: 1073741824 becomes 1024.
    // Without an override the budget shown is 512.
    v["geometryBudgetMib"] = over ? static_cast<std::uint32_t>(*over >> 20) : 512u;
  } else {
    v["geometryBudgetMib"] = nullptr;
  }
  v["geometryCacheGib"] = s.geometry_cache_gib;
  const CacheUsage usage = geometry_cache_usage(geometry_stream::stored_disk_cache_root());
  ordered_json u = ordered_json::object();
  // These counters are constants in this view; the measured usage fills only `usedBytes`,
  // `webviewBytes` and `webviewEntries`.
  for (const char* key : {"hits", "misses", "sealed"}) u[key] = 0;
  u["usedBytes"] = usage.bytes;
  u["workingSetBytes"] = 0;
  u["workingSetExceedsBudget"] = false;
  for (const char* key : {"ifcBytes", "ifcEntries", "scanBytes", "scanEntries"}) u[key] = 0;
  u["webviewBytes"] = usage.bytes;
  u["webviewEntries"] = usage.entries;
  for (const char* key : {"scanHits", "scanMisses", "scanSealed"}) u[key] = 0;
  v["geometryCacheUsage"] = std::move(u);
  v["graphicsPreset"] = s.graphics_preset;
  v["colorPresentation"] = s.color_presentation;
  v["motionFps"] = s.motion_fps;
  v["unlit"] = s.unlit;
  v["mode"] = s.mode;
  v["backend"] = s.backend;
  v["lighting"] = s.lighting;
  v["exposure"] = real(s.exposure, exact);
  v["antialiasing"] = s.antialiasing;
  v["edgeEnhancement"] = s.edge_enhancement;
  v["shadows"] = s.shadows;
  v["ambientOcclusion"] = s.ambient_occlusion;
  ordered_json sun = ordered_json::object();
  sun["enabled"] = s.sun.enabled;
  sun["hour"] = real(s.sun.hour, exact);
  sun["intensity"] = real(s.sun.intensity, exact);
  sun["ambient"] = real(s.sun.ambient, exact);
  sun["softness"] = real(s.sun.softness, exact);
  v["sun"] = std::move(sun);
  v["shadowResolution"] = s.shadow_resolution;
  v["shadowSoftness"] = real(s.shadow_softness, exact);
  v["surfaceZoom"] = s.surface_zoom;
  // Tells what is running, while `mode` above is the stored choice; the two can differ.
  v["runningMode"] = active ? "native" : "webview2";
  if (active) {
    ordered_json a = ordered_json::object();
    a["backend"] = active->backend;
    a["adapter"] = active->adapter;
    a["memoryMib"] = active->memory_mib ? ordered_json(*active->memory_mib) : ordered_json(nullptr);
    a["setting"] = active->setting;
    a["antialiasing"] = active->antialiasing;
    a["edgeEnhancement"] = active->edge_enhancement;
    a["shadows"] = active->shadows;
    a["ambientOcclusion"] = active->ambient_occlusion;
    v["active"] = std::move(a);
  } else {
    v["active"] = nullptr;
  }
  // True when the variable has a text; which backend it names plays no part.
  v["pinnedByEnvironment"] = env_text("OSTREL_NATIVE_BACKEND").has_value();
  return v;
}

ordered_json renderer_settings_get() { return settings_view(stored_settings(), true); }

// Reads the stored settings again rather than taking a record, so after a save it must be called
// once the file is written, as `commit` does.
void publish_settings(AppHandle& app) {
  const ordered_json view = settings_view(stored_settings(), false);
  // The hub holds plain `json`, so the ordered view is passed through its text. `set_shared` takes
  // the hub's lock itself and must not be called with that lock held.
  panel_state::set_shared(app, std::string(kSettingsKey), json::parse(dump_compact(view)), "hub");
}

// Overwrites the fields a preset governs and leaves the mode, backend, color presentation, cache
// budget, surface zoom, detail, and the sun's switch and hour alone. For an unknown name the
// record is untouched.
bool apply_preset(StoredSettings& s, std::string_view preset) {
  // Holds the columns in which the presets differ; values common to all four are written in the
  // loop below.
  struct Row {
    std::string_view name, antialiasing;
    std::uint32_t fps;
    std::string_view shadows, ao;
    std::uint32_t resolution;
    float sun_softness;
    std::string_view edges;
    bool unlit;
  };
  static constexpr Row kRows[] = {
      {"light", "msaa4", 60, "off", "off", 2048, 0.0f, "crease", false},
      {"quality", "msaa4", 60, "directional", "ssao", 2048, 0.25f, "crease", false},
      {"maximum", "msaa8", 0, "directional", "ssao", 4096, 0.25f, "crease", false},
      {"saving", "off", 30, "off", "off", 2048, 0.0f, "off", true},
  };
  for (const auto& r : kRows) {
    // The match is exact, without trimming or case folding. "custom" has no row and is refused
    // like any unknown name.
    if (r.name != preset) continue;
    s.graphics_preset = std::string(r.name);
    s.antialiasing = std::string(r.antialiasing);
    s.motion_fps = r.fps;
    s.shadows = std::string(r.shadows);
    s.ambient_occlusion = std::string(r.ao);
    s.shadow_resolution = r.resolution;
    s.shadow_softness = 0.53f;
    s.lighting = "neutral";
    s.exposure = 1.0f;
    // Together with 0.34 this is the pair `sun_for_lighting` gives for "neutral", the lighting set
    // above.
    s.sun.intensity = 0.66f;
    s.sun.ambient = 0.34f;
    s.sun.softness = r.sun_softness;
    s.edge_enhancement = std::string(r.edges);
    s.unlit = r.unlit;
    return true;
  }
  return false;
}

Reply cmd_renderer_settings_get(Call& /*call*/) { return Reply::value(renderer_settings_get()); }

Reply cmd_native_detail_get(Call& /*call*/) { return Reply::value(json(stored_settings().detail)); }

Reply cmd_renderer_settings_set(Call& call) {
  OSTREL_ARG(backend, call.args.required<std::string>("backend"));
  // The lock comes before the load. If two commands loaded the same record first and saved in
  // turn, the second save would undo the first one's change.
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // A name that is not known becomes "auto" instead of failing the command: " Vulkan " is stored
  // as "vulkan", "other" as "auto".
  s.backend = normalize(backend);
  if (auto dir = eula::config_dir()) {
    std::error_code ec;
    // The error code is taken and ignored, so a file that does not exist does not stop the backend
    // from being saved.
    fs::remove(*dir / "native-backend-blocked.json", ec);
  }
  return commit(call.app, s, false);
}

Reply cmd_renderer_ao_settings_set(Call& call) {
  OSTREL_ARG(value, call.args.required<std::string>("ambientOcclusion"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  make_custom(s);
  s.ambient_occlusion = normalize_ambient_occlusion(value);
  return commit(call.app, s, false);
}

Reply cmd_renderer_edge_settings_set(Call& call) {
  OSTREL_ARG(value, call.args.required<std::string>("edgeEnhancement"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  make_custom(s);
  s.edge_enhancement = normalize_edge_enhancement(value);
  return commit(call.app, s, false);
}

Reply cmd_renderer_quality_settings_set(Call& call) {
  OSTREL_ARG(value, call.args.required<std::string>("antialiasing"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  make_custom(s);
  s.antialiasing = normalize_antialiasing(value);
  return commit(call.app, s, false);
}

Reply cmd_renderer_navigation_settings_set(Call& call) {
  OSTREL_ARG(value, call.args.required<bool>("surfaceZoom"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // No preset sets this field, so the preset's name is kept.
  s.surface_zoom = value;
  return commit(call.app, s, false);
}

Reply cmd_renderer_visual_settings_set(Call& call) {
  OSTREL_ARG(lighting, call.args.required<std::string>("lighting"));
  OSTREL_ARG(exposure, call.args.required<float>("exposure"));
  OSTREL_ARG(unlit, call.args.optional<bool>("unlit"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // Remembered to tell a real change of lighting from a call that only moves the exposure.
  const std::string before = s.lighting;
  make_custom(s);
  // Leaving the argument out means false, so such a call turns `unlit` off rather than keeping it.
  s.unlit = unlit.value_or(false);
  s.lighting = normalize_lighting(lighting);
  // The finite test comes first because NaN would pass through min and max unchanged. An exposure
  // of 2.0 is stored as 1.5.
  s.exposure = std::isfinite(exposure) ? std::min(std::max(exposure, 0.5f), 1.5f) : 1.0f;
  // A new lighting brings its own sun: going from "neutral" to "crisp" sets 0.78 and 0.22 and
  // clears the softness. With the lighting unchanged, a sun tuned by hand survives.
  if (s.lighting != before) {
    const SunLight light = sun_for_lighting(s.lighting);
    s.sun.intensity = light.intensity;
    s.sun.ambient = light.ambient;
    s.sun.softness = 0.0f;
  }
  return commit(call.app, s, false);
}

Reply cmd_renderer_frame_limit_set(Call& call) {
  OSTREL_ARG(fps, call.args.required<std::uint32_t>("fps"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // Refuses other rates, whereas `normalize_record` turns them into 60 when it reads a file.
  // Nothing has been saved at this point.
  if (fps != 0 && fps != 30 && fps != 60) return Reply::fail("unsupported frame limit");
  make_custom(s);
  s.motion_fps = fps;
  return commit(call.app, s, true);
}

Reply cmd_renderer_sun_controls_set(Call& call) {
  OSTREL_ARG(enabled, call.args.optional<bool>("enabled"));
  OSTREL_ARG(hour, call.args.optional<float>("hour"));
  OSTREL_ARG(intensity, call.args.optional<float>("intensity"));
  OSTREL_ARG(ambient, call.args.optional<float>("ambient"));
  OSTREL_ARG(softness, call.args.optional<float>("softness"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // The presence of one of these counts, even with the value already stored. The switch and the
  // hour belong to no preset, so changing only them keeps the preset's name.
  if (intensity || ambient || softness) {
    make_custom(s);
    s.unlit = false;
  }
  if (enabled) s.sun.enabled = *enabled;
  if (hour) s.sun.hour = *hour;
  if (intensity) s.sun.intensity = *intensity;
  if (ambient) s.sun.ambient = *ambient;
  if (softness) s.sun.softness = *softness;
  // Applied to the whole sun after the edits: an hour of 20 becomes 18, and a NaN intensity
  // becomes 0.66.
  clamp_sun(s.sun);
  return commit(call.app, s, true);
}

Reply cmd_renderer_sun_settings_set(Call& call) {
  OSTREL_ARG(sun, call.args.required<SunSettings>("sun"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // A NaN differs from everything, itself included.
  if (!(sun.intensity == s.sun.intensity) || !(sun.ambient == s.sun.ambient) || !(sun.softness == s.sun.softness)) {
    // Reached only when one of the three preset-governed values differs, so a page may send the
    // whole sun back with a new hour and keep the preset.
    make_custom(s);
    s.unlit = false;
  }
  // Clamping follows the comparison, so an intensity of 2.0 counts as a change even when the
  // stored value is already the limit of 1.5.
  clamp_sun(sun);
  s.sun = sun;
  return commit(call.app, s, true);
}

Reply cmd_renderer_shadow_settings_set(Call& call) {
  OSTREL_ARG(shadows, call.args.required<std::string>("shadows"));
  OSTREL_ARG(resolution, call.args.optional<std::uint32_t>("resolution"));
  OSTREL_ARG(softness, call.args.optional<float>("softness"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  make_custom(s);
  s.shadows = normalize_shadows(shadows);
  // A size outside the three accepted ones, such as 3000, becomes 2048; an omitted one keeps what
  // is stored.
  if (resolution) s.shadow_resolution = (*resolution == 1024 || *resolution == 2048 || *resolution == 4096) ? *resolution : 2048;
  if (softness) s.shadow_softness = std::isfinite(*softness) ? std::min(std::max(*softness, 0.1f), 5.0f) : 0.53f;
  return commit(call.app, s, true);
}

Reply cmd_renderer_graphics_preset_set(Call& call) {
  OSTREL_ARG(preset, call.args.required<std::string>("preset"));
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  // An unknown name returns before the save, so the file stays as it is.
  if (!apply_preset(s, preset)) return Reply::fail("unknown graphics preset");
  return commit(call.app, s, true);
}

Reply cmd_renderer_architectural_profile_set(Call& call) {
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  make_custom(s);
  // The profile does not set this field itself, so it is cleared here.
  s.unlit = false;
  apply_architectural_profile(s);
  return commit(call.app, s, true);
}

Reply cmd_renderer_color_presentation_set(Call& call) {
  OSTREL_ARG(presentation, call.args.required<std::string>("presentation"));
  // Checked before the lock, as it needs nothing from the record. The match is exact, and no
  // preset governs this field.
  if (presentation != "calm" && presentation != "original") return Reply::fail("unknown color presentation");
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  s.color_presentation = presentation;
  return commit(call.app, s, true);
}

Reply cmd_renderer_geometry_cache_set(Call& call) {
  OSTREL_ARG(gib, call.args.required<std::uint32_t>("gib"));
  // The same range as in `normalize_record`, but 0 or 513 is refused here instead of being moved
  // to the nearest limit.
  if (gib < 1 || gib > 512) return Reply::fail("cache budget must be between 1 and 512 GiB");
  auto lock = write_lock();
  StoredSettings s = stored_settings();
  s.geometry_cache_gib = gib;
  return commit(call.app, s, true);
}

Reply cmd_renderer_geometry_cache_clear(Call& call) {
  OSTREL_ARG(scope, call.args.optional<std::string>("scope"));
  // An absent scope differs from "scans" too, so leaving it out clears the cache; "scans" clears
  // nothing here.
  if (scope != std::optional<std::string>("scans")) geometry_stream::clear_disk_cache(false);
  // Building the view measures the cache again, so the pages see the usage after the clearing.
  publish_settings(call.app);
  return Reply::null();
}

Reply cmd_renderer_settings_open(Call& call) {
  OSTREL_ARG(section, call.args.optional<std::string>("section"));
  AppHandle& app = call.app;
  // Settings and section are stored before a window is opened or raised, so a new page finds both
  // when it first asks.
  publish_settings(app);
  // `fetch_add` returns the old count, so the first request is number 1.
  const std::uint64_t n = g_open_requests.fetch_add(1) + 1;
  panel_state::set_shared(app, std::string(kSectionKey), json{{"section", section.value_or("")}, {"request", n}}, "hub");
  // While the renderer's window exists, the settings open through the native panels instead of as
  // a separate window.
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    auto opened = native_panels::open(app, kSettingsLabel, kSettingsPage, 500, 640, false);
    return opened ? Reply::null() : Reply::fail(opened.error());
  }
  // An open settings window is brought forward; its page learns of the new section from the shared
  // key.
  if (app.has_window(kSettingsLabel)) {
    auto raised = raise(app, kSettingsLabel);
    return raised ? Reply::null() : Reply::fail(raised.error());
  }
  WindowOptions options;
  options.label = std::string(kSettingsLabel);
  options.url = std::string(kSettingsPage);
  options.title = window_title(app, kSettingsLabel);
  options.width = 500;
  options.height = 640;
  options.min_width = 360;
  options.min_height = 280;
  options.minimizable = false;
  options.maximizable = false;
  options.keep_above = true;
  options.centered = true;
  auto opened = app.open_window(options);
  return opened ? Reply::null() : Reply::fail(opened.error());
}

Reply cmd_renderer_mode_set(Call& call) {
  OSTREL_ARG(mode, call.args.required<std::string>("mode"));
  // Takes the write lock itself. Taking it here as well would block for ever, as the mutex is not
  // recursive.
  auto saved = renderer_mode_set(mode);
  if (!saved) return Reply::fail(saved.error());
  if (saved->kept_as) panel_state::post_notice_text(call.app, kept_notice(*saved->kept_as));
  return Reply::null();
}

Reply cmd_renderer_switch_to_native(Call& call) {
  OSTREL_ARG(paths, call.args.required<std::vector<std::string>>("paths"));
  auto switched = renderer_switch_to_native(call.app, paths);
  return switched ? Reply::null() : Reply::fail(switched.error());
}

Reply cmd_app_restart(Call& call) {
  app_restart(call.app);
  return Reply::null();
}

}  // namespace ostrel::renderer_settings
