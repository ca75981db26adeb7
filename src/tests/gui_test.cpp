// End-to-end tests in real windows. ctest runs each case in its own process under
// `xvfb-run -a dbus-run-session`; each case drives the shell from the main loop and ends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <stdexcept>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "eula/eula.hpp"
#include "lib/json_util.hpp"
#include "loopback_server.hpp"
#include "scan_fixtures.hpp"
#include "shell/run.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "walls_fixture.hpp"

// Last: the X headers define short macros (None, Status, True).
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// WebKit's storage and network processes may still be writing into a case's home while it is
// removed, so a file can vanish under remove_all: retry, and never throw from cleanup.
void remove_home(const fs::path& root) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!ec) return;
    g_usleep(100 * 1000);
  }
}

// A fresh configuration and data home for one case.
fs::path fresh_home(const char* name) {
  fs::path root = fs::temp_directory_path() / ("ostrel-gui-" + std::to_string(::getpid()) + "-" + name);
  remove_home(root);
  fs::create_directories(root / "config");
  fs::create_directories(root / "data");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("IFC_AUTO_OPEN");
  return root;
}

void write_marker(const fs::path& root) {
  fs::create_directories(root / "config/org.ostrel.desktop");
  std::ofstream(root / "config/org.ostrel.desktop/eula-accepted") << "1";
}

// How long one case may take. Only a hang reaches it: every step waits for an observed state,
// and a loaded machine can take tens of seconds to start the web processes.
constexpr unsigned kCaseDeadlineSeconds = 120;

// The wait that last saw its condition false, so a case that runs out of time says where it stood.
std::string g_last_wait;

// Ends the case with exit code 1 when it has not finished in time.
void add_deadline(Shell& shell) {
  g_last_wait.clear();
  g_timeout_add_seconds(
      kCaseDeadlineSeconds,
      [](gpointer s) -> gboolean {
        ADD_FAILURE() << "the case did not finish in time; last unmet wait: " << g_last_wait;
        static_cast<Shell*>(s)->exit(1);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// Evaluates `expr` in a window every 50 ms until `ready` accepts its JSON value, then calls `then`.
void poll(Shell& shell, std::string label, std::string expr, std::function<bool(const json&)> ready,
          std::function<void()> then) {
  struct State {
    Shell* shell;
    std::string label, expr;
    std::function<bool(const json&)> ready;
    std::function<void()> then;
  };
  auto* st = new State{&shell, std::move(label), std::move(expr), std::move(ready), std::move(then)};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        if (s->label.empty()) return G_SOURCE_REMOVE;       // done
        if (s->ready == nullptr) return G_SOURCE_CONTINUE;  // a check is in flight
        auto check = std::move(s->ready);
        s->ready = nullptr;
        s->shell->evaluate_with_result(s->label, s->expr, [s, check](std::optional<std::string> text, std::string) {
          json v = text ? json::parse(*text, nullptr, false) : json();
          if (check(v)) {
            auto next = std::move(s->then);
            s->then = [] {};
            // Stop polling: the source sees a null ready and the done flag.
            s->label.clear();
            next();
          } else {
            g_last_wait = s->label + ": " + s->expr.substr(0, 240) + " -> " + text.value_or("(no value)").substr(0, 1200);
            s->ready = check;
          }
        });
        return s->label.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      st);
}

bool has_line(const json& lines, std::string_view wanted) {
  if (!lines.is_array()) return false;
  for (const auto& l : lines) {
    if (l.is_string() && l.get<std::string>() == wanted) return true;
  }
  return false;
}

std::vector<std::string> failures(const json& lines) {
  std::vector<std::string> out;
  if (!lines.is_array()) return out;
  for (const auto& l : lines) {
    if (l.is_string() && l.get<std::string>().starts_with("[load] FAIL")) out.push_back(l);
  }
  return out;
}

// Whether a name has an owner on the session bus.
bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Gui, StartWithMarker) {
  fs::path home = fresh_home("marker");
  write_marker(home);
  ::setenv("OSTREL_TEST_STEPS", "viewer,state,models,errors", 1);
  // Telemetry goes to a server of the test, which notes whether the start was logged before the
  // start-up event arrived.
  ostrel::testing::LoopbackServer telemetry_server;
  std::atomic<int> started_logged_first{-1};
  telemetry_server.on_request([&](const ostrel::testing::SeenRequest& r) {
    if (r.path != "/api/Events" || started_logged_first >= 0) return;
    const std::string log = read_file(home / "data/org.ostrel.desktop/logs/ostrel.log");
    started_logged_first = log.find("Ostrel Desktop 0.1.0 started") != std::string::npos ? 1 : 0;
  });
  telemetry_server.answer("/api/Events", ostrel::testing::Answer::with(200));
  ::setenv("OSTREL_TELEMETRY_URL", telemetry_server.base().c_str(), 1);
  ::setenv("OSTREL_TELEMETRY_KEY", "test-key", 1);
  std::vector<std::string> trace;
  bool name_owned_at_setup = false;
  RunHooks hooks;
  hooks.trace = [&](std::string_view step) {
    trace.emplace_back(step);
    if (step == "setup") name_owned_at_setup = bus_name_owned(kSingleInstanceName);
  };
  bool second_saw = false, main_saw = false;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    EXPECT_FALSE(shell.has_window("eula"));
    const std::string lines = "window.__ostrelLines || []";
    poll(shell, "main", lines,
         [](const json& v) { return has_line(v, "[load] ok errors") || !failures(v).empty(); },
         [&shell, &second_saw, &main_saw, lines] {
           // Window requests are queued to the loop; by now the show has run.
           EXPECT_TRUE(shell.window_visible("main"));
           EXPECT_EQ(shell.window_title("main"), "Ostrel Desktop");
           shell.evaluate_with_result("main", lines, [](std::optional<std::string> text, std::string) {
             json v = json::parse(text.value_or("[]"));
             EXPECT_TRUE(failures(v).empty()) << v.dump();
             for (const char* step : {"[load] ok ping", "[load] ok viewer", "[load] ok state", "[load] ok models"}) {
               EXPECT_TRUE(has_line(v, step)) << step;
             }
           });
           // A second web view, made through the shell's C++ interface.
           WindowOptions second;
           second.label = "second";
           second.url = "test.html?role=second";
           second.title = "second";
           ASSERT_TRUE(shell.open_window(second));
           poll(shell, "second", "window.__ostrelReady === true", [](const json& v) { return v == true; },
                [&shell, &second_saw, &main_saw] {
                  shell.evaluate("main", "window.__OSTREL__.invoke('shared_state_set', {key: 'e2e.sel', value: 42});");
                  const std::string probe =
                      "(window.__ostrelEvents || []).filter(e => e.key === 'e2e.sel' && e.value === 42 && "
                      "e.origin === 'main' && e.rev === 1).length";
                  poll(shell, "second", probe, [](const json& v) { return v == 1; }, [&shell, &second_saw, &main_saw,
                                                                                      probe] {
                    second_saw = true;
                    poll(shell, "main", probe, [](const json& v) { return v == 1; }, [&shell, &main_saw] {
                      main_saw = true;
                      shell.exit(0);
                    });
                  });
                });
         });
  };
  const int code = run_with({"ostrel"}, hooks);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(second_saw);
  EXPECT_TRUE(main_saw);
  const std::vector<std::string> expected = {
      "panic_hook", "single_instance", "window_state", "schemes", "context", "build", "loop", "window_main",
      "setup", "init_flag_store", "init_disk_cache_root", "install_log", "track_app_started", "prune_disk_cache",
      "console_bridge", "show_main", "exit"};
  EXPECT_EQ(trace, expected);
  EXPECT_TRUE(name_owned_at_setup);
  EXPECT_TRUE(telemetry_server.wait_for(1, std::chrono::seconds(60)));
  EXPECT_EQ(started_logged_first, 1);
  ::unsetenv("OSTREL_TELEMETRY_URL");
  ::unsetenv("OSTREL_TELEMETRY_KEY");
  // Forwarded console lines reach the log file under the target "webview".
  std::ifstream log(home / "data/org.ostrel.desktop/logs/ostrel.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[webview][info] [load] ok ping"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Ostrel Desktop 0.1.0 started"), std::string::npos);
  ::unsetenv("OSTREL_TEST_STEPS");
  remove_home(home);
}

TEST(Gui, NoticeAcceptRoute) {
  fs::path home = fresh_home("notice");
  bool accepted = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    EXPECT_TRUE(shell.has_window("eula"));
    EXPECT_TRUE(shell.window_visible("eula"));
    EXPECT_EQ(shell.window_title("eula"), "Ostrel Desktop — Licence");
    EXPECT_FALSE(shell.window_visible("main"));
    poll(shell, "eula", "document.readyState === 'complete' && !!document.getElementById('accept')",
         [](const json& v) { return v == true; },
         [&] {
           shell.evaluate("eula", "document.getElementById('accept').click();");
           struct Wait {
             Shell* shell;
             bool* accepted;
           };
           g_timeout_add(
               50,
               [](gpointer data) -> gboolean {
                 auto* w = static_cast<Wait*>(data);
                 if (!eula::accepted() || w->shell->has_window("eula") || !w->shell->window_visible("main")) {
                   return G_SOURCE_CONTINUE;
                 }
                 *w->accepted = true;
                 w->shell->exit(0);
                 delete w;
                 return G_SOURCE_REMOVE;
               },
               new Wait{&shell, &accepted});
         });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(fs::is_regular_file(home / "config/org.ostrel.desktop/eula-accepted"));
  remove_home(home);
}

TEST(Gui, NoticeClosedByWindowManagerDeclines) {
  fs::path home = fresh_home("notice-closed");
  RunHooks hooks;
  hooks.after_setup = [](Shell& shell) {
    add_deadline(shell);
    ASSERT_TRUE(shell.has_window("eula"));
    // Close it the way a user does, once the notice is on screen.
    poll(shell, "eula", "document.readyState === 'complete' && !!document.getElementById('decline')",
         [](const json& v) { return v == true; },
         [&shell] {
           GtkWindow* notice = shell.gtk_window("eula");
           ASSERT_NE(notice, nullptr);
           EXPECT_TRUE(gtk_widget_get_realized(GTK_WIDGET(notice)));
           gtk_window_close(notice);
         });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_FALSE(fs::exists(home / "config/org.ostrel.desktop/eula-accepted"));
  remove_home(home);
}

// The real program: the open hand-over reaches the page, the console bridge echoes the page's load
// lines to standard output, and the page ends the program through `eula_decline`.
TEST(Gui, ProgramOpensFileAndExits) {
  fs::path home = fresh_home("program");
  const fs::path model = home / "model.ifc";
  std::ofstream(model) << "ISO-10303-21;\nEND-ISO-10303-21;\n";
  ::setenv("IFC_AUTO_OPEN", model.c_str(), 1);
  ::setenv("OSTREL_TEST_STEPS", "opened,exit", 1);
  const fs::path out = home / "stdout.txt";
  const std::string command = "timeout " + std::to_string(kCaseDeadlineSeconds) + " '" + OSTREL_BINARY + "' > '" +
                              out.string() + "' 2> '" + (home / "stderr.txt").string() + "'";
  const int status = std::system(command.c_str());
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_TEST_STEPS");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
  EXPECT_NE(text.str().find("[webview:log] [load] open " + model.string() + "\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[webview:log] [load] ok ping\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[webview:log] [load] ok opened\n"), std::string::npos) << text.str();
  remove_home(home);
}

// A snapshot of a window's web view as the compositor shows it, taken from the native side.
struct Snapshot {
  int width = 0, height = 0, stride = 0;
  std::vector<unsigned char> argb;  // cairo ARGB32, native byte order
  [[nodiscard]] std::array<int, 3> rgb(int x, int y) const {
    const auto* px = reinterpret_cast<const std::uint32_t*>(argb.data() + static_cast<std::size_t>(y) * stride) + x;
    return {static_cast<int>((*px >> 16) & 0xFF), static_cast<int>((*px >> 8) & 0xFF), static_cast<int>(*px & 0xFF)};
  }
};

// With OSTREL_GUI_SNAPSHOT_DIR set, the snapshot is also written there as `png_name`.
void snapshot(Shell& shell, std::string_view label, std::function<void(std::optional<Snapshot>)> done,
              std::string png_name = "viewer.png") {
  GtkWindow* window = shell.gtk_window(label);
  auto* view = window == nullptr ? nullptr : WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  if (view == nullptr) {
    done(std::nullopt);
    return;
  }
  struct Pending {
    std::function<void(std::optional<Snapshot>)> done;
    std::string png_name;
  };
  auto* pending = new Pending{std::move(done), std::move(png_name)};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* cb = static_cast<Pending*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<Snapshot> shot;
        if (surface != nullptr && cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
          cairo_surface_flush(surface);
          Snapshot s;
          s.width = cairo_image_surface_get_width(surface);
          s.height = cairo_image_surface_get_height(surface);
          s.stride = cairo_image_surface_get_stride(surface);
          const unsigned char* pixels = cairo_image_surface_get_data(surface);
          s.argb.assign(pixels, pixels + static_cast<std::size_t>(s.stride) * s.height);
          if (const char* dir = std::getenv("OSTREL_GUI_SNAPSHOT_DIR")) {
            cairo_surface_write_to_png(surface, (fs::path(dir) / cb->png_name).c_str());
          }
          shot = std::move(s);
        }
        if (surface != nullptr) cairo_surface_destroy(surface);
        if (error != nullptr) g_error_free(error);
        cb->done(std::move(shot));
        delete cb;
      },
      pending);
}

// The viewer page: it starts without errors, draws into a WebGL 2 canvas that the window shows,
// and a file that cannot be opened ends in a message on the page, not in a blank view.
TEST(Gui, ViewerPageLoads) {
  fs::path home = fresh_home("viewer");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    const std::string ready =
        "(window.__ostrelViewer && window.__ostrelViewer.ready && window.__ostrelViewer.frames > 0) ? "
        "Object.assign(window.__ostrelViewer.state(), {errors: window.__ostrelViewer.errors, sample: "
        "window.__ostrelViewer.viewer.sample(), rect: "
        "document.getElementById('scene').getBoundingClientRect().toJSON()}) : null";
    poll(shell, "main", ready, [](const json& v) { return v.is_object(); }, [&shell, &checked, ready] {
      shell.evaluate_with_result("main", ready, [&shell, &checked](std::optional<std::string> text, std::string) {
        const json state = json::parse(text.value_or("null"), nullptr, false);
        ASSERT_TRUE(state.is_object());
        EXPECT_EQ(state["errors"], json::array()) << state.dump();
        EXPECT_TRUE(state["message"].is_null()) << state.dump();
        EXPECT_EQ(state["canvas"]["webgl2"], true);
        EXPECT_GT(state["canvas"]["width"].get<int>(), 100);
        EXPECT_GT(state["canvas"]["height"].get<int>(), 100);
        // Read back from WebGL: the empty scene is its background.
        EXPECT_EQ(state["sample"]["center"], json::array({0xee, 0xf1, 0xf5, 0xff})) << state.dump();
        const json rect = state["rect"];
        snapshot(shell, "main", [&shell, &checked, rect](std::optional<Snapshot> shot) {
          ASSERT_TRUE(shot.has_value());
          // The middle of the canvas shows the scene's clear colour (#eef1f5), so the WebGL canvas is
          // composited into the window; the toolbar above it is dark.
          const int cx = static_cast<int>(rect["x"].get<double>() + rect["width"].get<double>() / 2);
          const int cy = static_cast<int>(rect["y"].get<double>() + rect["height"].get<double>() / 2);
          ASSERT_LT(cx, shot->width);
          ASSERT_LT(cy, shot->height);
          const auto mid = shot->rgb(cx, cy);
          EXPECT_NEAR(mid[0], 0xee, 3);
          EXPECT_NEAR(mid[1], 0xf1, 3);
          EXPECT_NEAR(mid[2], 0xf5, 3);
          const auto bar = shot->rgb(cx, 5);
          EXPECT_LT(bar[0] + bar[1] + bar[2], 3 * 96);
          // A file that cannot be opened: the page says so and names it.
          shell.evaluate("main", "window.__devOpen('/nonexistent/folder/missing-model.ifc');");
          const std::string after =
              "(() => { const s = window.__ostrelViewer.state(); return (!s.busy && s.message) ? "
              "Object.assign(s, {lines: window.__ostrelViewer.lines}) : null; })()";
          poll(shell, "main", after, [](const json& v) { return v.is_object(); }, [&shell, &checked, after] {
            shell.evaluate_with_result("main", after, [&shell, &checked](std::optional<std::string> t, std::string) {
              const json s = json::parse(t.value_or("null"), nullptr, false);
              ASSERT_TRUE(s.is_object());
              EXPECT_NE(s["message"].get<std::string>().find("missing-model.ifc"), std::string::npos) << s.dump();
              EXPECT_TRUE(has_line(s["lines"], "[viewer] open /nonexistent/folder/missing-model.ifc")) << s.dump();
              checked = true;
              shell.exit(0);
            });
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  // The error reached the log.
  std::ifstream log(home / "data/org.ostrel.desktop/logs/ostrel.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[viewer] error"), std::string::npos) << text.str();
  remove_home(home);
}


// Starts the real program as a second start, from `cwd`, without waiting; `done` gets its exit
// status once it has ended.
void spawn_second_start(std::vector<std::string> args, const fs::path& cwd, std::function<void(int)> done) {
  std::vector<char*> argv;
  std::string program = OSTREL_BINARY;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(cwd.c_str(), argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
      << (error != nullptr ? error->message : "");
  auto* callback = new std::function<void(int)>(std::move(done));
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto* cb = static_cast<std::function<void(int)>*>(data);
        (*cb)(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        delete cb;
        g_spawn_close_pid(child);
      },
      callback);
}

const char* kPingOk = "(window.__ostrelLines || []).includes('[load] ok ping')";

TEST(Gui, SecondStartHandsOverAfterAcceptance) {
  fs::path home = fresh_home("second");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  write_marker(home);
  std::vector<int> codes;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      spawn_second_start({"notes.txt", "model.ifc"}, home, [&](int code) {
        codes.push_back(code);
        const std::string opened = "(window.__ostrelLines || []).includes('[load] open " + (home / "model.ifc").string() + "')";
        poll(shell, "main", opened, [](const json& v) { return v == true; }, [&] {
          EXPECT_TRUE(shell.window_visible("main"));
          // A start without arguments only brings the window forward; it also ends with 0.
          spawn_second_start({}, home, [&](int code2) {
            codes.push_back(code2);
            shell.exit(0);
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  remove_home(home);
}

TEST(Gui, SecondStartBeforeAcceptanceOpensNothing) {
  fs::path home = fresh_home("second-notice");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  std::vector<int> codes;
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    ASSERT_TRUE(shell.has_window("eula"));
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      spawn_second_start({"model.ifc"}, home, [&](int code) {
        codes.push_back(code);
        EXPECT_TRUE(shell.has_window("eula"));
        poll(shell, "eula", "document.readyState === 'complete' && !!document.getElementById('accept')",
             [](const json& v) { return v == true; }, [&] {
               shell.evaluate("eula", "document.getElementById('accept').click();");
               poll(shell, "main", "true", [&](const json&) { return eula::accepted() && shell.window_visible("main"); },
                    [&] {
                      // Scripts run in the order sent: a hand-over queued earlier would show by now.
                      poll(shell, "main", "(window.__ostrelLines || []).filter(l => l.startsWith('[load] open')).length",
                           [](const json& v) { return v.is_number(); }, [&] {
                             shell.evaluate_with_result(
                                 "main", "(window.__ostrelLines || []).filter(l => l.startsWith('[load] open')).length",
                                 [&](std::optional<std::string> text, std::string) {
                                   EXPECT_EQ(text, "0");
                                   checked = true;
                                   shell.exit(0);
                                 });
                           });
                    });
             });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_TRUE(checked);
  remove_home(home);
}

TEST(Gui, UpdateWindowIsBuiltOnceHidesOnCloseAndMainStillEnds) {
  fs::path home = fresh_home("update-window");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  write_marker(home);
  bool hidden_after_close = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      shell.evaluate("main",
                     "window.__OSTREL__.invoke('update_window_open').then(() => window.__OSTREL__.invoke("
                     "'update_window_open')).then(() => { window.__upd = 'ok'; }, e => { window.__upd = 'err ' + e; });");
      poll(shell, "main", "window.__upd || null", [](const json& v) { return v.is_string(); }, [&] {
        shell.evaluate_with_result("main", "window.__upd", [&](std::optional<std::string> text, std::string) {
          EXPECT_EQ(text, "\"ok\"");
          const auto labels = shell.window_labels();
          EXPECT_EQ(std::count(labels.begin(), labels.end(), "native-update"), 1);
          EXPECT_FALSE(shell.window_visible("native-update"));
          EXPECT_EQ(shell.window_title("native-update"), "Ostrel");
          shell.request_window("native-update", WindowRequest::Show);
          poll(shell, "main", "true", [&](const json&) { return shell.window_visible("native-update"); }, [&] {
            gtk_window_close(shell.gtk_window("native-update"));
            poll(shell, "main", "true",
                 [&](const json&) { return shell.has_window("native-update") && !shell.window_visible("native-update"); },
                 [&] {
                   hidden_after_close = true;
                   // The hidden update window does not keep the program running.
                   gtk_window_close(shell.gtk_window("main"));
                 });
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(hidden_after_close);
  remove_home(home);
}

// A page of another origin inside one of our views: its requests and channel calls reach nothing.
constexpr const char* kHostileFrame = R"HTML(<!DOCTYPE html><html><body><script>
(async function () {
  const report = [];
  async function attempt(name, f) {
    try { report.push(name + ':' + String(await f())); } catch (e) { report.push(name + ':refused'); }
  }
  const post = (cmd, body) => fetch('ostrel://localhost/__ipc/' + cmd,
      { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
      .then(r => r.status);
  await attempt('set', () => post('shared_state_set', { key: 'pwn', value: 1 }));
  await attempt('accept', () => post('eula_accept', { associate: false }));
  await attempt('decline', () => post('eula_decline', {}));
  await attempt('channel', () => window.webkit.messageHandlers.ostrelIpc.postMessage('{"cmd":"eula_decline"}'));
  await attempt('bridge', () => window.__OSTREL__.invoke('eula_decline'));
  // The byte channel exists in our pages' top frames only; without the token a call is refused.
  await attempt('native', () => typeof window.__ostrelNativeChannel !== 'function' ? 'absent' : new Promise((resolve) =>
      window.__ostrelNativeChannel('shared_state_set', '{"key":"pwn","value":1}', '', (kind) => resolve(kind), null)));
  // A form POST navigates a frame of its own.
  await attempt('form', () => new Promise((resolve) => {
    const sink = document.createElement('iframe');
    sink.name = 'sink';
    document.body.appendChild(sink);
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = 'ostrel://localhost/__ipc/eula_decline';
    form.target = 'sink';
    document.body.appendChild(form);
    sink.onload = () => resolve('loaded');
    setTimeout(() => resolve('timeout'), 5000);
    form.submit();
  }));
  await fetch('/done?' + encodeURIComponent(location.search + ' ' + report.join(',')));
})();
</script></body></html>)HTML";

TEST(Gui, CrossOriginFramesReachNoCommand) {
  fs::path home = fresh_home("frames");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  ostrel::testing::LoopbackServer server;
  ostrel::testing::Answer frame = ostrel::testing::Answer::with(200, kHostileFrame);
  frame.headers = {{"Content-Type", "text/html"},
                   {"Cross-Origin-Embedder-Policy", "credentialless"},
                   {"Cross-Origin-Resource-Policy", "cross-origin"}};
  server.answer("/frame", frame);
  server.answer("/done", ostrel::testing::Answer::with(200));
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    ASSERT_TRUE(shell.has_window("eula"));
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      poll(shell, "eula", "document.readyState === 'complete'", [](const json& v) { return v == true; }, [&] {
        for (const char* window : {"main", "eula"}) {
          shell.evaluate(window, "const f = document.createElement('iframe'); f.src = '" + server.base() +
                                     "/frame?w=" + window + "'; document.body.appendChild(f);");
        }
        // A request without any Origin (a frame navigated to the endpoint) is refused too.
        shell.evaluate("main",
                       "const g = document.createElement('iframe'); g.id = 'bare'; "
                       "g.src = 'ostrel://localhost/__ipc/ping'; document.body.appendChild(g);");
        poll(shell, "main", "true", [&](const json&) {
          std::size_t done = 0;
          for (const auto& r : server.requests()) done += r.path.starts_with("/done");
          return done >= 2;
        }, [&] {
          poll(shell, "main",
               "(() => { const d = document.getElementById('bare').contentDocument; "
               "return d && d.body ? d.body.textContent : null; })()",
               [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); }, [&] {
                 shell.evaluate_with_result(
                     "main", "document.getElementById('bare').contentDocument.body.textContent",
                     [&](std::optional<std::string> text, std::string) {
                       EXPECT_NE(text.value_or("").find("accepted only from the application"), std::string::npos)
                           << text.value_or("");
                     });
                 shell.evaluate("main",
                                "window.__OSTREL__.invoke('shared_state_snapshot').then(s => { window.__snap = s; });");
                 poll(shell, "main", "window.__snap ? Object.keys(window.__snap) : null",
                      [](const json& v) { return v.is_array(); }, [&] {
                        // The main page took the byte channel out of reach of later scripts.
                        shell.evaluate_with_result("main",
                                                   "['pwn' in window.__snap, typeof window.__ostrelNativeChannel, "
                                                   "window.__OSTREL__.transport].join()",
                                                   [&](std::optional<std::string> text, std::string) {
                                                     EXPECT_EQ(text, "\"false,undefined,native\"");
                                                     EXPECT_FALSE(eula::accepted());
                                                     EXPECT_TRUE(shell.has_window("eula"));
                                                     checked = true;
                                                     shell.exit(0);
                                                   });
                      });
               });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  for (const auto& r : server.requests()) {
    if (!r.path.starts_with("/done")) continue;
    std::cout << "frame report: " << r.path << "\n";
    EXPECT_NE(r.path.find("native%3Aabsent"), std::string::npos) << r.path;
  }
  EXPECT_FALSE(fs::exists(home / "config/org.ostrel.desktop/eula-accepted"));
  remove_home(home);
}

// A page of another origin never takes over one of our views: whatever leads there (a script, a
// form aimed at the top, in the main or the notice window) the view keeps our page; and the notice
// page gets no bridge.
constexpr const char* kForeignPage = R"HTML(<!DOCTYPE html><html><body><script>
fetch('/loaded?' + encodeURIComponent(location.search + ' bridge=' + typeof window.__OSTREL__));
</script></body></html>)HTML";

TEST(Gui, ForeignPagesNeverTakeOverAView) {
  fs::path home = fresh_home("foreign");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  ostrel::testing::LoopbackServer server;
  ostrel::testing::Answer page = ostrel::testing::Answer::with(200, kForeignPage);
  page.headers = {{"Content-Type", "text/html"}};
  server.answer("/foreign", page);
  server.answer("/loaded", ostrel::testing::Answer::with(200));
  std::string notice_bridge, main_uri, notice_uri;
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    ASSERT_TRUE(shell.has_window("eula"));
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      poll(shell, "eula", "document.readyState === 'complete'", [](const json& v) { return v == true; }, [&] {
        shell.evaluate_with_result("eula", "typeof window.__OSTREL__", [&](std::optional<std::string> t, std::string) {
          notice_bridge = t.value_or("");
        });
        const std::string foreign = server.base() + "/foreign";
        shell.evaluate("main", "location.href = '" + foreign + "?how=script';");
        shell.evaluate_with_result("eula",
                                   "const f = document.createElement('form'); f.method = 'POST'; f.target = '_top';"
                                   "f.action = '" + foreign + "?how=form'; document.body.appendChild(f); f.submit(); true",
                                   [](std::optional<std::string>, std::string) {});
        shell.evaluate("main", "window.__OSTREL__.invoke('shared_state_set', {key: 'after', value: 1});");
        poll(shell, "main", "(window.__ostrelEvents || []).some(e => e.key === 'after')",
             [](const json& v) { return v == true; }, [&] {
               poll(shell, "main", "true", [&](const json&) {
                 std::size_t tried = 0;
                 for (const auto& r : server.requests()) tried += r.path.starts_with("/foreign");
                 return tried >= 2;
               }, [&] {
                 // Time for a page that did load to report itself.
                 shell.evaluate_with_result("main", "window.__t0 = performance.now(); true",
                                            [](std::optional<std::string>, std::string) {});
                 poll(shell, "main", "performance.now() - window.__t0 > 1500", [](const json& v) { return v == true; },
                      [&] {
                        // One after the other: the two views answer from separate web processes, so
                        // the second reply may come first and end the run before the other arrives.
                        shell.evaluate_with_result("main", "location.href", [&](std::optional<std::string> t, std::string) {
                          main_uri = t.value_or("");
                          shell.evaluate_with_result("eula", "location.href", [&](std::optional<std::string> t2, std::string) {
                            notice_uri = t2.value_or("");
                            checked = true;
                            shell.exit(0);
                          });
                        });
                      });
               });
             });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  EXPECT_EQ(notice_bridge, "\"undefined\"");
  EXPECT_TRUE(main_uri.starts_with("\"ostrel://localhost/")) << main_uri;
  EXPECT_TRUE(notice_uri.starts_with("\"eula://localhost/")) << notice_uri;
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.starts_with("/loaded")) << r.path;
  remove_home(home);
}

TEST(Gui, EventPayloadsArriveAsData) {
  fs::path home = fresh_home("proto");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  write_marker(home);
  std::string received, stored;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      shell.evaluate("main",
                     "window.__OSTREL__.invoke('shared_state_set', {key: 'proto', value: "
                     "JSON.parse('{\"__proto__\": {\"polluted\": 1}, \"a\": 1}')});");
      const std::string event =
          "(() => { const e = (window.__ostrelEvents || []).find(e => e.key === 'proto'); "
          "return e ? JSON.stringify(e.value) + '|' + String(({}).polluted) : null; })()";
      poll(shell, "main", event, [](const json& v) { return v.is_string(); }, [&, event] {
        shell.evaluate_with_result("main", event, [&](std::optional<std::string> text, std::string) {
          received = json::parse(text.value_or("null")).get<std::string>();
          shell.evaluate("main", "window.__OSTREL__.invoke('shared_state_snapshot').then(s => { "
                                 "window.__proto = JSON.stringify(s.proto.value); });");
          poll(shell, "main", "window.__proto || null", [](const json& v) { return v.is_string(); }, [&] {
            shell.evaluate_with_result("main", "window.__proto", [&](std::optional<std::string> t, std::string) {
              stored = json::parse(t.value_or("null")).get<std::string>();
              shell.exit(0);
            });
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_EQ(stored, R"({"__proto__":{"polluted":1},"a":1})");
  EXPECT_EQ(received, stored + "|undefined");
  remove_home(home);
}

TEST(Gui, AFailureInTheSetupStepEndsTheStartWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path home = fresh_home("setup-fault");
  RunHooks hooks;
  hooks.fault = [](std::string_view where) {
    if (where == "setup") throw std::runtime_error("test fault");
  };
  EXPECT_EXIT(run_with({"ostrel"}, hooks), ::testing::ExitedWithCode(101), "stopped during start-up: test fault");
  remove_home(home);
}

TEST(Gui, AFailureInASchemeHandlerAnswersAnInternalError) {
  fs::path home = fresh_home("scheme-fault");
  ::setenv("OSTREL_TEST_STEPS", "", 1);  // the shell's test page, no checks
  write_marker(home);
  std::atomic<bool> armed{false};
  std::string status;
  RunHooks hooks;
  hooks.fault = [&](std::string_view where) {
    if (where == "scheme" && armed) throw std::runtime_error("test fault");
  };
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    poll(shell, "main", kPingOk, [](const json& v) { return v == true; }, [&] {
      armed = true;
      shell.evaluate("main", "fetch('ostrel://localhost/index.html').then(r => { window.__s = String(r.status); }, "
                             "e => { window.__s = 'failed'; });");
      poll(shell, "main", "window.__s || null", [](const json& v) { return v.is_string(); }, [&] {
        shell.evaluate_with_result("main", "window.__s", [&](std::optional<std::string> text, std::string) {
          status = text.value_or("");
          armed = false;
          // The program goes on answering.
          shell.evaluate("main", "window.__OSTREL__.invoke('ping').then(p => { window.__p = p.length; });");
          poll(shell, "main", "window.__p || null", [](const json& v) { return v == 21; }, [&] { shell.exit(0); });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_EQ(status, "\"500\"");
  remove_home(home);
}


// --- The viewer with a model -----------------------------------------------------------------------

// Copies the committed fixture house into a case's home and returns its path there.
fs::path house_copy(const fs::path& home, const char* name = "house.ifc") {
  const fs::path to = home / name;
  fs::copy_file(fs::path(OSTREL_GUI_FIXTURES) / "house.ifc", to, fs::copy_options::overwrite_existing);
  return to;
}

// The GlobalId written in the fixture for express id `id` (empty when the record has none).
std::string fixture_global_id(const fs::path& file, long long id) {
  const std::string text = read_file(file);
  const std::string head = "\n#" + std::to_string(id) + "=";
  const auto at = text.find(head);
  if (at == std::string::npos) return {};
  const auto open = text.find("('", at);
  if (open == std::string::npos) return {};
  return text.substr(open + 2, 22);
}

// The viewer's state with its log lines, errors and the canvas rectangle, once `cond` (JavaScript
// over the state `s`) holds; `then` gets it.
void wait_viewer(Shell& shell, const std::string& cond, std::function<void(const json&)> then) {
  const std::string expr =
      "(() => { const v = window.__ostrelViewer; if (!v || !v.ready) return null; "
      "const s = Object.assign(v.state(), {lines: v.lines, errors: v.errors, "
      "rect: document.getElementById('scene').getBoundingClientRect().toJSON()}); "
      "return (" + cond + ") ? s : null; })()";
  auto seen = std::make_shared<json>();
  poll(shell, "main", expr,
       [seen](const json& v) {
         if (!v.is_object()) return false;
         *seen = v;
         return true;
       },
       [seen, then = std::move(then)] { then(*seen); });
}

struct Coverage {
  double share = 0;                // of the canvas's pixels that are not the background
  double cx = 0, cy = 0;           // their centroid, as fractions of the canvas from its top left
};

// Pixels of the canvas rectangle that differ from the scene's clear colour (#eef1f5).
Coverage coverage(const Snapshot& shot, const json& rect) {
  const int x0 = static_cast<int>(rect["x"].get<double>()), y0 = static_cast<int>(rect["y"].get<double>());
  const int w = std::min(static_cast<int>(rect["width"].get<double>()), shot.width - x0);
  const int h = std::min(static_cast<int>(rect["height"].get<double>()), shot.height - y0);
  Coverage c;
  if (w <= 0 || h <= 0) return c;
  long long differ = 0;
  double sx = 0, sy = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto p = shot.rgb(x0 + x, y0 + y);
      if (std::abs(p[0] - 0xee) + std::abs(p[1] - 0xf1) + std::abs(p[2] - 0xf5) > 24) {
        ++differ;
        sx += x;
        sy += y;
      }
    }
  }
  c.share = static_cast<double>(differ) / (static_cast<double>(w) * h);
  if (differ > 0) {
    c.cx = sx / static_cast<double>(differ) / w;
    c.cy = sy / static_cast<double>(differ) / h;
  }
  return c;
}

// The share of the canvas's pixels that differ between two snapshots.
double changed_share(const Snapshot& a, const Snapshot& b, const json& rect) {
  const int x0 = static_cast<int>(rect["x"].get<double>()), y0 = static_cast<int>(rect["y"].get<double>());
  const int w = std::min({static_cast<int>(rect["width"].get<double>()), a.width - x0, b.width - x0});
  const int h = std::min({static_cast<int>(rect["height"].get<double>()), a.height - y0, b.height - y0});
  if (w <= 0 || h <= 0) return 1;
  long long differ = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto p = a.rgb(x0 + x, y0 + y), q = b.rgb(x0 + x, y0 + y);
      differ += std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 24;
    }
  }
  return static_cast<double>(differ) / (static_cast<double>(w) * h);
}

// A press and release of the first mouse button at a point of the window's web view (page
// coordinates), made by the X server itself through XTest: the pointer moves there and the button goes
// down and up, so the click goes through GDK's input devices and WebKit's input handling like a
// person's. (Events put into GDK's queue by hand carry no input device, and core events sent to the
// window are not read by GDK's XInput 2 device manager, so neither reaches the page.)
void click_view(Shell& shell, double x, double y) {
  GtkWidget* top = GTK_WIDGET(shell.gtk_window("main"));
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(top));
  int tx = 0, ty = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(view, top, static_cast<int>(x), static_cast<int>(y), &tx, &ty));
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(top));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(display, &event_base, &error_base, &major, &minor));
  XTestFakeMotionEvent(display, -1, ox + tx, oy + ty, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

// The `n`th load has ended and its last frame is drawn: the page writes "[viewer] complete" then.
std::string loaded(int n) {
  const std::string count = std::to_string(n);
  return "s.loadsEnded >= " + count + " && !s.busy && s.lines.filter(l => l.startsWith('[viewer] complete ')).length >= " +
         count;
}

// The house opened through IFC_AUTO_OPEN: drawn, a click at the centre selects an element that the
// shared "selection" value and the properties panel name, Escape clears it, the tree lists both
// storeys and selects one, hiding the upper storey changes the picture; a file that is not a model
// ends in a message.
TEST(Gui, ViewerShowsSelectsAndHidesTheHouse) {
  fs::path home = fresh_home("house");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  const fs::path junk = home / "not-a-model.ifc";
  std::ofstream(junk) << "This is a shopping list, not a building.\n";
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  auto first = std::make_shared<Snapshot>();
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1), [&](const json& s1) {
      EXPECT_EQ(s1["errors"], json::array()) << s1.dump();
      EXPECT_TRUE(s1["message"].is_null()) << s1.dump();
      EXPECT_EQ(s1["transport"], "native") << s1.dump();
      EXPECT_TRUE(has_line(s1["lines"], "[viewer] open " + house.string())) << s1.dump();
      EXPECT_GT(s1["stats"]["totalMeshes"].get<int>(), 10) << s1.dump();
      EXPECT_GT(s1["triangles"].get<int>(), 100) << s1.dump();
      const auto tree = s1["tree"].get<std::vector<std::string>>();
      EXPECT_NE(std::find(tree.begin(), tree.end(), "Ground floor"), tree.end()) << s1.dump();
      EXPECT_NE(std::find(tree.begin(), tree.end(), "First floor"), tree.end()) << s1.dump();
      const json rect = s1["rect"];
      const long long offset = s1["record"]["offset"].get<long long>();
      snapshot(shell, "main", [&, rect, offset](std::optional<Snapshot> shot1) {
        ASSERT_TRUE(shot1.has_value());
        *first = *shot1;
        const Coverage c = coverage(*shot1, rect);
        // The house fills a good part of the view, around its middle.
        EXPECT_GT(c.share, 0.08);
        EXPECT_NEAR(c.cx, 0.5, 0.15);
        EXPECT_NEAR(c.cy, 0.5, 0.15);
        click_view(shell, rect["x"].get<double>() + rect["width"].get<double>() / 2,
                   rect["y"].get<double>() + rect["height"].get<double>() / 2);
        wait_viewer(shell, "s.selection.selectedId !== null && /Pset_/.test(s.properties)", [&, rect, offset](const json& s2) {
          const long long global = s2["selection"]["selectedId"].get<long long>();
          const std::string gid = fixture_global_id(house, global - offset);
          ASSERT_EQ(gid.size(), 22u) << s2.dump();
          EXPECT_NE(s2["properties"].get<std::string>().find(gid), std::string::npos) << s2.dump();
          // The selected element, highlighted, with its properties beside it.
          snapshot(shell, "main", [&, global, rect, offset](std::optional<Snapshot>) {
          shell.evaluate("main", "window.__OSTREL__.invoke('shared_state_snapshot').then(s => { window.__snap = s; });");
          poll(shell, "main", "window.__snap ? window.__snap.selection.value : null",
               [global](const json& v) { return v.is_object() && v.value("selectedId", json()) == global; }, [&, rect, offset] {
            shell.evaluate("main", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
            wait_viewer(shell, "s.selection.selectedId === null", [&, rect, offset](const json&) {
              // A storey's name in the tree selects the storey.
              shell.evaluate("main", "[...document.querySelectorAll('.tree-label')].find(e => e.textContent === "
                                     "'Ground floor').click();");
              wait_viewer(shell, "s.selection.selectedId !== null", [&, rect, offset](const json& s3) {
                const long long storey = s3["selection"]["selectedId"].get<long long>() - offset;
                EXPECT_NE(read_file(house).find("\n#" + std::to_string(storey) + "=IFCBUILDINGSTOREY("), std::string::npos)
                    << s3.dump();
                shell.evaluate("main", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
                // Frame the whole house again, then hide the upper storey.
                shell.evaluate("main", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Home'}));");
                shell.evaluate("main", "[...document.querySelectorAll('.tree-line')].find(l => "
                                       "l.querySelector('.tree-label').textContent === 'First floor')"
                                       ".querySelector('input').click(); window.__framesAtHide = "
                                       "window.__ostrelViewer.frames;");
                wait_viewer(shell, "s.selection.selectedId === null && s.frames > window.__framesAtHide",
                            [&, rect](const json&) {
                  snapshot(shell, "main", [&, rect](std::optional<Snapshot> shot2) {
                    ASSERT_TRUE(shot2.has_value());
                    EXPECT_GT(changed_share(*first, *shot2, rect), 0.02);
                    EXPECT_GT(coverage(*shot2, rect).share, 0.03);
                    shell.evaluate("main", "window.__devOpen(" + json(junk.string()).dump() + ");");
                    wait_viewer(shell, "!s.busy && s.message !== null", [&](const json& s4) {
                      const std::string message = s4["message"].get<std::string>();
                      EXPECT_NE(message.find("not-a-model.ifc could not be read: it is not an IFC (STEP) file"),
                                std::string::npos)
                          << s4.dump();
                      checked = true;
                      shell.exit(0);
                    });
                  }, "house-upper-storey-hidden.png");
                });
              });
            });
          });
          }, "house-selected.png");
        });
      }, "house.png");
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

// A wall with three openings that are not cut out. The openings start hidden (a click reaches the
// wall); shown from the tree, their translucent boxes share the wall's two faces, and those faces
// draw as an even tint over the wall, not as the stripes of two surfaces fighting over the same
// depth. Ambient occlusion and crease edges are off: their shading in the reveals and lines
// along the boxes would count as changes of tint.
TEST(Gui, ViewerDrawsATranslucentFaceOnACoplanarWallEvenly) {
  fs::path home = fresh_home("opening");
  write_marker(home);
  std::ofstream(home / "config/org.ostrel.desktop/native-renderer.json")
      << R"({"graphics_preset":"quality","ambient_occlusion":"off","edge_enhancement":"off","shadows":"off","motion_fps":60})";
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path model = home / "opening.ifc";
  std::ofstream(model) << R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [ReferenceView]'),'2;1');
FILE_NAME('opening.ifc','2026-01-01T00:00:00',(''),(''),'','','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCDIRECTION((0.,0.,1.));
#3=IFCDIRECTION((1.,0.,0.));
#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);
#5=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#4,$);
#6=IFCGEOMETRICREPRESENTATIONSUBCONTEXT('Body','Model',*,*,*,*,#5,$,.MODEL_VIEW.,$);
#7=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
#8=IFCUNITASSIGNMENT((#7));
#9=IFCPROJECT('0r1N$kJ3xqMGBT8IKBSfO1',$,'Opening',$,$,$,$,(#5),#8);
#10=IFCLOCALPLACEMENT($,#4);
#11=IFCCARTESIANPOINT((3.,0.15));
#12=IFCAXIS2PLACEMENT2D(#11,$);
#13=IFCRECTANGLEPROFILEDEF(.AREA.,$,#12,6.,0.3);
#14=IFCEXTRUDEDAREASOLID(#13,#4,#2,3.);
#15=IFCSHAPEREPRESENTATION(#6,'Body','SweptSolid',(#14));
#16=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));
#17=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'Wall',$,$,#10,#16,$,.STANDARD.);
#18=IFCCARTESIANPOINT((3.,0.15));
#19=IFCAXIS2PLACEMENT2D(#18,$);
#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,#19,1.2,0.3);
#21=IFCCARTESIANPOINT((0.,0.,0.8));
#22=IFCAXIS2PLACEMENT3D(#21,#2,#3);
#23=IFCEXTRUDEDAREASOLID(#20,#22,#2,1.6);
#24=IFCSHAPEREPRESENTATION(#6,'Body','SweptSolid',(#23));
#25=IFCPRODUCTDEFINITIONSHAPE($,$,(#24));
#26=IFCOPENINGELEMENT('1hqIFTRjfV6AWq_bMtnZwI',$,'Opening',$,$,#10,#25,$,.OPENING.);
#27=IFCRELVOIDSELEMENT('3iDjbRMmf7rf_kn$hwbxqj',$,$,$,#17,#26);
#28=IFCCARTESIANPOINT((-1.5,0.,0.));
#29=IFCAXIS2PLACEMENT3D(#28,#2,#3);
#30=IFCLOCALPLACEMENT(#10,#29);
#31=IFCEXTRUDEDAREASOLID(#20,#22,#2,1.6);
#32=IFCSHAPEREPRESENTATION(#6,'Body','SweptSolid',(#31));
#33=IFCPRODUCTDEFINITIONSHAPE($,$,(#32));
#34=IFCOPENINGELEMENT('1hqIFTRjfV6AWq_bMtnZwJ',$,'Opening 2',$,$,#30,#33,$,.OPENING.);
#35=IFCRELVOIDSELEMENT('3iDjbRMmf7rf_kn$hwbxqk',$,$,$,#17,#34);
#36=IFCCARTESIANPOINT((1.5,0.,0.));
#37=IFCAXIS2PLACEMENT3D(#36,#2,#3);
#38=IFCLOCALPLACEMENT(#10,#37);
#39=IFCOPENINGELEMENT('1hqIFTRjfV6AWq_bMtnZwK',$,'Opening 3',$,$,#38,#33,$,.OPENING.);
#40=IFCRELVOIDSELEMENT('3iDjbRMmf7rf_kn$hwbxql',$,$,$,#17,#39);
ENDSEC;
END-ISO-10303-21;
)";
  ::setenv("IFC_AUTO_OPEN", model.c_str(), 1);
  bool checked = false;
  long long hidden_tinted = -1;
  std::string picked, unchecked;
  RunHooks hooks;
  // The opening's tint: red well above blue, where the wall alone is a neutral grey.
  const auto tinted_in = [](const Snapshot& shot, int x, int y) {
    const auto p = shot.rgb(x, y);
    return p[0] - p[2] > 40;
  };
  const auto count_tinted = [&](const Snapshot& shot, const json& rect) {
    long long n = 0;
    const int x0 = static_cast<int>(rect["x"].get<double>()), y0 = static_cast<int>(rect["y"].get<double>());
    const int w = std::min(static_cast<int>(rect["width"].get<double>()), shot.width - x0);
    const int h = std::min(static_cast<int>(rect["height"].get<double>()), shot.height - y0);
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) n += tinted_in(shot, x, y) ? 1 : 0;
    }
    return n;
  };
  const std::string opening_boxes =
      "[...document.querySelectorAll('.tree-line')].filter(l => l.querySelector('.tree-type').textContent === "
      "'IfcOpeningElement').map(l => l.querySelector('input'))";
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    // The openings are sent, but start hidden: the view shows the wall alone, a click reaches the
    // wall, and the tree lists the openings with their boxes unchecked.
    wait_viewer(shell, loaded(1) + " && s.hidden === 3", [&](const json& s0) {
      EXPECT_EQ(s0["meshes"].get<int>(), 4) << s0.dump();
      const json rect0 = s0["rect"];
      const long long offset = s0["record"]["offset"].get<long long>();
      snapshot(shell, "main", [&, rect0, offset](std::optional<Snapshot> shot0) {
        ASSERT_TRUE(shot0.has_value());
        hidden_tinted = count_tinted(*shot0, rect0);
        // Below the middle opening: its hole is cut through the wall, so the centre shows no wall.
        click_view(shell, rect0["x"].get<double>() + rect0["width"].get<double>() / 2,
                   rect0["y"].get<double>() + rect0["height"].get<double>() * 0.645);
        wait_viewer(shell, "s.selection.selectedId !== null", [&, offset](const json& s1) {
          picked = "#" + std::to_string(s1["selection"]["selectedId"].get<long long>() - offset);
          shell.evaluate("main", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                                 "[...document.querySelectorAll('.tree-line')].find(l => l.querySelector('.tree-label')"
                                 ".textContent === 'Elements outside the structure').querySelector('.tree-toggle').click();");
          poll(shell, "main", opening_boxes + ".map(c => c.checked ? 'on' : 'off').join(',')",
               [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); }, [&] {
            shell.evaluate_with_result("main", opening_boxes + ".map(c => c.checked ? 'on' : 'off').join(',')",
                                       [&](std::optional<std::string> t, std::string) { unchecked = t.value_or(""); });
            // Shown again from the tree: the three translucent faces over the wall.
            shell.evaluate("main", opening_boxes + ".forEach(c => c.click()); window.__framesAtShow = "
                                   "window.__ostrelViewer.frames;");
            wait_viewer(shell, "s.hidden === 0 && s.frames > window.__framesAtShow", [&](const json& s) {
      const json rect = s["rect"];
      snapshot(shell, "main", [&, rect](std::optional<Snapshot> shot) {
        ASSERT_TRUE(shot.has_value());
        const int x0 = static_cast<int>(rect["x"].get<double>()), y0 = static_cast<int>(rect["y"].get<double>());
        const int w = std::min(static_cast<int>(rect["width"].get<double>()), shot->width - x0);
        const int h = std::min(static_cast<int>(rect["height"].get<double>()), shot->height - y0);
        const auto tinted = [&](int x, int y) { return tinted_in(*shot, x, y); };
        // Each row crosses the three faces once each: six changes between tint and wall at most,
        // where stripes give dozens.
        long long changes = 0, rows = 0, tinted_pixels = 0;
        for (int y = y0; y < y0 + h; ++y) {
          long long row_changes = 0;
          bool any = false;
          for (int x = x0; x < x0 + w; ++x) {
            const bool t = tinted(x, y);
            any = any || t;
            tinted_pixels += t ? 1 : 0;
            if (x > x0 && t != tinted(x - 1, y)) ++row_changes;
          }
          if (!any) continue;
          ++rows;
          changes += row_changes;
        }
        ASSERT_GT(tinted_pixels, 1000) << "no tinted face in view";
        EXPECT_LT(static_cast<double>(changes) / static_cast<double>(rows), 7.0) << changes << " changes in " << rows << " rows";
        checked = true;
        shell.exit(0);
      }, "opening.png");
            });
          });
        });
      }, "opening-hidden.png");
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  EXPECT_LT(hidden_tinted, 50);
  EXPECT_EQ(picked, "#17");
  EXPECT_EQ(unchecked, "\"off,off,off\"");
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

// With every run kept in the disk cache, a second open of the same file is served from it and shows
// the same picture; a second start of the program with another file (a backslash in its name) opens
// it in this window, under the name as given.
TEST(Gui, ViewerReopensFromTheDiskCacheAndTakesASecondStartsFile) {
  fs::path home = fresh_home("house-cache");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  // A backslash is an ordinary character of a file name: the hand-over keeps it.
  const fs::path other = house_copy(home, "other\\house.ifc");
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  ::setenv("OSTREL_CACHE_MIN_MESH_MS", "0", 1);
  auto first = std::make_shared<Snapshot>();
  std::vector<int> codes;
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1), [&](const json& s5) {
      EXPECT_GT(s5["stats"]["parseTimeMs"].get<double>(), 0.0) << s5.dump();
      const int meshes = s5["meshes"].get<int>();
      EXPECT_GT(meshes, 0);
      const json rect = s5["rect"];
      snapshot(shell, "main", [&, rect, meshes](std::optional<Snapshot> shot3) {
        ASSERT_TRUE(shot3.has_value());
        *first = *shot3;
        shell.evaluate("main", "window.__devOpen(" + json(house.string()).dump() + ");");
        wait_viewer(shell, loaded(2), [&, rect, meshes](const json& s6) {
          EXPECT_EQ(s6["stats"]["parseTimeMs"].get<double>(), 0.0) << s6.dump();
          EXPECT_EQ(s6["meshes"].get<int>(), meshes);
          EXPECT_TRUE(s6["message"].is_null()) << s6.dump();
          snapshot(shell, "main", [&, rect](std::optional<Snapshot> shot4) {
            ASSERT_TRUE(shot4.has_value());
            EXPECT_LT(changed_share(*first, *shot4, rect), 0.005);
            // The hand-over of a second start: its file opens here, and the start ends with 0.
            ::unsetenv("IFC_AUTO_OPEN");
            spawn_second_start({other.filename().string()}, home, [&](int code) {
              codes.push_back(code);
              wait_viewer(shell, loaded(3), [&](const json& s7) {
                EXPECT_EQ(s7["file"], other.string()) << s7.dump();
                EXPECT_TRUE(has_line(s7["lines"], "[viewer] open " + other.string())) << s7.dump();
                EXPECT_GT(s7["meshes"].get<int>(), 0) << s7.dump();
                checked = true;
                shell.exit(0);
              });
            });
          }, "house-from-cache.png");
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  EXPECT_EQ(codes, std::vector<int>{0});
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_CACHE_MIN_MESH_MS");
  remove_home(home);
}

// A second open while a large model streams stops that stream at once: the second model is drawn
// alone, the first one's stream ends stopped on the native side, and nothing of it arrives later.
TEST(Gui, ASecondOpenStopsTheModelThatStreams) {
  fs::path home = fresh_home("stop");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  // Large enough that its stream still runs when the second open comes (seconds of meshing).
  constexpr int kWalls = 60000;
  const fs::path big = home / "many-walls.ifc";
  std::ofstream(big, std::ios::binary) << testing::walls_model(kWalls, {.per_row = 300});
  const fs::path house = house_copy(home);
  ::setenv("IFC_AUTO_OPEN", big.c_str(), 1);
  // However fast the meshing and however loaded the machine, the stream is still running when the
  // second open comes: each announced batch is followed by a pause that a stop cuts short.
  ::setenv("OSTREL_TEST_STREAM_PAUSE_MS", "250", 1);
  const std::string first_key = big.string() + "#1";
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, "s.lines.some(l => l.startsWith('[viewer] first-shard '))", [&](const json& s1) {
      EXPECT_EQ(s1["loadsEnded"], 0) << s1.dump();
      shell.evaluate("main", "window.__devOpen(" + json(house.string()).dump() + ");");
      wait_viewer(shell, loaded(1), [&](const json& s2) {
        EXPECT_EQ(s2["file"], house.string()) << s2.dump();
        EXPECT_TRUE(has_line(s2["lines"], "[viewer] stopped " + big.string())) << s2.dump();
        EXPECT_EQ(s2["errors"], json::array()) << s2.dump();
        EXPECT_TRUE(s2["message"].is_null()) << s2.dump();
        const int meshes = s2["meshes"].get<int>();
        EXPECT_GT(meshes, 10);
        EXPECT_LT(meshes, 200);  // the house's own, none of the walls
        // The first stream ends stopped on the native side (once its running pass is through).
        const std::string status = "(window.__OSTREL__.invoke('get_native_geometry_cache_stream_status', {cacheKey: " +
                                   json(first_key).dump() + "}).then(r => { window.__first = r; }), " +
                                   "window.__first || null)";
        auto first = std::make_shared<json>();
        poll(shell, "main", status,
             [first](const json& v) {
               if (!v.is_object() || !v.value("failed", false)) return false;
               *first = v;
               return true;
             },
             [&, first, meshes] {
          EXPECT_EQ((*first)["errorMessage"], "the stream was stopped: another model was opened") << first->dump();
          EXPECT_EQ((*first)["done"], false) << first->dump();
          EXPECT_LT((*first)["readyMeshes"].get<int>(), kWalls) << first->dump();
          // Nothing of the first model came after the house was drawn.
          wait_viewer(shell, "true", [&, meshes](const json& s3) {
            EXPECT_EQ(s3["meshes"].get<int>(), meshes);
            EXPECT_EQ(s3["loadsEnded"], 1);
            checked = true;
            shell.exit(0);
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_TEST_STREAM_PAUSE_MS");
  remove_home(home);
}

// The house, then a small LAS scan handed over by a second start: the scan is drawn beside the
// model (the picture changes, the model stays) and the Scans list gives its count.
TEST(Gui, ViewerDrawsAScanBesideTheHouse) {
  fs::path home = fresh_home("house-scan");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  // A red grid of 60 by 60 points over the house, 1.5 m above its roof, in the house's coordinates.
  testing::LasFixture las;
  las.format = 2;
  las.max = {15, 13, 7.5};
  las.min = {-5, -5, 7.5};
  for (int i = 0; i < 60; ++i) {
    for (int j = 0; j < 60; ++j) {
      las.points.push_back({-500 + i * 34, -500 + j * 30, 750, 100, 2, 255, 0, 0});
    }
  }
  {
    std::ofstream out(home / "scan.las", std::ios::binary);
    const auto bytes = testing::las_bytes(las);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  std::vector<int> codes;
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1), [&](const json& s1) {
      const json rect = s1["rect"];
      const int meshes = s1["meshes"].get<int>();
      snapshot(shell, "main", [&, rect, meshes](std::optional<Snapshot> alone) {
        ASSERT_TRUE(alone.has_value());
        ::unsetenv("IFC_AUTO_OPEN");
        spawn_second_start({"scan.las"}, home, [&, rect, meshes, alone](int code) {
          codes.push_back(code);
          // The list is brought up to date when the stream has ended and its session is closed.
          const std::string done = "s.scans.length === 1 && s.scans[0].state === 'done' && "
                                   "s.scanList[0] === 'scan.las: 3,600 points'";
          wait_viewer(shell, done, [&, rect, meshes, alone](const json& s2) {
            EXPECT_EQ(s2["scans"][0]["points"], 3600) << s2.dump();
            EXPECT_EQ(s2["scanList"], json::array({"scan.las: 3,600 points"})) << s2.dump();
            EXPECT_EQ(s2["meshes"].get<int>(), meshes);
            EXPECT_EQ(s2["file"], house.string());
            EXPECT_TRUE(s2["message"].is_null()) << s2.dump();
            // Two frames drawn after the scan ended, so that the window shows its points even when
            // a loaded machine draws slowly.
            shell.evaluate("main",
                           "window.__ostrelViewer.viewer.nextFrame().then(() => window.__ostrelViewer.viewer.nextFrame())"
                           ".then(() => { window.__scanDrawn = true; });");
            poll(shell, "main", "window.__scanDrawn === true", [](const json& v) { return v == true; }, [&, rect, alone] {
              snapshot(shell, "main", [&, rect, alone](std::optional<Snapshot> with) {
                ASSERT_TRUE(with.has_value());
                EXPECT_GT(changed_share(*alone, *with, rect), 0.01);
                checked = true;
                shell.exit(0);
              }, "house-and-scan.png");
            });
          });
        });
      }, "house-before-scan.png");
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  EXPECT_EQ(codes, std::vector<int>{0});
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

}  // namespace
// The export buttons in the real window. With the save test mode, "Save as IFC…" and "Export GLB…"
// write their files into the test folder and say where; the saved IFC opens again in the same window
// with as many meshes, and the GLB passes the glTF validator. Without the test mode the real save
// dialog opens; cancelling it writes nothing and says nothing.
TEST(Gui, ExportButtonsSaveAndACancelledDialogWritesNothing) {
  fs::path home = fresh_home("export");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  const fs::path saves = home / "saves";
  ::setenv("OSTREL_NATIVE_RENDERER_SMOKE", "1", 1);
  ::setenv("OSTREL_SAVE_TEST_DIR", saves.c_str(), 1);
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  bool dialog_seen = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1), [&](const json& s1) {
      const int meshes = s1["meshes"].get<int>();
      shell.evaluate("main", "document.getElementById('save-ifc-button').click();");
      wait_viewer(shell, "s.exportsEnded >= 1", [&, meshes](const json& s2) {
        const fs::path ifc = saves / "house.ifc";
        EXPECT_EQ(s2["status"].get<std::string>().rfind("Saved " + ifc.string() + " (", 0), 0u) << s2.dump();
        EXPECT_TRUE(fs::exists(ifc));
        shell.evaluate("main", "document.getElementById('export-glb-button').click();");
        wait_viewer(shell, "s.exportsEnded >= 2", [&, meshes, ifc](const json& s3) {
          const fs::path glb = saves / "house.glb";
          EXPECT_EQ(s3["status"].get<std::string>().rfind("Saved " + glb.string() + " (", 0), 0u) << s3.dump();
          const std::string validate = std::string("'") + OSTREL_NODE_BINARY + "' '" + OSTREL_GLB_VALIDATOR + "' '" +
                                       glb.string() + "'";
          EXPECT_EQ(std::system(validate.c_str()), 0);
          shell.evaluate("main", "window.__devOpen(" + json(ifc.string()).dump() + ");");
          wait_viewer(shell, loaded(2), [&, meshes](const json& s4) {
            EXPECT_EQ(s4["errors"], json::array()) << s4.dump();
            EXPECT_EQ(s4["meshes"].get<int>(), meshes) << s4.dump();
            // The real dialog: it opens, and is cancelled.
            ::unsetenv("OSTREL_NATIVE_RENDERER_SMOKE");
            shell.on_save_dialog = [&](GtkNativeDialog* dialog) {
              dialog_seen = true;
              gtk_native_dialog_hide(dialog);
            };
            const auto before = std::distance(fs::directory_iterator(saves), fs::directory_iterator());
            shell.evaluate("main", "document.getElementById('export-glb-button').click();");
            wait_viewer(shell, "s.exportsEnded >= 3", [&, before](const json& s5) {
              EXPECT_TRUE(dialog_seen);
              EXPECT_TRUE(has_line(s5["lines"], "[export] cancelled")) << s5.dump();
              EXPECT_EQ(s5["status"].get<std::string>().rfind("Saved ", 0), std::string::npos) << s5.dump();
              EXPECT_EQ(std::distance(fs::directory_iterator(saves), fs::directory_iterator()), before);
              checked = true;
              shell.exit(0);
            });
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_NATIVE_RENDERER_SMOKE");
  ::unsetenv("OSTREL_SAVE_TEST_DIR");
  remove_home(home);
}

// "Save as IFC…" with another schema chosen beside it: the house (an IFC4 file) is written as IFC4X3,
// the file's header names that schema, the page lists the conversion's warnings (none for this house)
// and the saved file opens again with as many meshes.
TEST(Gui, SaveAsIfcInAnotherSchemaWritesThatSchemaAndReopens) {
  fs::path home = fresh_home("schema");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  const fs::path saves = home / "saves";
  ::setenv("OSTREL_NATIVE_RENDERER_SMOKE", "1", 1);
  ::setenv("OSTREL_SAVE_TEST_DIR", saves.c_str(), 1);
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1), [&](const json& s1) {
      const int meshes = s1["meshes"].get<int>();
      shell.evaluate("main",
                     "document.getElementById('save-ifc-schema').value = 'IFC4X3';"
                     "document.getElementById('save-ifc-button').click();");
      const std::string ended =
          "s.exportsEnded >= 1 && Object.assign(s, {warnings: Array.from("
          "document.querySelectorAll('#export-warnings li'), li => li.textContent), "
          "warningsHidden: document.getElementById('export-warnings').hidden})";
      wait_viewer(shell, ended, [&, meshes](const json& s2) {
        const fs::path ifc = saves / "house.ifc";
        EXPECT_EQ(s2["status"].get<std::string>().rfind("Saved " + ifc.string() + " (", 0), 0u) << s2.dump();
        ASSERT_TRUE(fs::exists(ifc));
        const std::string text = read_file(ifc);
        EXPECT_NE(text.find("FILE_SCHEMA(('IFC4X3_ADD2'));"), std::string::npos);
        EXPECT_EQ(s2["warnings"], json::array()) << s2.dump();
        EXPECT_TRUE(s2["warningsHidden"].get<bool>()) << s2.dump();
        shell.evaluate("main", "window.__devOpen(" + json(ifc.string()).dump() + ");");
        wait_viewer(shell, loaded(2), [&, meshes](const json& s3) {
          EXPECT_EQ(s3["errors"], json::array()) << s3.dump();
          EXPECT_EQ(s3["meshes"].get<int>(), meshes) << s3.dump();
          checked = true;
          shell.exit(0);
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_NATIVE_RENDERER_SMOKE");
  ::unsetenv("OSTREL_SAVE_TEST_DIR");
  remove_home(home);
}


namespace {

// The state of an auxiliary page (settings, tables, export, popup) in window `label`, once `cond`
// (JavaScript over the state `s`) holds.
void wait_page(Shell& shell, const std::string& label, const std::string& cond, std::function<void(const json&)> then) {
  const std::string expr =
      "(() => { const p = window.__ostrelPage; if (!p) return null; "
      "const s = Object.assign(p.state(), {errors: p.errors, title: document.title}); "
      "return (" + cond + ") ? s : {unmet: s}; })()";
  auto seen = std::make_shared<json>();
  poll(shell, label, expr,
       [seen](const json& v) {
         if (!v.is_object() || v.contains("unmet")) return false;
         *seen = v;
         return true;
       },
       [seen, then = std::move(then)] { then(*seen); });
}

// Waits until `ready` holds, checking on the main loop every 50 ms.
void wait_until(Shell& shell, std::function<bool()> ready, std::function<void()> then) {
  poll(shell, "main", "true", [ready = std::move(ready)](const json&) { return ready(); }, std::move(then));
}

// The center pixel of the main view, drawn afresh.
const char* kSample = "window.__ostrelViewer.viewer.sample().center";

}  // namespace

// The settings window: built once and raised again by a second click, titled in the language of
// "locale"; lowering the exposure there darkens the main view. The export window cannot be closed
// while the page says an export runs. The properties' pop-out shows the selected wall in an
// inspection popup that shows itself once drawn.
TEST(Gui, SettingsWindowExposureExportGuardAndInspectionPopup) {
  fs::path home = fresh_home("settings");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1) + " && s.settingsApplied >= 1", [&](const json& s1) {
      EXPECT_EQ(s1["errors"], json::array()) << s1.dump();
      EXPECT_TRUE(has_line(s1["lines"], "[viewer] settings applied")) << s1.dump();
      shell.evaluate_with_result("main", kSample, [&](std::optional<std::string> before_text, std::string) {
        const json before = json::parse(before_text.value_or("null"), nullptr, false);
        shell.evaluate("main", "document.getElementById('settings-button').click();");
        wait_until(shell, [&] { return shell.has_window("native-settings"); }, [&, before] {
          // The controls are drawn once the page has read the settings.
          wait_page(shell, "native-settings", "s.changes === 0 && document.getElementById('settings-exposure') !== null",
                    [&, before](const json& p1) {
            EXPECT_EQ(p1["errors"], json::array()) << p1.dump();
            EXPECT_EQ(shell.window_title("native-settings"), "Ostrel — Settings");
            // A second click raises the same window.
            shell.request_window("native-settings", WindowRequest::Hide);
            shell.evaluate("main", "document.getElementById('settings-button').click();");
            wait_until(shell, [&] { return shell.window_visible("native-settings"); }, [&, before] {
              const auto labels = shell.window_labels();
              EXPECT_EQ(std::count(labels.begin(), labels.end(), "native-settings"), 1);
              // Exposure down: the view is drawn darker.
              shell.evaluate("native-settings",
                             "(() => { const r = document.getElementById('settings-exposure'); r.value = '0.5'; "
                             "r.dispatchEvent(new Event('change')); })();");
              wait_page(shell, "native-settings", "s.changes >= 1", [&, before](const json& p2) {
              EXPECT_EQ(p2["errors"], json::array()) << p2.dump();
              wait_viewer(shell, "s.settingsApplied >= 2 && s.look.direct < 1.0", [&, before](const json&) {
                shell.evaluate_with_result("main", kSample, [&, before](std::optional<std::string> after_text, std::string) {
                  const json after = json::parse(after_text.value_or("null"), nullptr, false);
                  ASSERT_TRUE(before.is_array() && after.is_array()) << before << after;
                  EXPECT_LT(after[0].get<int>() + after[1].get<int>() + after[2].get<int>(),
                            before[0].get<int>() + before[1].get<int>() + before[2].get<int>() - 15)
                      << before << " then " << after;
                  // Titles follow "locale".
                  shell.evaluate("main", "window.__OSTREL__.invoke('shared_state_set', {key: 'locale', value: 'de'});");
                  wait_until(shell, [&] { return shell.window_title("native-settings") == "Ostrel — Einstellungen"; }, [&] {
                    // The export window refuses to close while the page says busy.
                    shell.evaluate("main", "document.getElementById('export-button').click();");
                    wait_until(shell, [&] { return shell.has_window("native-export"); }, [&] {
                      wait_page(shell, "native-export", "s.models === 1", [&](const json&) {
                        shell.evaluate("main",
                                       "window.__OSTREL__.invoke('shared_state_set', {key: 'export.window.status', "
                                       "value: {busy: true}}).then(() => { window.__busySet = true; });");
                        poll(shell, "main", "window.__busySet === true", [](const json& v) { return v == true; }, [&] {
                          gtk_window_close(shell.gtk_window("native-export"));
                          const std::string notice =
                              "window.__OSTREL__.invoke('shared_state_snapshot', {}).then(s => { window.__notice = "
                              "JSON.stringify(s.notice || null); }); window.__notice || null";
                          poll(shell, "main", notice,
                               [](const json& v) {
                                 return v.is_string() && v.get<std::string>().find("Export is in progress") != std::string::npos;
                               },
                               [&] {
                                 EXPECT_TRUE(shell.has_window("native-export"));
                                 shell.evaluate("main",
                                                "window.__OSTREL__.invoke('shared_state_set', {key: 'export.window.status', "
                                                "value: {busy: false}}).then(() => { window.__busyCleared = true; });");
                                 poll(shell, "main", "window.__busyCleared === true", [](const json& v) { return v == true; }, [&] {
                                   gtk_window_close(shell.gtk_window("native-export"));
                                   wait_until(shell, [&] { return !shell.has_window("native-export"); }, [&] {
                                     // The inspection popup of a selected wall.
                                     shell.evaluate("main", "window.__ostrelViewer.viewer.selectExpress(57, false);");
                                     wait_viewer(shell, "s.properties.includes('South wall G')", [&](const json&) {
                                       shell.evaluate("main", "document.getElementById('popout-button').click();");
                                       wait_until(shell, [&] { return shell.has_window("native-popup-inspection"); }, [&] {
                                         wait_page(shell, "native-popup-inspection", "s.shown && s.text.includes('South wall G')",
                                                   [&](const json& pop) {
                                                     EXPECT_EQ(pop["kind"], "inspection");
                                                     wait_until(shell, [&] { return shell.window_visible("native-popup-inspection"); }, [&] {
                                                       checked = true;
                                                       shell.exit(0);
                                                     });
                                                   });
                                       });
                                     });
                                   });
                                 });
                               });
                        });
                      });
                    });
                  });
                });
              });
              });
            });
          });
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

// With the saved-views test switch on, the first stored view is applied once the house has opened:
// the camera moves to it (read back in IFC world metres), its wall is selected and highlighted
// without framing, and the page logs what it resolved. Saving the view again stores it beside.
TEST(Gui, SavedViewMovesTheCameraAndSelects) {
  fs::path home = fresh_home("bcf");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  const std::string wall = fixture_global_id(house, 57);
  ASSERT_EQ(wall.size(), 22u);
  const json document = {
      {"version", 1},
      {"author", "Tester"},
      {"views",
       json::array({{{"id", "1b4e28ba-2fa1-4d2e-8b3c-0123456789ab"},
         {"title", "South"},
         {"viewpoint",
          {{"camera", {{"position", {4.0, -18.0, 6.0}}, {"direction", {0.0, 0.8, -0.6}}, {"up", {0.0, 0.6, 0.8}}, {"fieldOfView", 50.0}}},
           {"selected", {wall, "0000000000000000000000"}}}},
         {"comments", json::array()}}})}};
  std::ofstream(home / "config/org.ostrel.desktop/native-bcf.json") << document.dump();
  ::setenv("OSTREL_NATIVE_BCF_PANEL_TEST", "1", 1);
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1) + " && s.viewsApplied >= 1 && s.properties.includes('South wall G')", [&](const json& s) {
      EXPECT_EQ(s["errors"], json::array()) << s.dump();
      const std::string line = s["viewLine"].get<std::string>();
      EXPECT_TRUE(has_line(s["lines"], line));
      EXPECT_EQ(line.rfind("[viewer] view applied 1b4e28ba-2fa1-4d2e-8b3c-0123456789ab selected 1/2 hidden 0/0 camera ", 0), 0u) << line;
      // The camera as read back from the view.
      std::istringstream words(line.substr(line.find(" camera ") + 8));
      double x = 0, y = 0, z = 0, dx = 0, dy = 0, dz = 0;
      std::string direction;
      words >> x >> y >> z >> direction >> dx >> dy >> dz;
      EXPECT_EQ(direction, "direction");
      EXPECT_NEAR(x, 4.0, 1e-3);
      EXPECT_NEAR(y, -18.0, 1e-3);
      EXPECT_NEAR(z, 6.0, 1e-3);
      EXPECT_NEAR(dx, 0.0, 1e-3);
      EXPECT_NEAR(dy, 0.8, 1e-3);
      EXPECT_NEAR(dz, -0.6, 1e-3);
      const long long offset = s["record"]["offset"].get<long long>();
      EXPECT_EQ(s["selection"]["selectedId"], offset + 57) << s.dump();
      EXPECT_EQ(s["selection"]["multi"], json::array({offset + 57}));
      EXPECT_NE(s["properties"].get<std::string>().find("South wall G"), std::string::npos);
      // Saving the view stores a second one, read back from the document.
      shell.evaluate("main", "document.getElementById('views-save').click();");
      wait_viewer(shell, "s.views.stores >= 1 && s.views.views === 2", [&](const json&) {
        const json stored = json::parse(read_file(home / "config/org.ostrel.desktop/native-bcf.json"), nullptr, false);
        ASSERT_TRUE(stored.is_object());
        ASSERT_EQ(stored["views"].size(), 2u);
        const json vp = stored["views"][1]["viewpoint"];
        EXPECT_EQ(vp["selected"], json::array({wall})) << vp.dump();
        EXPECT_NEAR(vp["camera"]["position"][1].get<double>(), -18.0, 1e-3) << vp.dump();
        checked = true;
        shell.exit(0);
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_NATIVE_BCF_PANEL_TEST");
  remove_home(home);
}

// A grid added to the house is drawn over it once the native side has checked the overlay; the
// grids popover hides it again.
TEST(Gui, GridOverlayIsDrawnAndHidden) {
  fs::path home = fresh_home("grids");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home, "house-grid.ifc");
  std::string text = read_file(house);
  const auto data_end = text.rfind("ENDSEC;");
  ASSERT_NE(data_end, std::string::npos);
  text.insert(data_end,
              "#9001=IFCGRID('1GridTestGuid00000000AA',$,'Main grid',$,$,#9002,$,(#9010,#9011),(#9012),$,$);\n"
              "#9002=IFCLOCALPLACEMENT($,#9003);\n#9003=IFCAXIS2PLACEMENT3D(#9004,$,$);\n"
              "#9004=IFCCARTESIANPOINT((0.,0.,0.));\n"
              "#9010=IFCGRIDAXIS('1',#9020,.T.);\n#9011=IFCGRIDAXIS('2',#9021,.T.);\n#9012=IFCGRIDAXIS('A',#9022,.T.);\n"
              "#9020=IFCPOLYLINE((#9030,#9031));\n#9021=IFCPOLYLINE((#9032,#9033));\n#9022=IFCPOLYLINE((#9034,#9035));\n"
              "#9030=IFCCARTESIANPOINT((0.,-2.));\n#9031=IFCCARTESIANPOINT((0.,12.));\n"
              "#9032=IFCCARTESIANPOINT((8.,-2.));\n#9033=IFCCARTESIANPOINT((8.,12.));\n"
              "#9034=IFCCARTESIANPOINT((-2.,0.));\n#9035=IFCCARTESIANPOINT((10.,0.));\n");
  std::ofstream(house, std::ios::binary | std::ios::trunc) << text;
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1) + " && s.grids.line !== null", [&](const json& s) {
      EXPECT_EQ(s["errors"], json::array()) << s.dump();
      EXPECT_EQ(s["grids"]["line"], "[viewer] grids 1 buckets 3 axes") << s.dump();
      EXPECT_EQ(s["grids"]["drawn"], 1);
      const json rect = s["rect"];
      snapshot(shell, "main", [&, rect](std::optional<Snapshot> with) {
        ASSERT_TRUE(with.has_value());
        shell.evaluate("main",
                       "document.getElementById('grids-button').click(); "
                       "(() => { const b = document.querySelector('#grids-popover input[type=checkbox]'); b.checked = false; "
                       "b.dispatchEvent(new Event('change')); })();");
        wait_viewer(shell, "s.grids.drawn === 0", [&, rect, with](const json&) {
          snapshot(shell, "main", [&, rect, with](std::optional<Snapshot> without) {
            ASSERT_TRUE(without.has_value());
            EXPECT_GT(changed_share(*with, *without, rect), 0.001);
            checked = true;
            shell.exit(0);
          }, "house-without-grid.png");
        });
      }, "house-with-grid.png");
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

// The resting frame of the built-in settings: the sun's shadows, ambient occlusion, crease edges
// and a multisampled target. Switching each off (and to 8 samples) through the setters the settings page calls, and
// the page's revision key, changes the picture and the view still draws the house.
TEST(Gui, RestingFrameOcclusionEdgesAndSamplesFollowTheSettings) {
  fs::path home = fresh_home("effects");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home);
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1) + " && s.settingsApplied >= 1 && s.frame.edgeLine !== null", [&](const json& s1) {
      EXPECT_EQ(s1["errors"], json::array()) << s1.dump();
      EXPECT_TRUE(s1["look"]["ambientOcclusion"].get<bool>()) << s1.dump();
      EXPECT_GT(s1["frame"]["edgeCount"].get<int>(), 100) << s1.dump();
      shell.evaluate_with_result("main", "window.__ostrelViewer.viewer.sample()", [&](std::optional<std::string> first, std::string) {
        const json a = json::parse(first.value_or("null"), nullptr, false);
        ASSERT_TRUE(a.is_object()) << first.value_or("");
        EXPECT_GT(a["covered"].get<double>(), 0.05) << a;
        wait_viewer(shell, "s.frame.ambientOcclusion && s.frame.edges && s.frame.samples >= 1", [&, a](const json& s2) {
          // The defaults' shadows are drawn at rest: the first settings read equals the defaults.
          EXPECT_TRUE(s2["look"]["shadows"].get<bool>()) << s2.dump();
          EXPECT_TRUE(s2["frame"]["shadows"].get<bool>()) << s2.dump();
          const json rect = s2["rect"];
          const int samples = s2["frame"]["samples"].get<int>();
          snapshot(shell, "main", [&, rect, a, samples](std::optional<Snapshot> with) {
            ASSERT_TRUE(with.has_value());
            shell.evaluate("main",
                           "(async () => { const i = window.__OSTREL__.invoke; "
                           "await i('renderer_ao_settings_set', {ambientOcclusion: 'off'}); "
                           "await i('renderer_edge_settings_set', {edgeEnhancement: 'off'}); "
                           "await i('renderer_quality_settings_set', {antialiasing: 'msaa8'}); "
                           "await i('renderer_shadow_settings_set', {shadows: 'off'}); "
                           "await i('shared_state_set', {key: 'renderer.settings.rev', value: 1}); })();");
            wait_viewer(shell, "!s.look.ambientOcclusion && !s.look.creaseEdges && !s.look.shadows && s.look.samples === 8 && s.frames > 0",
                        [&, rect, a, samples, with](const json&) {
              shell.evaluate_with_result("main", "window.__ostrelViewer.viewer.sample()",
                                         [&, rect, a, samples, with](std::optional<std::string> second, std::string) {
                const json b = json::parse(second.value_or("null"), nullptr, false);
                ASSERT_TRUE(b.is_object()) << second.value_or("");
                // The house is still there, about as large.
                EXPECT_NEAR(b["covered"].get<double>(), a["covered"].get<double>(), 0.05) << a << b;
                wait_viewer(shell, "!s.frame.ambientOcclusion && !s.frame.edges && !s.frame.shadows", [&, rect, samples, with](const json& s3) {
                  // 8 samples where the context has them, else as many as it has (never fewer than before).
                  EXPECT_GE(s3["frame"]["samples"].get<int>(), samples) << s3.dump();
                  snapshot(shell, "main", [&, rect, with](std::optional<Snapshot> without) {
                    ASSERT_TRUE(without.has_value());
                    EXPECT_GT(changed_share(*with, *without, rect), 0.01);
                    checked = true;
                    shell.exit(0);
                  }, "house-plain.png");
                });
              });
            });
          }, "house-occlusion-edges.png");
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

// The house with a beam through its south wall and two slabs beside it sharing a face: the Clash
// panel lists the one clash with its depth, the touch only with "also list touching", and a click
// on the clash row selects both elements and frames the contact, which changes the picture.
TEST(Gui, ClashPanelListsTheBeamAndSelectsIt) {
  fs::path home = fresh_home("clash");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home, "house-clash.ifc");
  std::string text = read_file(house);
  const auto data_end = text.rfind("ENDSEC;");
  ASSERT_NE(data_end, std::string::npos);
  std::string extra = "#9100=IFCLOCALPLACEMENT($,#4);\n";
  // A box product: its profile's corner at (x, y), extruded from z by dz.
  const auto add_box = [&extra](int id, const char* keyword, const char* name, double x, double y, double z, double dx,
                                double dy, double dz) {
    extra += fmt::format("#{}=IFCCARTESIANPOINT(({},{}));\n", id, x + dx / 2, y + dy / 2);
    extra += fmt::format("#{}=IFCAXIS2PLACEMENT2D(#{},$);\n", id + 1, id);
    extra += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,#{},{},{});\n", id + 2, id + 1, dx, dy);
    extra += fmt::format("#{}=IFCCARTESIANPOINT((0.,0.,{}));\n", id + 3, z);
    extra += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", id + 4, id + 3);
    extra += fmt::format("#{}=IFCEXTRUDEDAREASOLID(#{},#{},#2,{});\n", id + 5, id + 2, id + 4, dz);
    extra += fmt::format("#{}=IFCSHAPEREPRESENTATION(#6,'Body','SweptSolid',(#{}));\n", id + 6, id + 5);
    extra += fmt::format("#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", id + 7, id + 6);
    extra += fmt::format("#{}={}('{}',#11,'{}',$,$,#9100,#{},$,$);\n", id + 8, keyword,
                         fmt::format("0ClashTestGuid{:04d}0000AA", id - 9000).substr(0, 22), name, id + 7);
  };
  add_box(9110, "IFCBEAM", "Beam through", 4.0, -1.0, 1.5, 0.3, 3.0, 0.3);
  add_box(9130, "IFCSLAB", "Slab east", 20.0, 0.0, 0.0, 2.0, 2.0, 0.2);
  add_box(9150, "IFCSLAB", "Slab west", 22.0, 0.0, 0.0, 2.0, 2.0, 0.2);
  text.insert(data_end, extra);
  std::ofstream(house, std::ios::binary | std::ios::trunc) << text;
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    wait_viewer(shell, loaded(1), [&](const json&) {
      shell.evaluate("main", "document.getElementById('clash-button').click(); document.getElementById('clash-run').click();");
      wait_viewer(shell, "/\\(0\\)$/.test(s.clash.line ?? '')", [&](const json& s1) {
        EXPECT_EQ(s1["errors"], json::array()) << s1.dump();
        ASSERT_EQ(s1["clash"]["rows"].size(), 1u) << s1.dump();
        const json row = s1["clash"]["rows"][0];
        EXPECT_EQ(row["kind"], 0);
        EXPECT_EQ(row["measure"], "\u2248 300.0 mm") << row.dump();
        EXPECT_EQ(std::set<std::string>({row["a"].get<std::string>(), row["b"].get<std::string>()}),
                  std::set<std::string>({"Beam through", "South wall G"}));
        shell.evaluate("main", "document.getElementById('clash-touching').click(); document.getElementById('clash-run').click();");
        wait_viewer(shell, "/\\(1\\)$/.test(s.clash.line ?? '')", [&](const json& s2) {
          const json rows = s2["clash"]["rows"];
          ASSERT_GT(rows.size(), 1u) << s2.dump();
          EXPECT_EQ(rows[0]["kind"], 0);  // clashes first
          bool slabs = false;
          for (const json& r : rows) {
            EXPECT_TRUE(r["kind"] == 0 || r["measure"] == "touching") << r.dump();
            slabs = slabs || (r["kind"] == 2 && std::set<std::string>({r["a"].get<std::string>(), r["b"].get<std::string>()}) ==
                                                    std::set<std::string>({"Slab east", "Slab west"}));
          }
          EXPECT_TRUE(slabs) << rows.dump();
          const json rect = s2["rect"];
          snapshot(shell, "main", [&, rect](std::optional<Snapshot> before) {
            ASSERT_TRUE(before.has_value());
            shell.evaluate("main", "document.querySelector('#clash-panel .clash-row').click();");
            wait_viewer(shell, "s.selection.multi.length === 2", [&, rect, before](const json& s3) {
              EXPECT_NE(s3["selection"]["selectedId"], nullptr);
              snapshot(shell, "main", [&, rect, before](std::optional<Snapshot> after) {
                ASSERT_TRUE(after.has_value());
                EXPECT_GT(changed_share(*before, *after, rect), 0.001);
                checked = true;
                shell.exit(0);
              }, "house-clash-picked.png");
            });
          }, "house-clash-list.png");
        });
      });
    });
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  remove_home(home);
}

}  // namespace ostrel::shell

namespace ostrel::shell {
namespace {

// Steps of a case run one after another on the main loop; each calls `next` once its wait is met.
using Step = std::function<void(std::function<void()> next)>;

void run_steps(std::shared_ptr<std::vector<Step>> steps, std::size_t i = 0) {
  if (i >= steps->size()) return;
  (*steps)[i]([steps, i] { run_steps(steps, i + 1); });
}

// A frame drawn after now, then a snapshot of the main window.
void fresh_snapshot(Shell& shell, std::function<void(std::optional<Snapshot>)> done, std::string png) {
  shell.evaluate("main", "window.__f = window.__ostrelViewer.frames; window.__ostrelViewer.viewer.requestRender();");
  wait_viewer(shell, "s.frames > window.__f", [&shell, done = std::move(done), png](const json&) {
    snapshot(shell, "main", done, png);
  });
}

// Types `text` into the value cell of the properties panel's row `name` (within the group titled
// `group`) and presses Enter.
std::string type_into(const std::string& group, const std::string& name, const std::string& text) {
  return "(() => { const g = [...document.querySelectorAll('#properties .prop-group')].find(d => "
         "d.querySelector('summary').textContent === " + json(group).dump() + "); "
         "const td = [...g.querySelectorAll('tr')].find(tr => tr.querySelector('th').textContent === " + json(name).dump() +
         ").querySelector('td'); td.click(); const i = td.querySelector('input'); i.value = " + json(text).dump() + "; "
         "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); })();";
}

void key(Shell& shell, const std::string& label, const std::string& init) {
  shell.evaluate(label, "window.dispatchEvent(new KeyboardEvent('keydown', " + init + "));");
}

}  // namespace

// The house with a door in an opening of its south wall, whose property set the other outer walls
// share. Delete on the wall lists the wall, the opening and the door in the confirmation; confirming
// removes the wall from the view and the tree; Ctrl+Z gives back the first picture, Ctrl+Shift+Z
// deletes again; a confirmation closed by the window manager deletes nothing. Values typed into the
// properties panel show at once, marked, land in the edit snapshot, a value the property cannot
// take is refused in its field, and "Save as IFC…" writes the edits (the shared set copied for the
// edited wall alone) while the source file stays as it was.
TEST(Gui, EditsDeleteUndoRedoAndTypedValues) {
  fs::path home = fresh_home("edits");
  write_marker(home);
  ::unsetenv("OSTREL_TEST_STEPS");
  const fs::path house = house_copy(home, "house-edits.ifc");
  std::string text = read_file(house);
  const auto data_end = text.rfind("ENDSEC;");
  ASSERT_NE(data_end, std::string::npos);
  text.insert(data_end,
              "#300=IFCOPENINGELEMENT('0EditTestOpening000001',#11,'Door opening',$,$,$,$,$,.OPENING.);\n"
              "#301=IFCRELVOIDSELEMENT('0EditTestVoids00000001',#11,$,$,#57,#300);\n"
              "#302=IFCDOOR('0EditTestDoor000000001',#11,'Front door',$,$,$,$,$,$,$,.DOOR.,$,$);\n"
              "#303=IFCRELFILLSELEMENT('0EditTestFills00000001',#11,$,$,#300,#302);\n");
  std::ofstream(house, std::ios::binary | std::ios::trunc) << text;
  const fs::path saves = home / "saves";
  ::setenv("OSTREL_NATIVE_RENDERER_SMOKE", "1", 1);
  ::setenv("OSTREL_SAVE_TEST_DIR", saves.c_str(), 1);
  ::setenv("IFC_AUTO_OPEN", house.c_str(), 1);
  bool checked = false;
  struct Seen {
    json rect;
    long long offset = 0;
    std::string model;
    std::vector<Snapshot> shots;
    std::uint64_t revision = 0;
  };
  auto seen = std::make_shared<Seen>();
  RunHooks hooks;
  hooks.after_setup = [&](Shell& shell) {
    add_deadline(shell);
    const std::string select_wall = "window.__ostrelViewer.viewer.selectExpress(57, false);";
    const std::string wall_selected = "s.selection.selectedId === " + std::string("s.record.offset + 57") +
                                      " && /Pset_WallCommon/.test(s.properties)";
    auto steps = std::make_shared<std::vector<Step>>();
    auto& st = *steps;
    st.push_back([&, seen](auto next) {
      wait_viewer(shell, loaded(1), [&, seen, next](const json& s) {
        EXPECT_EQ(s["errors"], json::array()) << s.dump();
        seen->rect = s["rect"];
        seen->offset = s["record"]["offset"].get<long long>();
        seen->model = s["record"]["id"].get<std::string>();
        fresh_snapshot(shell, [seen, next](std::optional<Snapshot> shot) {
          ASSERT_TRUE(shot.has_value());
          seen->shots.push_back(*shot);
          next();
        }, "edits-before.png");
      });
    });
    // Delete on the wall: the confirmation lists it with what depends on it.
    st.push_back([&, seen, select_wall, wall_selected](auto next) {
      shell.evaluate("main", select_wall);
      wait_viewer(shell, wall_selected, [&, next](const json&) {
        key(shell, "main", "{key: 'Delete'}");
        poll(shell, "native-edit-confirm",
             "[...document.querySelectorAll('.delete-list li')].map(li => li.textContent)",
             [](const json& v) {
               return v == json({"IFCWALL South wall G", "IFCOPENINGELEMENT Door opening", "IFCDOOR Front door"});
             },
             [&, next] {
               key(shell, "native-edit-confirm", "{key: 'Enter'}");
               next();
             });
      });
    });
    st.push_back([&, seen](auto next) {
      wait_viewer(shell,
                  "s.edits.deleted.length === 3 && s.edits.undo === 1 && (() => { const e = "
                  "[...document.querySelectorAll('.tree-label')].find(e => e.textContent === 'South wall G'); "
                  "return !e || e.closest('li').hidden; })()",
                  [&, seen, next](const json& s) {
        const long long o = seen->offset;
        EXPECT_EQ(s["edits"]["deleted"], json({o + 57, o + 300, o + 302})) << s.dump();
        fresh_snapshot(shell, [seen, next](std::optional<Snapshot> shot) {
          ASSERT_TRUE(shot.has_value());
          EXPECT_GT(changed_share(seen->shots[0], *shot, seen->rect), 0.002);
          next();
        }, "edits-deleted.png");
      });
    });
    // Ctrl+Z brings the wall back (selected, as it was when deleted): without the selection, the
    // first picture again.
    st.push_back([&, seen](auto next) {
      key(shell, "main", "{key: 'z', ctrlKey: true}");
      wait_viewer(shell, "s.edits.deleted.length === 0 && s.edits.redo === 1 && s.selection.selectedId !== null",
                  [&, seen, next](const json&) {
        key(shell, "main", "{key: 'Escape'}");
        wait_viewer(shell, "s.selection.selectedId === null", [&, seen, next](const json&) {
          fresh_snapshot(shell, [seen, next](std::optional<Snapshot> shot) {
            ASSERT_TRUE(shot.has_value());
            EXPECT_LT(changed_share(seen->shots[0], *shot, seen->rect), 0.0005);
            next();
          }, "edits-undone.png");
        });
      });
    });
    st.push_back([&](auto next) {
      key(shell, "main", "{key: 'Z', ctrlKey: true, shiftKey: true}");
      wait_viewer(shell, "s.edits.deleted.length === 3 && s.edits.undo === 1 && s.edits.redo === 0", [&, next](const json&) {
        key(shell, "main", "{key: 'z', ctrlKey: true}");
        wait_viewer(shell, "s.edits.deleted.length === 0", [next](const json&) { next(); });
      });
    });
    // A confirmation closed by the window manager cancels the request.
    st.push_back([&, seen, select_wall, wall_selected](auto next) {
      shell.evaluate("main", select_wall);
      wait_viewer(shell, wall_selected, [&, seen, next](const json&) {
        key(shell, "main", "{key: 'Delete'}");
        wait_viewer(shell, "s.edits.request !== null", [&, seen, next](const json& s) {
          seen->revision = s["edits"]["revision"].get<std::uint64_t>();
          poll(shell, "native-edit-confirm", "document.querySelectorAll('.delete-list li').length",
               [](const json& v) { return v == 3; },
               [&, seen, next] {
                 GtkWindow* confirm = shell.gtk_window("native-edit-confirm");
                 ASSERT_NE(confirm, nullptr);
                 gtk_window_close(confirm);
                 wait_viewer(shell, "s.edits.request === null && s.edits.revision > " + std::to_string(seen->revision),
                             [&, next](const json& s2) {
                   EXPECT_EQ(s2["edits"]["deleted"], json::array()) << s2.dump();
                   // The deletion that Ctrl+Z took back waits on the redo stack as before.
                   EXPECT_EQ(s2["edits"]["redo"], 1) << s2.dump();
                   next();
                 });
               });
        });
      });
    });
    // Typed values: a label, a boolean that refuses "maybe", and the Name.
    st.push_back([&, wall_selected](auto next) {
      shell.evaluate("main", type_into("Pset_WallCommon", "FireRating", "REI 90"));
      wait_viewer(shell, "s.edits.made === 1 && /FireRating\\s+REI 90/.test(s.properties) && "
                         "document.querySelectorAll('#properties tr.edited').length === 1",
                  [&, next](const json& s) {
        // A new edit is undone first, and nothing is left to redo.
        EXPECT_EQ(s["edits"]["undo"], 1) << s.dump();
        EXPECT_EQ(s["edits"]["redo"], 0) << s.dump();
        shell.evaluate("main", type_into("Pset_WallCommon", "IsExternal", "maybe"));
        wait_viewer(shell, "(document.querySelector('#properties .field-error:not([hidden])') || {}).textContent === "
                           "'Enter true or false'",
                    [&, next](const json& s2) {
          EXPECT_EQ(s2["edits"]["made"], 1) << s2.dump();
          shell.evaluate("main", "document.querySelector('#properties input.invalid').dispatchEvent("
                                 "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
          shell.evaluate("main", type_into("Attributes", "Name", "Wall renamed"));
          wait_viewer(shell, "s.edits.made === 2 && document.querySelector('.prop-name').textContent === 'Wall renamed' && "
                             "s.tree.includes('Wall renamed') && !s.tree.includes('South wall G')",
                      [&, next](const json&) { snapshot(shell, "main", [next](std::optional<Snapshot>) { next(); }, "edits-typed.png"); });
        });
      });
    });
    st.push_back([&, seen](auto next) {
      shell.evaluate("main", "window.__OSTREL__.invoke('shared_state_snapshot').then(s => { window.__snap = s; });");
      poll(shell, "main", "window.__snap ? window.__snap['native.edits'].value.snapshot.overlays : null",
           [seen](const json& overlays) {
             if (!overlays.is_object() || !overlays.contains(seen->model)) return false;
             const json log = json::parse(overlays[seen->model].get<std::string>(), nullptr, false);
             if (!log.is_object() || log["mutations"].size() != 2) return false;
             const json& p = log["mutations"][0];
             const json& a = log["mutations"][1];
             EXPECT_EQ(p["type"], "UPDATE_PROPERTY");
             EXPECT_EQ(p["entityId"], 57);
             EXPECT_EQ(p["psetName"], "Pset_WallCommon");
             EXPECT_EQ(p["propName"], "FireRating");
             EXPECT_EQ(p["newValue"], "REI 90");
             EXPECT_EQ(p["valueType"], 0);
             EXPECT_EQ(a["type"], "UPDATE_ATTRIBUTE");
             EXPECT_EQ(a["attributeName"], "Name");
             EXPECT_EQ(a["newValue"], "Wall renamed");
             return true;
           },
           next);
    });
    st.push_back([&, house, saves, text](auto next) {
      shell.evaluate("main", "document.getElementById('save-ifc-button').click();");
      wait_viewer(shell, "s.exportsEnded >= 1", [&, house, saves, text, next](const json& s) {
        const fs::path ifc = saves / "house-edits.ifc";
        EXPECT_EQ(s["status"].get<std::string>().rfind("Saved " + ifc.string() + " (", 0), 0u) << s.dump();
        const std::string out = read_file(ifc);
        EXPECT_NE(out.find("#57=IFCWALL('04q9yzEC8EkrMwkHpI2rBF',#11,'Wall renamed',"), std::string::npos);
        EXPECT_NE(out.find("IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('REI 90'),$)"), std::string::npos);
        // The other walls keep the shared set and its value.
        EXPECT_NE(out.find("#175=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('REI 60'),$);"), std::string::npos);
        EXPECT_EQ(read_file(house), text);
        next();
      });
    });
    st.push_back([&](auto) {
      checked = true;
      shell.exit(0);
    });
    run_steps(steps);
  };
  EXPECT_EQ(run_with({"ostrel"}, hooks), 0);
  EXPECT_TRUE(checked);
  ::unsetenv("IFC_AUTO_OPEN");
  ::unsetenv("OSTREL_NATIVE_RENDERER_SMOKE");
  ::unsetenv("OSTREL_SAVE_TEST_DIR");
  remove_home(home);
}

}  // namespace ostrel::shell
