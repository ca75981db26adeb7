// Start-up decisions: openable paths, the open hand-over script, the console bridge, and the setup
// step against a recording application; the notice commands.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "eula/eula.hpp"
#include "fake_app.hpp"
#include "lib/startup.hpp"

namespace ostrel::lib {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Only the last extension counts, in either case: x.tar.ifc opens and model.ifc.bak does not. A
// trailing slash is ignored, a dot in a directory name is no extension, and a name that is nothing
// but .ifc has none.
TEST(OpenablePath, ExtensionRule) {
  const std::pair<const char*, bool> cases[] = {
      {"A.IFC", true},         {"model.IfcZip", true}, {"x.tar.ifc", true},   {"/d/site.ifc", true},
      {"site.ifc/", true},     {"scan.E57", true},     {"c.xyz", true},       {"p.asc", true},
      {".ifc", false},         {"model.ifc.bak", false}, {"model", false},    {"notes.txt", false},
      {"a.", false},           {"dir.d/model", false}, {"a.ifcc", false},     {"", false},
      {"a.aaaaaaaaaaaaaaaa", false},
  };
  for (const auto& [path, openable] : cases) EXPECT_EQ(is_openable_path(path), openable) << path;
}

TEST(OpenablePath, FirstOpenableArgumentAfterTheProgram) {
  // The first element is skipped as the program, notes.txt fails the extension rule, and A.IFC is
  // returned with its case kept. The later b.ifc is ignored.
  EXPECT_EQ(ifc_path_from_args({"program", "notes.txt", "A.IFC", "b.ifc"}), "A.IFC");
  // A lone model.ifc stands in the program's place, so it is not taken as a path.
  EXPECT_EQ(ifc_path_from_args({"model.ifc"}), std::nullopt);
  // An argument that is not valid UTF-8 is passed over and the search goes on to the next one.
  EXPECT_EQ(ifc_path_from_args({"program", "bad\xff.ifc", "ok.ifc"}), "ok.ifc");
  // An empty list has not even a program name, so skipping the first element must not run past the
  // end.
  EXPECT_EQ(ifc_path_from_args({}), std::nullopt);
}

TEST(OpenHandover, PathsArriveAsGiven) {
  // The script may run before the page has defined __devOpen. It sets the pending flag at once,
  // then tries again every 50 ms until the function exists.
  EXPECT_EQ(open_handover_script("/m/a.ifc"),
            "window.__ostrelPendingOpen = true; (function ostrelOpen() { if (typeof window.__devOpen === 'function') "
            "{ window.__devOpen(\"/m/a.ifc\"); } else { setTimeout(ostrelOpen, 50); } })();");
  // The literal handed to __devOpen reads back (as JSON, a subset of script strings) as the very
  // path: a backslash is part of a Linux file name, not a separator.
  const std::string paths[] = {"C:\\models\\a.ifc", "/m/back\\slash.ifc", "/m/a\"b.ifc", "/m/a\nb.ifc",
                               "/m/tab\t\x01\x1f.ifc", "/m/\\\"\\.ifc", "/m/caf\u00e9 \u2028.ifc"};
  for (const auto& path : paths) {
    const std::string script = open_handover_script(path);
    // The 10 is the length of "__devOpen(". The earlier typeof test names the function without a
    // parenthesis, so the search lands on the call itself.
    const std::size_t start = script.find("__devOpen(") + 10;
    // Taking the first ");" as the end works because none of the sample paths contains that pair;
    // a new sample must not either.
    const std::size_t end = script.find(");", start);
    ASSERT_NE(end, std::string::npos) << path;
    const json literal = json::parse(script.substr(start, end - start), nullptr, false);
    ASSERT_TRUE(literal.is_string()) << script;
    EXPECT_EQ(literal.get<std::string>(), path);
  }
}

TEST(ConsoleBridge, FullFlagIsSubstituted) {
  EXPECT_NE(console_bridge_script(true).find("var FULL = true;"), std::string::npos);
  EXPECT_NE(console_bridge_script(false).find("var FULL = false;"), std::string::npos);
  // The placeholder has to be gone completely, as one left over would reach the page as an
  // undefined name.
  EXPECT_EQ(console_bridge_script(true).find("__FULL__"), std::string::npos);
}

// Each test gets its own configuration and data directories and a recording application with a
// main window. Tests prepare files or variables first, then call run_setup and inspect the steps,
// the recorded windows and the disk.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart, also when several run at once.
    root_ = fs::temp_directory_path() / ("ostrel-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::unsetenv("IFC_AUTO_OPEN");
    ::unsetenv("OSTREL_AUTO_SCROLL");
    // The resolved configuration directory outlives a test, so it is forgotten here and resolved
    // again by the next setup from the variables set above.
    eula::testing::reset_config_dir();
    app_.windows.push_back("main");
  }
  void TearDown() override {
    // The restart note is held outside the fixture; left in place, it would make the next test's
    // setup clear the cache.
    test_hooks::forget_restart();
    ::unsetenv("IFC_AUTO_OPEN");
    ::unsetenv("OSTREL_AUTO_SCROLL");
    eula::testing::reset_config_dir();
    fs::remove_all(root_);
  }
  // Must run before run_setup, which decides between the notice and the main window. The directory
  // is created first because opening the stream does not create it.
  void accept_marker() {
    fs::create_directories(root_ / "config/org.ostrel.desktop");
    std::ofstream(root_ / "config/org.ostrel.desktop/eula-accepted");  // empty content counts
  }
  // Runs the real setup on the recording application and returns the names of the steps in the
  // order they were reported.
  std::vector<std::string> run_setup(std::vector<std::string> args = {"ostrel"}) {
    std::vector<std::string> steps;
    SetupContext ctx;
    ctx.args = std::move(args);
    ctx.version = "1.2.3";
    // The trace callback captures nothing and reaches the step list and the hook through this
    // struct. It points at locals, which is fine as long as setup calls back only before it
    // returns.
    struct Trace {
      std::vector<std::string>* steps;
      std::function<void(std::string_view)>* on_step;
    } trace{&steps, &on_step_};
    ctx.trace = [](void* c, std::string_view s) {
      auto* t = static_cast<Trace*>(c);
      t->steps->emplace_back(s);
      // The hook runs while setup is still under way, so a test can look at the disk between two
      // steps. Calling an empty std::function would throw, hence the check.
      if (*t->on_step) (*t->on_step)(s);
    };
    ctx.trace_context = &trace;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(setup(app_, ctx).has_value());
    return steps;
  }
  // Counts only scripts sent to main; the same text sent to another window does not satisfy it.
  bool evaluated(std::string_view needle) const {
    for (const auto& [label, script] : app_.scripts) {
      if (label == "main" && script.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  FakeApp app_;
  std::function<void(std::string_view)> on_step_;
};

TEST_F(SetupTest, FirstStartOpensTheNoticeAndKeepsMainHidden) {
  auto steps = run_setup({"ostrel", "notes.txt", "a.ifc"});
  // The full list pins the order as well as the absences: no clear_disk_cache without an update
  // and no show_main while the notice is open.
  EXPECT_EQ(steps, (std::vector<std::string>{"init_flag_store", "init_disk_cache_root", "install_log",
                                             "track_app_started", "prune_disk_cache", "console_bridge",
                                             "open_handover", "open_notice"}));
  // Stops the test before opened[0] would be read from an empty list.
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.opened[0].label, "eula");
  EXPECT_EQ(app_.opened[0].url, "eula://localhost/");
  EXPECT_EQ(app_.opened[0].title, "Ostrel Desktop — Licence");
  EXPECT_EQ(app_.opened[0].min_width, 560);
  // With no request recorded, nothing has asked for main to be shown.
  EXPECT_TRUE(app_.requests.empty());
  EXPECT_TRUE(evaluated("var FULL = false;"));
  EXPECT_TRUE(evaluated("__devOpen(\"a.ifc\")"));
  EXPECT_EQ(eula::config_dir(), root_ / "config/org.ostrel.desktop");
  EXPECT_TRUE(fs::exists(root_ / "data/org.ostrel.desktop/logs/ostrel.log"));
}

TEST_F(SetupTest, AcceptedStartShowsMain) {
  accept_marker();
  auto steps = run_setup();
  EXPECT_EQ(steps.back(), "show_main");
  EXPECT_TRUE(app_.opened.empty());
  ASSERT_EQ(app_.requests.size(), 1u);
  // Show is the only request on this path; Focus follows only when the notice is accepted.
  EXPECT_EQ(app_.requests[0], std::make_pair(std::string("main"), WindowRequest::Show));
  EXPECT_FALSE(evaluated("__devOpen("));
}

// The variable counts as soon as it is set, even to an empty value. The notice is skipped without
// a marker, the bridge runs in full, and the empty text is handed over although b.ifc is on the
// command line. The value "1 " has a trailing space and so does not start the benchmark.
TEST_F(SetupTest, AutoOpenSkipsTheNoticeAndHandsOverItsValueUnchecked) {
  ::setenv("IFC_AUTO_OPEN", "", 1);
  ::setenv("OSTREL_AUTO_SCROLL", "1 ", 1);
  ::testing::internal::CaptureStderr();
  auto steps = run_setup({"ostrel", "b.ifc"});
  // The log file stays the only target of the log, also while the page's lines are echoed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("started"), std::string::npos);
  EXPECT_EQ(steps.back(), "show_main");
  EXPECT_TRUE(evaluated("var FULL = true;"));
  EXPECT_TRUE(evaluated("__devOpen(\"\")"));
  EXPECT_FALSE(evaluated("[bench]"));
}

TEST_F(SetupTest, BenchmarkOnlyWithAutoOpenAndExactlyOne) {
  ::setenv("IFC_AUTO_OPEN", "/m/x.ifc", 1);
  ::setenv("OSTREL_AUTO_SCROLL", "1", 1);
  auto steps = run_setup();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "benchmark"), steps.end());
  EXPECT_TRUE(evaluated("[bench]"));
}

TEST_F(SetupTest, RestartAfterUpdateClearsTheWholeCacheBeforeThePrune) {
  // An entry still being written (no stamp, no manifest) goes too: the clear takes every entry.
  const fs::path cache = root_ / "data/RAVLIN/Ostrel/geometry";
  // The directory name has the form of a cache entry, 16 hexadecimal digits; stray-file beside it
  // does not.
  fs::create_directories(cache / "0123456789abcdef");
  std::ofstream(cache / "0123456789abcdef/shard_00000.bin") << "x";
  std::ofstream(cache / "stray-file") << "x";

  auto normal = run_setup();
  EXPECT_EQ(std::find(normal.begin(), normal.end(), "clear_disk_cache"), normal.end());
  // The ordinary start also prunes, yet leaves the unfinished entry alone. Its removal in the
  // second run is therefore the work of the clear.
  EXPECT_TRUE(fs::exists(cache / "0123456789abcdef"));

  note_restarted_after_update();
  // When the prune starts, the clear has already removed the entries.
  bool cleared_before_prune = false;
  // The lambda refers to locals of this test, and it is called only within the run_setup below.
  // The flag starts false, so it also stays false if the prune step is never reported.
  on_step_ = [&](std::string_view step) {
    if (step == "prune_disk_cache") cleared_before_prune = !fs::exists(cache / "0123456789abcdef");
  };
  auto steps = run_setup();
  EXPECT_TRUE(cleared_before_prune);
  auto clear = std::find(steps.begin(), steps.end(), "clear_disk_cache");
  auto prune = std::find(steps.begin(), steps.end(), "prune_disk_cache");
  // Has to hold before the arithmetic below, because clear + 1 is undefined on the end iterator.
  ASSERT_NE(clear, steps.end());
  EXPECT_EQ(clear + 1, prune);
  EXPECT_EQ(*(clear - 1), "track_app_started");
  EXPECT_FALSE(fs::exists(cache / "0123456789abcdef"));
  // The clear removes entries, not everything in the directory, so an unrelated file survives.
  EXPECT_TRUE(fs::exists(cache / "stray-file"));

  std::ifstream log(root_ / "data/org.ostrel.desktop/logs/ostrel.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("geometry caches cleared after update"), std::string::npos) << text;
}

TEST_F(SetupTest, NoMainWindowMeansNoScriptsButTheNoticeStillOpens) {
  // Takes away the window that SetUp added, leaving the scripts no target, while the notice window
  // is still created.
  app_.windows.clear();
  run_setup({"ostrel", "a.ifc"});
  EXPECT_TRUE(app_.scripts.empty());
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.opened[0].label, "eula");
}

TEST_F(SetupTest, AcceptWritesTheMarkerShowsMainAndClosesTheNotice) {
  run_setup();
  EXPECT_FALSE(eula::accepted());
  // A missing flag is an argument error and writes nothing.
  auto bad = app_.call("eula_accept", json::object(), "eula");
  EXPECT_EQ(bad->kind, Reply::Kind::Error);
  EXPECT_FALSE(eula::accepted());

  auto ok = app_.call("eula_accept", {{"associate", false}}, "eula");
  ASSERT_TRUE(ok && ok->ok());
  EXPECT_TRUE(eula::accepted());
  std::ifstream marker(root_ / "config/org.ostrel.desktop/eula-accepted");
  std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  // The command writes "1", although the empty file made by accept_marker is accepted just as
  // well.
  EXPECT_EQ(content, "1");
  // Order matters in this comparison: main is shown and focused before the notice closes, so there
  // is no moment without a visible window.
  const std::vector<std::pair<std::string, WindowRequest>> expected = {
      {"main", WindowRequest::Show}, {"main", WindowRequest::Focus}, {"eula", WindowRequest::Close}};
  EXPECT_EQ(app_.requests, expected);
}

TEST_F(SetupTest, DeclineExitsWithZeroAndWritesNothing) {
  run_setup();
  auto reply = app_.call("eula_decline", json::object(), "eula");
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ(app_.exit_code, 0);
  // Without a marker, the next start shows the notice again.
  EXPECT_FALSE(fs::exists(root_ / "config/org.ostrel.desktop/eula-accepted"));
}

TEST_F(SetupTest, MarkerThatIsADirectoryIsNotAcceptance) {
  fs::create_directories(root_ / "config/org.ostrel.desktop/eula-accepted");
  // Setup has to run first so that the configuration directory is resolved; otherwise the write
  // below would fail for that reason and not because a directory occupies the marker's name.
  run_setup();
  EXPECT_FALSE(eula::accepted());
  EXPECT_FALSE(eula::write_flag_file());
}

TEST(FlagStore, WriteWithoutConfigDirFails) {
  // Puts back the state before init_flag_store, whatever earlier tests in the same process
  // resolved.
  eula::testing::reset_config_dir();
  auto written = eula::write_flag_file();
  // Stops here if the write succeeded, since error() may be read only from a failed result.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "config dir not resolved — init_flag_store was never called");
}

TEST(EulaPage, KeepsItsControlsAndTheirScript) {
  const std::string_view page = eula::page_html();
  // The needles are matched against the raw HTML, so ampersands appear as &amp; and attributes
  // must keep their exact order and quoting.
  for (std::string_view needle : {"lang=\"en\"", "id=\"associate\" checked", "id=\"associate-scans\"",
                                  "Decline &amp; Exit", "Accept &amp; Continue", "prefers-color-scheme: dark"}) {
    EXPECT_NE(page.find(needle), std::string_view::npos) << needle;
  }
  // The page carries no script: the buttons are wired up in the notice's own script world.
  EXPECT_EQ(page.find("<script"), std::string_view::npos);
  const std::string_view script = eula::notice_script();
  // Besides the two commands, the script must keep its tests for the eula: scheme and for the top
  // window, so both comparisons are matched as literal text.
  for (std::string_view needle : {"eula_accept", "associateScans", "eula_decline", "location.protocol !== 'eula:'",
                                  "window !== window.top"}) {
    EXPECT_NE(script.find(needle), std::string_view::npos) << needle;
  }
}

}  // namespace
}  // namespace ostrel::lib
