// The persisted viewer settings: the file's reading, normalising and writing, the overrides, the
// renderer switch; and the settings commands with their view.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <thread>

#include "geometry_stream/disk_cache.hpp"
#include "panels_support.hpp"
#include "renderer_settings/commands.hpp"
#include "renderer_settings/settings.hpp"
#include "renderer_settings/startup_paths.hpp"
#include "updater/updater.hpp"

namespace ostrel::renderer_settings {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// The tests work on a real file in the config folder, and the commands run through a fake app that
// records what was published, opened and asked for.
class Settings : public testing::PanelsCase {
 protected:
  fs::path file() const { return config() / "native-renderer.json"; }
  // A record from a file's text as a load gives it.
  StoredSettings load(const std::string& text) {
    // Replaces the file and reads it again at once, so it relies on stored_settings going back to
    // the disk at each call.
    write(file(), text);
    return stored_settings();
  }
};

// A missing file and an empty object are different cases. Without a file the built-in record
// applies, with the preset "quality", while "{}" takes the per-key defaults, whose preset is
// "custom".
TEST_F(Settings, NoFileGivesTheBuiltInRecord) {
  const StoredSettings s = stored_settings();
  EXPECT_EQ(s, StoredSettings::defaults());
  EXPECT_EQ(s.graphics_preset, "quality");
  EXPECT_EQ(s.motion_fps, 60u);
  EXPECT_EQ(s.ambient_occlusion, "ssao");
  EXPECT_FALSE(s.sun.enabled);
  EXPECT_EQ(s.sun.hour, 13.0f);
  EXPECT_EQ(s.sun.softness, 0.25f);
  EXPECT_EQ(load_settings().state, FileState::Missing);
}

TEST_F(Settings, FileTextsLoadWithPerKeyDefaultsAndNormalisers) {
  // Two baselines: a usable file starts from the per-key defaults and changes what it names, while
  // an unusable one is dropped whole in favour of the built-in record.
  const StoredSettings keys = StoredSettings::per_key_defaults();
  const StoredSettings builtin = StoredSettings::defaults();
  struct Case {
    std::string text;
    // Null for the unusable texts, since nothing of them may reach the record.
    std::function<void(StoredSettings&)> expect;  // applied to the per-key defaults
    // A value of the wrong type, a repeated key, text after the object, a cut object or bytes that
    // are not UTF-8 make the whole file unusable. So does an integer out of range: 4294967296 is
    // one more than 32 bits hold. The long array has nineteen elements for eighteen keys.
    bool usable = true;
  };
  // A value of the right type but out of range is mended alone. Numbers with a range are clamped
  // (0 GiB becomes 1, hour 3 becomes 6), while a choice from a list falls back to its default (45
  // fps becomes 60). 1e39 is too large for a 32-bit float and also gives the default. Mode and
  // backend are trimmed and lower-cased, but "Quality" with a capital is not taken as a preset.
  const Case cases[] = {
      {"{}", [](StoredSettings&) {}},
      {" \n{}\t", [](StoredSettings&) {}},
      {R"({"lighting":"crisp"})", [](StoredSettings& e) { e.lighting = "crisp", e.sun.intensity = 0.78f, e.sun.ambient = 0.22f; }},
      {R"({"lighting":"soft"})", [](StoredSettings& e) { e.lighting = "soft", e.sun.intensity = 0.52f, e.sun.ambient = 0.48f; }},
      // A sun given keeps its own values, missing members taking theirs.
      {R"({"lighting":"crisp","sun":{"hour":9}})", [](StoredSettings& e) { e.lighting = "crisp", e.sun.hour = 9.0f; }},
      {R"({"mode":"  NATIVE ","backend":"OpenGL","graphics_preset":"Quality"})", [](StoredSettings& e) { e.mode = "native"; }},
      {R"({"backend":" Vulkan\u3000"})", [](StoredSettings& e) { e.backend = "vulkan"; }},
      {R"({"geometry_cache_gib":0})", [](StoredSettings& e) { e.geometry_cache_gib = 1; }},
      {R"({"geometry_cache_gib":9999})", [](StoredSettings& e) { e.geometry_cache_gib = 512; }},
      {R"({"motion_fps":45})", [](StoredSettings& e) { e.motion_fps = 60; }},
      {R"({"motion_fps":30,"shadow_resolution":3000})", [](StoredSettings& e) { e.motion_fps = 30; }},
      {R"({"exposure":2.5,"shadow_softness":0})", [](StoredSettings& e) { e.exposure = 1.5f, e.shadow_softness = 0.1f; }},
      {R"({"exposure":1e39})", [](StoredSettings&) {}},
      {R"({"sun":{"hour":3,"intensity":-1,"softness":7}})", [](StoredSettings& e) { e.sun.hour = 6, e.sun.intensity = 0, e.sun.softness = 1; }},
      {R"({"detail":"High","color_presentation":"calm","unknown":[1,2]})", [](StoredSettings& e) { e.color_presentation = "calm"; }},
      {R"({"ambient_occlusion":"SSAO","edge_enhancement":"none","antialiasing":"MSAA8"})",
       [](StoredSettings& e) { e.ambient_occlusion = "ssao", e.antialiasing = "msaa8"; }},
      // The array form, in key order; missing trailing values take their defaults. It names no
      // "sun" member, so the sun follows the lighting.
      {R"([16,"light","calm",30])", [](StoredSettings& e) { e.graphics_preset = "light", e.color_presentation = "calm", e.motion_fps = 30; }},
      // Unusable: the built-in record.
      {R"({"motion_fps":-1})", nullptr, false},
      {R"({"unlit":null})", nullptr, false},
      {R"({"geometry_cache_gib":16.0})", nullptr, false},
      {R"({"geometry_cache_gib":4294967296})", nullptr, false},
      {R"({"unlit":true,"unlit":false})", nullptr, false},
      {R"({"sun":{"hour":1,"hour":2}})", nullptr, false},
      {R"({} x)", nullptr, false},
      {R"({"mode":"native")", nullptr, false},
      {"[16,\"light\",\"calm\",30,false,\"native\",\"auto\",\"neutral\",1,\"msaa4\",\"crease\",\"directional\",\"off\",{},2048,0.5,true,\"low\",1]",
       nullptr, false},
      {"{\"mode\":\"\xff\"}", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    const StoredSettings got = load(c.text);
    StoredSettings want = c.usable ? keys : builtin;
    if (c.expect) c.expect(want);
    EXPECT_EQ(got, want) << c.text << " gave " << settings_text(got);
    // The state is checked on its own, because a usable and an unusable file could otherwise be
    // told apart only by their default values.
    EXPECT_EQ(load_settings().state, c.usable ? FileState::Usable : FileState::Unusable) << c.text;
  }
}

TEST_F(Settings, VisualProfileAndTestFileSwitches) {
  ::setenv("OSTREL_NATIVE_VISUAL_PROFILE", "architectural", 1);
  // There is no file here, so the profile is laid over the built-in record. It sets the sun, the
  // exposure and the shadows together.
  StoredSettings s = stored_settings();
  EXPECT_EQ(s.lighting, "crisp");
  EXPECT_EQ(s.exposure, 1.1f);
  EXPECT_TRUE(s.sun.enabled);
  EXPECT_EQ(s.sun.hour, 15.0f);
  EXPECT_EQ(s.sun.intensity, 0.88f);
  EXPECT_EQ(s.sun.ambient, 0.12f);
  EXPECT_EQ(s.sun.softness, 0.05f);
  EXPECT_EQ(s.shadow_resolution, 4096u);
  EXPECT_EQ(s.shadow_softness, 1.2f);
  EXPECT_EQ(s.ambient_occlusion, "ssao");
  ::setenv("OSTREL_NATIVE_VISUAL_PROFILE", "Architectural", 1);
  // The profile's name must match exactly; with a capital letter it is ignored.
  EXPECT_EQ(stored_settings(), StoredSettings::defaults());
  ::unsetenv("OSTREL_NATIVE_VISUAL_PROFILE");

  // The variable for the test file has no effect alone. It counts only while one of the other
  // switches below is on.
  const fs::path test_file = root_ / "test-settings.json";
  ::setenv("OSTREL_NATIVE_TEST_SETTINGS_FILE", test_file.c_str(), 1);
  EXPECT_EQ(settings_path(), file());  // no switch on
  ::setenv("OSTREL_NATIVE_RENDERER", "true", 1);
  // This switch wants exactly "1", so "true" leaves the normal path in place.
  EXPECT_EQ(settings_path(), file());
  ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
  EXPECT_EQ(settings_path(), test_file);
  ::unsetenv("OSTREL_NATIVE_RENDERER");
  ::setenv("OSTREL_NATIVE_RENDERER_CAPTURE", "", 1);
  // For the capture switch it is enough that the variable exists, even with an empty value.
  EXPECT_EQ(settings_path(), test_file);
  ::unsetenv("OSTREL_NATIVE_RENDERER_CAPTURE");
  ::setenv("OSTREL_NATIVE_SUN_PANEL_TEST", "1", 1);
  EXPECT_EQ(settings_path(), test_file);
  eula::testing::reset_config_dir();
  ::unsetenv("OSTREL_NATIVE_SUN_PANEL_TEST");
  // With the config folder forgotten and the last switch off there is no place for the file. The
  // path is then empty, and a save reports that instead of writing somewhere else.
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_EQ(save_settings(StoredSettings::defaults()).error(), "no data directory");
}

TEST_F(Settings, WritesTheRecordAsItsExactBytesAndReadsItBack) {
  ASSERT_TRUE(save_settings(StoredSettings::defaults()));
  // The text is compared byte for byte, so a new or moved key, or another way of printing reals,
  // shows up here.
  EXPECT_EQ(read(file()),
            R"({"geometry_cache_gib":16,"graphics_preset":"quality","color_presentation":"original","motion_fps":60,)"
            R"("unlit":false,"mode":"webview2","backend":"auto","lighting":"neutral","exposure":1.0,"antialiasing":"msaa4",)"
            R"("edge_enhancement":"crease","shadows":"directional","ambient_occlusion":"ssao","sun":{"enabled":false,)"
            R"("hour":13.0,"intensity":0.66,"ambient":0.34,"softness":0.25},"shadow_resolution":2048,)"
            R"("shadow_softness":0.53,"surface_zoom":true,"detail":"low"})");
  StoredSettings s;
  // 1.1 has no exact 32-bit form, so it comes back equal only if enough digits are written. 6.5 is
  // exact and serves as the easy case.
  s.exposure = 1.1f;
  s.sun.hour = 6.5f;
  s.graphics_preset = "custom";
  s.mode = "native";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(stored_settings(), s);
  // Reals are printed with the fewest digits that read back to the same 32-bit value. Widened to a
  // double first, 0.53 would show a long tail of digits.
  EXPECT_EQ(real_text(0.53f), "0.53");
  EXPECT_EQ(real_text(1e-7f), "1e-07");
  // Only the file is left: no temporary beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"native-renderer.json"});
}

TEST_F(Settings, UnusableFilesAreKeptAsideAtTheNextSave) {
  // Two characters of JSON and spaces up to the limit: the text is valid, so only its length can
  // decide. Trailing blanks count towards the limit.
  const std::string at_limit = "{}" + std::string(kMaxSettingsBytes - 2, ' ');
  const std::string over = at_limit + " ";
  // "custom" is the per-key default and "quality" the built-in one, so the preset alone tells
  // whether the file was read.
  EXPECT_EQ(load(at_limit).graphics_preset, "custom");  // 64 KiB is read
  EXPECT_EQ(load(over), StoredSettings::defaults());    // one byte more is not
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"oversized", [&] { write(file(), over); }},
      {"mistyped", [&] { write(file(), R"({"unlit":"yes"})"); }},
      {"cut mid-write", [&] { write(file(), R"({"geometry_cache_gib":16,"graphics_pre)"); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directories(file()); }},
  };
  for (const auto& c : cases) {
    // The last case may have left either name behind, even as a folder. Both go, so that a copy
    // found after the save comes from this case.
    fs::remove_all(file());
    fs::remove_all(fs::path(file()) += ".unusable");
    c.make();
    EXPECT_EQ(stored_settings(), StoredSettings::defaults()) << c.name;  // a FIFO does not hang the load
    FakeApp app;
    // The setter starts from the built-in record, because the file gives it nothing, and then has
    // to write a good file where the bad entry stood.
    auto reply = app.call("renderer_frame_limit_set", {{"fps", 30}});
    ASSERT_TRUE(reply && reply->ok()) << c.name << ": " << (reply ? reply->text : "");
    // Looks at the entry itself without opening it, which also works for the FIFO and the folder.
    EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(file()) += ".unusable"))) << c.name;
    // 30 differs from the default of 60, so reading it back proves that the new file is in place
    // and usable.
    EXPECT_EQ(stored_settings().motion_fps, 30u) << c.name;
    EXPECT_EQ(shared(app, "notice")["text"],
              "The viewer settings file could not be read; it was kept as native-renderer.json.unusable and the "
              "settings were saved anew.")
        << c.name;
  }
  // A usable file is replaced without a copy.
  fs::remove_all(fs::path(file()) += ".unusable");
  // A new app, so that the notice of the last case is not mistaken for one given here. The value
  // stays null when no notice was published.
  FakeApp app;
  ASSERT_TRUE(app.call("renderer_frame_limit_set", {{"fps", 60}})->ok());
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".unusable"));
  EXPECT_EQ(shared(app, "notice"), json());
}

TEST_F(Settings, LoadsRacingSavesSeeOneRecordOrTheOther) {
  StoredSettings a;
  a.graphics_preset = "light";
  // Neither preset is the built-in "quality". A load that met a missing or half-written file would
  // fall back to that and be caught in the loop below.
  StoredSettings b;
  b.graphics_preset = "saving";
  // One record has to be on disk before the writer starts, or the first load could rightly find no
  // file.
  ASSERT_TRUE(save_settings(a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300 && !stop; ++i) ASSERT_TRUE(save_settings(i % 2 ? a : b));
    stop = true;
  });
  int loads = 0;
  while (!stop) {
    const std::string preset = stored_settings().graphics_preset;
    ASSERT_TRUE(preset == "light" || preset == "saving") << preset;
    ++loads;
  }
  writer.join();
  // Makes sure that at least one load ran before the writer was done; without it the loop might
  // have checked nothing.
  EXPECT_GT(loads, 0);
}

TEST_F(Settings, AFailingSaveKeepsTheOldFile) {
  StoredSettings old;
  old.graphics_preset = "light";
  ASSERT_TRUE(save_settings(old));
  const std::string before = read(file());
  // Writes past 64 bytes fail (EFBIG), for every user alike.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process. Ignored, it lets the write return its error, which is
  // the path under test.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
  // limit again without special rights.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so it is lifted right after this call and the result is
  // checked only then.
  auto failed = save_settings(StoredSettings::defaults());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed);
  // Only the start of the message is fixed, as the reason behind it is the system's text.
  EXPECT_TRUE(failed.error().starts_with("could not save " + file().string() + ": ")) << failed.error();
  EXPECT_EQ(read(file()), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config())) names.push_back(e.path().filename().string());
  // The failed save must also clear away what it had begun to write.
  EXPECT_EQ(names, std::vector<std::string>{"native-renderer.json"});
  // A folder that cannot be made.
  write(root_ / "plain", "x");
  ::setenv("OSTREL_NATIVE_TEST_SETTINGS_FILE", (root_ / "plain/sub/s.json").c_str(), 1);
  ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
  // A plain file stands where a folder would have to be, so creating the folder fails whatever
  // rights the user has. The message names the folder, not the settings file.
  auto blocked = save_settings(old);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("could not create " + (root_ / "plain/sub").string() + ": ")) << blocked.error();
}

TEST_F(Settings, ResidencyOverride) {
  // The text is a number of MiB and the result is in bytes: "2" gives 2 * 1048576. The result is
  // in whole KiB, so 0.0005 MiB, about half a KiB, comes out as 1024. A value too large for 64
  // bits stops at the maximum. Negative numbers, infinity, NaN and surrounding blanks give no
  // override, while minus zero counts as zero.
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt}, {"0.0005", 1024},        {"2", 2097152},       {"-1", std::nullopt},
      {"word", std::nullopt},       {" 2", std::nullopt},    {"0", 0},             {"-0", 0},
      {"+2", 2097152},              {"inf", std::nullopt},   {"NaN", std::nullopt}, {"1e300", UINT64_MAX},
      {"", std::nullopt},           {"2 ", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(residency_from(text), bytes) << text.value_or("(unset)");
}

TEST_F(Settings, ModeAndTheSwitchToTheNativeViewer) {
  ASSERT_TRUE(renderer_mode_set(" NATIVE "));
  EXPECT_EQ(stored_settings().mode, "native");
  write(config() / "native-renderer-resume.json", R"(["/x.ifc"])");
  ASSERT_TRUE(renderer_mode_set("other"));
  // An unknown mode becomes "webview2", and going back to that mode drops the list of files kept
  // for the native viewer.
  EXPECT_EQ(stored_settings().mode, "webview2");
  EXPECT_FALSE(fs::exists(config() / "native-renderer-resume.json"));

  write(root_ / "A.IFC", "x");
  write(root_ / "scan.E57", "x");
  write(root_ / "mesh.obj", "x");
  fs::create_directories(root_ / "folder.ifc");
  const std::string refusal = "the native viewer can reopen local IFC/scan files or an Ostrel federation";
  // Each list begins with a good path, so one bad entry has to refuse the whole request. The three
  // are a wrong extension, a folder named like a model and a file that does not exist.
  for (const auto& bad : {root_ / "mesh.obj", root_ / "folder.ifc", root_ / "missing.ifc"}) {
    FakeApp app;
    auto r = app.call("renderer_switch_to_native", {{"paths", {(root_ / "A.IFC").string(), bad.string()}}});
    EXPECT_EQ(r->text, refusal) << bad;
    EXPECT_FALSE(fs::exists(config() / "native-renderer-resume.json"));
    EXPECT_EQ(stored_settings().mode, "webview2");
    // A refused switch must leave everything as it was: no list, no change of mode and no request
    // to exit.
    EXPECT_FALSE(app.exit_code);
  }
  FakeApp app;
  const std::vector<std::string> paths = {(root_ / "A.IFC").string(), (root_ / "scan.E57").string()};
  ASSERT_TRUE(app.call("renderer_switch_to_native", {{"paths", paths}})->ok());
  // The list is written before the program leaves, since it is how the next start learns what to
  // reopen.
  EXPECT_EQ(read(config() / "native-renderer-resume.json"), dump_compact(json(paths)));
  EXPECT_EQ(stored_settings().mode, "native");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(updater::testing::pending_restart());
  EXPECT_FALSE(updater::testing::pending_restart_marked());  // no update: the caches stay
  // The pending restart outlives this app object, so it is cleared here; otherwise the later
  // checks for one would pass without a new request.
  updater::testing::forget_restart();
  // The next start opens both and consumes the list.
  EXPECT_EQ(take_startup_paths(), paths);
  EXPECT_FALSE(fs::exists(config() / "native-renderer-resume.json"));

  // Back to the other mode first, so that "native" below can only come from the switch with no
  // files.
  ASSERT_TRUE(renderer_mode_set("webview2"));
  FakeApp empty;
  ASSERT_TRUE(empty.call("renderer_switch_to_native", {{"paths", json::array()}})->ok());
  // With nothing to reopen no list is written at all, but the mode changes and the program still
  // exits to restart.
  EXPECT_FALSE(fs::exists(config() / "native-renderer-resume.json"));
  EXPECT_EQ(stored_settings().mode, "native");
  EXPECT_EQ(empty.exit_code, 0);
  updater::testing::forget_restart();

  FakeApp restart;
  EXPECT_EQ(restart.call("app_restart")->text, "null");
  EXPECT_EQ(restart.exit_code, 0);
  EXPECT_TRUE(updater::testing::pending_restart());
  updater::testing::forget_restart();
}

// --- the commands --------------------------------------------------------------------------

TEST_F(Settings, ViewOfThisProgram) {
  FakeApp app;
  auto reply = app.call("renderer_settings_get");
  ASSERT_TRUE(reply && reply->ok());
  // The whole reply is fixed, with its keys in camel case. The stored "detail" is not part of it
  // and is asked for by a command of its own.
  EXPECT_EQ(reply->text,
            R"({"geometryBudgetMib":null,"geometryCacheGib":16,"geometryCacheUsage":{"hits":0,"misses":0,"sealed":0,)"
            R"("usedBytes":0,"workingSetBytes":0,"workingSetExceedsBudget":false,"ifcBytes":0,"ifcEntries":0,)"
            R"("scanBytes":0,"scanEntries":0,"webviewBytes":0,"webviewEntries":0,"scanHits":0,"scanMisses":0,)"
            R"("scanSealed":0},"graphicsPreset":"quality","colorPresentation":"original","motionFps":60,"unlit":false,)"
            R"("mode":"webview2","backend":"auto","lighting":"neutral","exposure":1.0,"antialiasing":"msaa4",)"
            R"("edgeEnhancement":"crease","shadows":"directional","ambientOcclusion":"ssao","sun":{"enabled":false,)"
            R"("hour":13.0,"intensity":0.66,"ambient":0.34,"softness":0.25},"shadowResolution":2048,)"
            R"("shadowSoftness":0.53,"surfaceZoom":true,"runningMode":"webview2","active":null,)"
            R"("pinnedByEnvironment":false})");
  ::setenv("OSTREL_NATIVE_BACKEND", "", 1);
  // The variable is set to an empty string: its presence is what pins the backend, not its value.
  EXPECT_TRUE(json::parse(app.call("renderer_settings_get")->text)["pinnedByEnvironment"].get<bool>());
  EXPECT_EQ(app.call("native_detail_get")->text, "\"low\"");
  // The published copy holds the reals widened.
  ASSERT_TRUE(app.call("renderer_frame_limit_set", {{"fps", 0}})->ok());
  // A 32-bit 0.66 turned into a double shows these extra digits. The command's reply prints the
  // short form "0.66" for the same setting, so the two must not be compared as text.
  EXPECT_EQ(dump_compact(shared(app, "renderer.settings")["sun"]["intensity"]), "0.6600000262260437");
}

// An entry is complete once it has a manifest. The first folder counts 5 + 5 bytes and the second
// 20, which makes 30 in two entries; the third has no manifest, so its 3 bytes are left out.
TEST_F(Settings, CacheUsageCountsCompleteEntries) {
  const fs::path cache = root_ / "cache";
  fs::create_directories(cache / "0000000000000001");
  fs::create_directories(cache / "0000000000000002");
  fs::create_directories(cache / "0000000000000003");
  write(cache / "0000000000000001/manifest.json", "12345");
  write(cache / "0000000000000001/0.bin", "12345");
  write(cache / "0000000000000002/manifest.json", std::string(20, 'x'));
  write(cache / "0000000000000003/0.bin", "123");
  const CacheUsage u = geometry_cache_usage(cache);
  EXPECT_EQ(u.bytes, 30u);
  EXPECT_EQ(u.entries, 2u);
  // No cache folder, whether not configured or not on the disk, counts as an empty cache and not
  // as an error.
  EXPECT_EQ(geometry_cache_usage(std::nullopt).entries, 0u);
  EXPECT_EQ(geometry_cache_usage(root_ / "none").bytes, 0u);
}

TEST_F(Settings, SettersChangeSaveAndPublishAsTheirTableSays) {
  struct Case {
    std::string command;
    json args;
    std::string error;  // empty: succeeds
    // Changes the built-in record into what the file must hold afterwards. It is null in the rows
    // with an error, where nothing may change.
    std::function<void(StoredSettings&)> change;  // applied to the record before the call
    // Some setters save without publishing "renderer.settings". The table fixes which, so a change
    // to either kind shows up.
    bool publishes;
  };
  // Most rows for a single look setting also move the preset to "custom", while the sun's hour,
  // the cache size, the colour presentation and the surface zoom leave it alone. Sending the sun's
  // present values with a new hour therefore keeps "quality". Values are clamped (hour 20 becomes
  // 18), and a resolution of 3000 leaves 2048. Preset and presentation names must match exactly,
  // whereas lighting is trimmed and lower-cased.
  const Case cases[] = {
      {"renderer_frame_limit_set", {{"fps", 45}}, "unsupported frame limit", nullptr, false},
      {"renderer_frame_limit_set", {{"fps", 120}}, "unsupported frame limit", nullptr, false},
      {"renderer_frame_limit_set", {{"fps", 30}}, "", [](auto& e) { e.graphics_preset = "custom", e.motion_fps = 30; }, true},
      {"renderer_graphics_preset_set", {{"preset", "Maximum"}}, "unknown graphics preset", nullptr, false},
      {"renderer_graphics_preset_set", {{"preset", "custom"}}, "unknown graphics preset", nullptr, false},
      {"renderer_graphics_preset_set", {{"preset", "maximum"}}, "",
       [](auto& e) {
         // A frame limit of 0 is a valid value here and is stored as it is, although the record's
         // default is 60.
         e.graphics_preset = "maximum", e.antialiasing = "msaa8", e.motion_fps = 0, e.shadow_resolution = 4096;
       },
       true},
      {"renderer_graphics_preset_set", {{"preset", "saving"}}, "",
       [](auto& e) {
         // This preset also sets "unlit" and a sun softness of 0, so it reaches further than the
         // shadow, occlusion and edge switches.
         e.graphics_preset = "saving", e.antialiasing = "off", e.motion_fps = 30, e.shadows = "off",
         e.ambient_occlusion = "off", e.sun.softness = 0, e.edge_enhancement = "off", e.unlit = true;
       },
       true},
      {"renderer_sun_controls_set", {{"hour", 20}}, "", [](auto& e) { e.sun.hour = 18; }, true},
      {"renderer_sun_controls_set", {{"ambient", 0.5}, {"enabled", true}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.sun.ambient = 0.5f, e.sun.enabled = true; }, true},
      {"renderer_sun_settings_set", {{"sun", {{"hour", 7}, {"intensity", 0.66}, {"ambient", 0.34}, {"softness", 0.25}}}}, "",
       [](auto& e) { e.sun.hour = 7; }, true},
      {"renderer_sun_settings_set", {{"sun", {{"intensity", 2.0}, {"ambient", 0.34}, {"softness", 0.25}}}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.sun.intensity = 1.5f; }, true},
      {"renderer_sun_settings_set", {{"sun", {{"hour", nullptr}}}}, "invalid args `sun` for command `renderer_sun_settings_set`: invalid type: null, expected f32", nullptr, false},
      {"renderer_shadow_settings_set", {{"shadows", "off"}, {"resolution", 3000}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.shadows = "off"; }, true},
      {"renderer_shadow_settings_set", {{"shadows", "x"}, {"resolution", 1024}, {"softness", 9}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.shadow_resolution = 1024, e.shadow_softness = 5.0f; }, true},
      {"renderer_shadow_settings_set", {{"shadows", "off"}, {"softness", 0.01}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.shadows = "off", e.shadow_softness = 0.1f; }, true},
      {"renderer_visual_settings_set", {{"lighting", " Crisp "}, {"exposure", 3}}, "",
       [](auto& e) {
         // Going to another lighting brings that lighting's own sun intensity and ambient and
         // resets the softness to 0. The exposure of 3 is clamped to 1.5.
         e.graphics_preset = "custom", e.lighting = "crisp", e.exposure = 1.5f, e.sun.intensity = 0.78f,
         e.sun.ambient = 0.22f, e.sun.softness = 0;
       },
       false},
      {"renderer_visual_settings_set", {{"lighting", "neutral"}, {"exposure", 1}, {"unlit", true}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.unlit = true; }, false},
      {"renderer_color_presentation_set", {{"presentation", "Calm"}}, "unknown color presentation", nullptr, false},
      {"renderer_color_presentation_set", {{"presentation", "calm"}}, "", [](auto& e) { e.color_presentation = "calm"; }, true},
      {"renderer_geometry_cache_set", {{"gib", 0}}, "cache budget must be between 1 and 512 GiB", nullptr, false},
      {"renderer_geometry_cache_set", {{"gib", 513}}, "cache budget must be between 1 and 512 GiB", nullptr, false},
      {"renderer_geometry_cache_set", {{"gib", 512}}, "", [](auto& e) { e.geometry_cache_gib = 512; }, true},
      {"renderer_ao_settings_set", {{"ambientOcclusion", "SSAO"}}, "", [](auto& e) { e.graphics_preset = "custom"; }, false},
      {"renderer_ao_settings_set", {{"ambientOcclusion", "hbao"}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.ambient_occlusion = "off"; }, false},
      {"renderer_edge_settings_set", {{"edgeEnhancement", "OFF"}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.edge_enhancement = "off"; }, false},
      {"renderer_quality_settings_set", {{"antialiasing", "msaa8"}}, "",
       [](auto& e) { e.graphics_preset = "custom", e.antialiasing = "msaa8"; }, false},
      {"renderer_navigation_settings_set", {{"surfaceZoom", false}}, "", [](auto& e) { e.surface_zoom = false; }, false},
      {"renderer_architectural_profile_set", json::object(), "",
       [](auto& e) { e.graphics_preset = "custom"; apply_architectural_profile(e); }, true},
      {"renderer_settings_set", {{"backend", " Vulkan "}}, "", [](auto& e) { e.backend = "vulkan"; }, false},
  };
  for (const auto& c : cases) {
    // Each row starts from no file, so the expected record can always be built from the defaults
    // whatever the row before had saved.
    fs::remove(file());
    // Stands for a backend marked as blocked. Among the commands in the table only the one that
    // sets the backend removes it, which the last check of the loop confirms.
    write(config() / "native-backend-blocked.json", "{}");
    FakeApp app;
    auto reply = app.call(c.command, c.args);
    ASSERT_TRUE(reply) << c.command;
    StoredSettings want = StoredSettings::defaults();
    if (c.error.empty()) {
      EXPECT_TRUE(reply->ok()) << c.command << " " << c.args << ": " << reply->text;
      c.change(want);
    } else {
      EXPECT_EQ(reply->text, c.error) << c.command << " " << c.args;
      // A refused call must not even write the unchanged record.
      EXPECT_FALSE(fs::exists(file())) << c.command;
    }
    EXPECT_EQ(stored_settings(), want) << c.command << " " << c.args << " gave " << settings_text(stored_settings());
    // Exactly one change for a publishing setter; publishing twice would fail as well.
    EXPECT_EQ(changes_of(app, "renderer.settings"), c.publishes ? 1 : 0) << c.command << " " << c.args;
    EXPECT_EQ(fs::exists(config() / "native-backend-blocked.json"), c.command != "renderer_settings_set");
  }
}

TEST_F(Settings, StatefulSetterRules) {
  FakeApp app;
  // A later preset switches "unlit" off again.
  ASSERT_TRUE(app.call("renderer_graphics_preset_set", {{"preset", "saving"}})->ok());
  ASSERT_TRUE(app.call("renderer_graphics_preset_set", {{"preset", "light"}})->ok());
  // The first preset had switched "unlit" on, so the second must write the value itself and not
  // leave it as found.
  EXPECT_FALSE(stored_settings().unlit);
  // The same lighting again keeps the sun as it is; a visual change without "unlit" turns it off.
  ASSERT_TRUE(app.call("renderer_visual_settings_set", {{"lighting", "crisp"}, {"exposure", 1}, {"unlit", true}})->ok());
  ASSERT_TRUE(app.call("renderer_sun_controls_set", {{"softness", 0.4}})->ok());
  // Changing the sun also ends the unlit view, although the call does not mention it.
  EXPECT_FALSE(stored_settings().unlit);
  // "CRISP" equals the stored lighting once normalised, so this is no change of lighting. Compared
  // as raw text it would reset the softness from 0.4 to 0.
  ASSERT_TRUE(app.call("renderer_visual_settings_set", {{"lighting", "CRISP"}, {"exposure", 1}, {"unlit", true}})->ok());
  ASSERT_TRUE(app.call("renderer_visual_settings_set", {{"lighting", "crisp"}, {"exposure", 1}})->ok());
  const StoredSettings s = stored_settings();
  EXPECT_FALSE(s.unlit);
  EXPECT_EQ(s.sun.softness, 0.4f);
  EXPECT_EQ(s.sun.intensity, 0.78f);
  // Reals go back exactly as the 32-bit value reads.
  ASSERT_TRUE(app.call("renderer_visual_settings_set", {{"lighting", "crisp"}, {"exposure", 1.1}})->ok());
  // The comma is part of the search: without it a longer number such as 1.10000002 would match as
  // well.
  EXPECT_NE(app.call("renderer_settings_get")->text.find("\"exposure\":1.1,"), std::string::npos);
}

TEST_F(Settings, CacheClearAndTheSettingsWindow) {
  FakeApp app;
  ASSERT_EQ(app.call("renderer_geometry_cache_clear", {{"scope", "scans"}})->text, "null");
  // Clearing publishes the settings again, although no stored setting was changed.
  EXPECT_EQ(changes_of(app, "renderer.settings"), 1);
  ASSERT_EQ(app.call("renderer_geometry_cache_clear")->text, "null");

  ASSERT_EQ(app.call("renderer_settings_open", {{"section", "cache"}})->text, "null");
  const json first = shared(app, "settings.section");
  EXPECT_EQ(first["section"], "cache");
  // The counter may have been raised before this test, so only its growth from here on is
  // compared.
  const auto n = first["request"].get<std::uint64_t>();
  EXPECT_GE(n, 1u);
  ASSERT_EQ(app.opened.size(), 1u);
  // Refers into the app's list of opened windows, so it is read before anything else could add to
  // that list.
  const WindowOptions& options = app.opened[0];
  EXPECT_EQ(options.label, "native-settings");
  EXPECT_EQ(options.url, "index.html?panel=settings");
  EXPECT_EQ(options.title, "Ostrel \u2014 Settings");
  EXPECT_EQ(std::tuple(options.width, options.height, options.min_width, options.min_height), std::tuple(500, 640, 360, 280));
  EXPECT_TRUE(options.visible && options.resizable && options.keep_above && options.centered);
  EXPECT_FALSE(options.minimizable || options.maximizable);
  // Built once, raised again.
  app.keep_above["native-settings"] = false;
  ASSERT_EQ(app.call("renderer_settings_open", {{"section", "cache"}})->text, "null");
  // The request number goes up at each opening. It makes the value differ even when the section is
  // the same.
  EXPECT_EQ(shared(app, "settings.section"), (json{{"section", "cache"}, {"request", n + 1}}));
  EXPECT_EQ(changes_of(app, "settings.section"), 2);  // the same section again is a change
  EXPECT_EQ(app.opened.size(), 1u);
  EXPECT_TRUE(app.keep_above["native-settings"]);
  // All three come from the second call: building the window asks for none of them. A raised
  // window is shown first, then unminimised, then focused.
  ASSERT_EQ(app.requests.size(), 3u);
  EXPECT_EQ(app.requests[0].second, WindowRequest::Show);
  EXPECT_EQ(app.requests[1].second, WindowRequest::Unminimize);
  EXPECT_EQ(app.requests[2].second, WindowRequest::Focus);
  ASSERT_EQ(app.call("renderer_settings_open")->text, "null");
  EXPECT_EQ(shared(app, "settings.section")["section"], "");
  // Makes the fake refuse that one step. Its text has to reach the caller unchanged as the reply.
  app.failing["keep_above"] = "the window went away";
  EXPECT_EQ(app.call("renderer_settings_open")->text, "the window went away");
  // With a native main window, the page is a surface of it.
  FakeApp host;
  // The presence of this window decides the route: the settings become a child surface with the
  // embedded page address, and no window of their own is opened.
  host.windows.push_back("native-renderer");
  ASSERT_EQ(host.call("renderer_settings_open")->text, "null");
  EXPECT_TRUE(host.opened.empty());
  EXPECT_EQ(host.children.at("native-settings").options.url, "index.html?panel=settings&embedded=1");
}

}  // namespace
}  // namespace ostrel::renderer_settings
