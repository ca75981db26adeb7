#include "shell/run.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "lib/env.hpp"
#include "lib/logging.hpp"
#include "lib/panic.hpp"
#include "lib/startup.hpp"
#include "shell/plugins.hpp"
#include "updater/updater.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "lib/handover.hpp"

namespace ostrel::shell {

namespace {

constexpr std::string_view kVersion = OSTREL_VERSION;

// The application context: the configuration the shell is built with.
struct AppContext {
  WindowOptions main_window;
  std::vector<std::string> init_scripts;
};

AppContext build_context() {
  AppContext ctx;
  ctx.main_window.label = std::string(lib::kMainLabel);
  ctx.main_window.url = "index.html";
  ctx.main_window.title = "Ostrel Desktop";
  ctx.main_window.width = 1400;
  ctx.main_window.height = 900;
  ctx.main_window.visible = false;
  // Test-only: the shell's test page instead of the viewer runs the named checks after its ping.
  // No command is involved.
  if (auto steps = env_text("OSTREL_TEST_STEPS")) {
    ctx.main_window.url = "test.html";
    json list = json::array();
    std::string_view rest = *steps;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (!one.empty()) list.push_back(std::string(one));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    ctx.init_scripts.push_back("window.__ostrelTestSteps = " + dump_compact(list) + ";");
  }
  return ctx;
}

struct ContextJob {
  AppContext result;
  bool failed = false;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = build_context();
  } catch (...) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n",
                 describe_current_exception().c_str());
    job->failed = true;
  }
  return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it; exits with 101 when
// the thread cannot be started or the build fails.
AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    report_panic("unable to create thread with 8MiB stack");
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed) std::exit(101);
  return std::move(job.result);
}

}  // namespace

int run_with(std::vector<std::string> args, const RunHooks& hooks) {
  // Each label is traced by the code that carries the step out, right before it does.
  auto trace = [&](std::string_view step) {
    if (hooks.trace) hooks.trace(step);
  };
  logging::init_silent();

  // 1. The panic hook, owning the one installed before it.
  trace("panic_hook");
  install_panic_hook();

  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "Ostrel Desktop needs a graphical display\n");
    return 101;
  }

  // 2. The single-instance plug-in; its callback reaches the shell once that exists.
  Shell* handover_target = nullptr;
  trace("single_instance");
  SingleInstance single(kSingleInstanceName, [&handover_target](std::vector<std::string> handed, std::string cwd) {
    if (handover_target != nullptr) lib::handover(*handover_target, std::move(handed), cwd);
  });

  // 3. The shell with the managed state; the context-menu policy is an initialisation script of
  // every web view; dialogs, the opener and HTTP answer through the plug-in router.
  Shell shell;
  shell.fault_hook = hooks.fault;
  handover_target = &shell;
  trace("window_state");
  plugins::install_window_state(shell);

  // 4. The "eula" scheme with our own; 5, 6. the setup step and the dispatcher are bound below
  // and in the scheme handler.
  trace("schemes");
  shell.register_schemes();

  // 7. The application context.
  trace("context");
  AppContext ctx = build_context_on_thread();
  for (auto& script : ctx.init_scripts) shell.add_init_script(std::move(script));

  // 8. The application is built: a second start hands its command line over and ends here.
  trace("build");
  if (single.claim(args) == SingleInstance::Outcome::HandedOver) return 0;

  lib::SetupContext setup_ctx;
  setup_ctx.args = args;
  set_process_args(args);
  setup_ctx.version = std::string(kVersion);
  struct TraceBridge {
    const RunHooks* hooks;
  } bridge{&hooks};
  setup_ctx.trace = [](void* c, std::string_view step) {
    auto* b = static_cast<TraceBridge*>(c);
    if (b->hooks->trace) b->hooks->trace(step);
  };
  setup_ctx.trace_context = &bridge;

  // 9. The loop runs. When it is ready the main window is created hidden and the setup step runs.
  struct Ready {
    Shell* shell;
    AppContext* ctx;
    lib::SetupContext* setup;
    const RunHooks* hooks;
  } ready{&shell, &ctx, &setup_ctx, &hooks};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        // Nothing may escape into the loop: a start that fails here is reported and ends with 101.
        try {
          if (r->hooks->trace) r->hooks->trace("window_main");
          if (auto opened = r->shell->open_window(r->ctx->main_window); !opened) {
            std::fprintf(stderr, "the main window could not be created: %s\n", opened.error().c_str());
          }
          if (r->hooks->trace) r->hooks->trace("setup");
          if (r->hooks->fault) r->hooks->fault("setup");
          if (auto done = lib::setup(*r->shell, *r->setup); !done) {
            report_panic("Failed to setup app: " + done.error());
            std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
            std::_Exit(101);
          }
          if (r->hooks->after_setup) r->hooks->after_setup(*r->shell);
        } catch (...) {
          const std::string text = describe_current_exception();
          report_panic("start-up: " + text);
          std::fprintf(stderr, "Ostrel Desktop stopped during start-up: %s\n", text.c_str());
          spdlog::default_logger_raw()->flush();
          std::_Exit(101);
        }
        return G_SOURCE_REMOVE;
      },
      &ready, nullptr);
  trace("loop");
  updater::attach_app(&shell);
  const int code = shell.run_loop();
  updater::attach_app(nullptr);
  handover_target = nullptr;
  trace("exit");
  spdlog::default_logger_raw()->flush();
  return code;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return run_with(std::move(args), {});
}

}  // namespace ostrel::shell
