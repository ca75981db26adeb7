#pragma once
// The windowing layer: windows by label, each with one WebKitWebView and its own user content
// manager; our "ostrel" scheme serving the web-file table and the IPC endpoint; events and scripts
// to web views; the async runtime. Window operations run on the GTK main thread; the AppHandle
// entry points marshal there from any thread.

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "panel_state/state_hub.hpp"
#include "shell/reply_files.hpp"
#include "shell/task_pool.hpp"

namespace ostrel {
struct Invocation;
}

namespace ostrel::shell {

inline constexpr std::string_view kScheme = "ostrel";
inline constexpr std::string_view kOrigin = "ostrel://localhost";

// Whether a document address is one of the application's own pages, the only documents that get
// the bridge and the scripts added for every view.
[[nodiscard]] bool app_page(std::string_view uri);

// Whether a web view may show a document at its top level: the application's pages, and the
// notice page in the notice window. Every other top-level navigation is refused, and native
// events and the shell's scripts go only to a view that shows one of these.
[[nodiscard]] bool top_level_allowed(std::string_view label, std::string_view uri);

// The bridge, holding `token`, the secret that every IPC call must carry.
std::string bridge_script(std::string_view token);

// The folder of the web-process module that carries byte replies (beside the program, in
// ../lib/ostrel/web-extensions); none when the module is not there, and the pages then use the
// scheme alone.
std::optional<std::string> web_extension_dir();
std::string_view webview_policy_script();

// Runs `f` on the GTK main thread: at once when called there, else queued to the main loop.
void run_on_main(std::function<void()> f);

// Queues `f` to the GTK main loop from any thread, the main thread included; queued work runs in
// the order it was posted.
void post_to_main(std::function<void()> f);

class Shell final : public AppHandle {
 public:
  using EvalResult = std::function<void(std::optional<std::string> json, std::string error)>;

  Shell();
  ~Shell() override;

  // AppHandle
  panel_state::SharedState& shared_state() override { return state_; }
  void emit_all(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  void request_window(std::string_view label, WindowRequest request) override;
  void evaluate(std::string_view label, std::string script) override;
  std::expected<void, std::string> open_window(const WindowOptions& options) override;
  // The same, on the loop thread only.
  std::expected<void, std::string> open_window_here(const WindowOptions& options);
  void exit(int code) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  // GTK's file chooser in save mode, run on the main loop.
  std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogOptions& options) override;
  Result set_window_title(std::string_view label, std::string title) override;
  Result set_keep_above(std::string_view label, bool above) override;
  Result destroy_window(std::string_view label) override;

  // Registers the schemes on the shared web context. Call once before the first window.
  void register_schemes();

  // A script added at document start to every web view created afterwards.
  void add_init_script(std::string script);

  // Runs the main loop until the last window closes or `exit`; returns the exit code.
  int run_loop();

  // Evaluates a script (after commit) and hands its value as JSON text, main thread only.
  void evaluate_with_result(std::string_view label, std::string script, EvalResult done);

  // Window facts, main thread only.
  [[nodiscard]] std::vector<std::string> window_labels() const;
  [[nodiscard]] std::optional<std::string> window_title(std::string_view label) const;
  [[nodiscard]] bool window_visible(std::string_view label) const;
  [[nodiscard]] GtkWindow* gtk_window(std::string_view label) const;
  [[nodiscard]] std::optional<std::string> label_of(WebKitWebView* view) const;

  // Called at the start of every scheme request; tests make it throw.
  std::function<void(std::string_view where)> fault_hook;

  // Called on the main loop once a save dialog is up (tests answer it from here).
  std::function<void(GtkNativeDialog* dialog)> on_save_dialog;

  // Called when a web view's window is created and destroyed (plug-ins hook in here).
  std::function<void(std::string_view label, GtkWindow*)> on_window_created;
  std::function<void(std::string_view label, GtkWindow*)> on_window_closing;

 private:
  struct PendingEval {
    std::string script;
    EvalResult done;  // may be empty
    bool own_page_only = false;  // dropped unless the view shows one of our pages then
  };
  struct Window {
    Shell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool committed = false;
    bool hide_on_close = false;
    bool minimizable = true;
    bool maximizable = true;
    WindowEvents events;
    std::vector<PendingEval> pending;
  };

  Window* find(std::string_view label) const;
  std::expected<std::optional<std::string>, std::string> save_dialog_here(const SaveDialogOptions& options);
  // Runs `op` on the loop thread and waits for it (at once on the loop thread); fails when the
  // loop has ended.
  Result on_loop(std::function<Result()> op);
  void run_eval(Window& w, PendingEval eval);
  void handle_scheme(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request, const std::string& command);
  void handle_channel(Window& w, JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_native_call(Window& w, WebKitUserMessage* message);
  std::optional<bool> route(Invocation inv);
  static std::string internal_error_text(std::string_view command);
  void forget_window(Window* w);
  void quit_loop();

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void guard_scheme(Shell* shell, WebKitURISchemeRequest* request, const std::function<void()>& body);
  static void on_eula_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer w);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer w);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer w);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer w);
  static void on_destroy(GtkWidget* widget, gpointer w);
  static void on_realize(GtkWidget* widget, gpointer w);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer w);
  static gboolean on_channel(WebKitUserContentManager* ucm, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer w);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer w);

  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread only
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  std::vector<std::string> init_scripts_;
  std::string ipc_token_;  // random per process, known to our pages' top frames only
  // The memory files of byte replies through the web-process module; shared with replies in flight.
  std::shared_ptr<ReplyFiles> reply_files_ = std::make_shared<ReplyFiles>();
  panel_state::SharedState state_;
  TaskPool workers_;
  TaskPool blocking_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exiting_ = false;
  std::atomic<bool> loop_over_{false};
};

}  // namespace ostrel::shell
