#include "shell/shell.hpp"

#include <spdlog/spdlog.h>

#include <gio/gunixfdlist.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <condition_variable>
#include <thread>

#include "eula/eula.hpp"
#include "lib/dispatcher.hpp"
#include "lib/panic.hpp"
#include "shell/plugins.hpp"
#include "shell/web_files.hpp"
#include "web_extension/channel_protocol.hpp"

namespace ostrel::shell {

namespace {

std::thread::id g_main_thread = std::this_thread::get_id();

gboolean run_queued(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  run_guarded("main loop task", *f);
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string json_string(std::string_view s) { return dump_compact(json(std::string(s))); }

void add_security_headers(SoupMessageHeaders* headers) {
  soup_message_headers_append(headers, "Cross-Origin-Embedder-Policy", "credentialless");
  soup_message_headers_append(headers, "Cross-Origin-Opener-Policy", "same-origin");
}

// Whether the scheme request, or the channel message, being handled on the main thread has been
// answered.
bool g_request_answered = false;
bool g_channel_answered = false;

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string_view reply_kind,
            const void* data, std::size_t size, bool security_headers) {
  g_request_answered = true;
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(data, size), static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (security_headers) add_security_headers(headers);
  if (!reply_kind.empty()) soup_message_headers_append(headers, "x-ostrel-reply", std::string(reply_kind).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_reply(WebKitURISchemeRequest* request, const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      finish(request, 200, "application/json", "json", reply.text.data(), reply.text.size(), false);
      break;
    case Reply::Kind::Bytes:
      // Scheme requests do not take files; a file's bytes reaching here would be sent as none.
      if (reply.file) {
        const std::string body = json_string("The reply's bytes did not arrive");
        finish(request, 500, "application/json", "error", body.data(), body.size(), false);
        break;
      }
      finish(request, 200, "application/octet-stream", "bytes", reply.bytes.data(), reply.bytes.size(), false);
      break;
    case Reply::Kind::Error: {
      const std::string body = json_string(reply.text);
      finish(request, 400, "application/json", "error", body.data(), body.size(), false);
      break;
    }
  }
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return out;
  std::uint8_t chunk[65536];
  for (;;) {
    gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  g_object_unref(body);
  return out;
}

// 32 random bytes as hex, from the kernel.
std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no randomness for the IPC token");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// A reply of the byte channel, made ready on the replying thread (bytes written into a memory
// file, or the file a command answered with) and sent on the main thread.
struct ChannelReply {
  const char* kind = channel_protocol::kJson;
  std::string text;
  std::uint64_t length = 0;
  int fd = -1;
  std::uint32_t slot = 0;  // 0: `fd` is this reply's own
};

ChannelReply channel_reply(ReplyFiles& files, Reply reply) {
  ChannelReply out;
  switch (reply.kind) {
    case Reply::Kind::Json:
      out.text = std::move(reply.text);
      break;
    case Reply::Kind::Error:
      out.kind = channel_protocol::kError;
      out.text = std::move(reply.text);
      break;
    case Reply::Kind::Bytes: {
      // Bytes a file holds go as that file: the module reads them from it as from a memory file.
      if (reply.file && reply.file->length() > 0) {
        out.fd = ::dup(reply.file->fd());
        if (out.fd < 0) {
          out.kind = channel_protocol::kError;
          out.text = "The reply could not be handed to the page: " + std::generic_category().message(errno);
          break;
        }
        out.kind = channel_protocol::kBytes;
        out.length = reply.file->length();
        break;
      }
      // An empty reply (most batches have no instanced shard) needs no file: the module makes an
      // empty buffer, and no kept file is held up by it.
      if (reply.bytes.empty()) {
        out.kind = channel_protocol::kBytes;
        break;
      }
      auto filled = files.fill(reply.bytes);
      if (!filled) {
        out.kind = channel_protocol::kError;
        out.text = "The reply could not be handed to the page: " + filled.error().message();
        break;
      }
      out.kind = channel_protocol::kBytes;
      out.length = reply.bytes.size();
      out.fd = filled->fd;
      out.slot = filled->slot;
      break;
    }
  }
  return out;
}

// Main thread. The reply's own file is closed here; a kept one comes back with the module's release.
void send_channel_reply(WebKitUserMessage* message, ChannelReply& r) {
  GUnixFDList* fds = nullptr;
  if (r.fd >= 0) {
    fds = g_unix_fd_list_new();
    if (g_unix_fd_list_append(fds, r.fd, nullptr) < 0) {
      g_clear_object(&fds);
      r.kind = channel_protocol::kError;
      r.text = "The reply could not be handed to the page";
      r.length = 0;
    }
    if (r.slot == 0) ::close(r.fd);
  }
  GVariant* params = g_variant_new(channel_protocol::kReplyType, r.kind, r.text.c_str(),
                                   static_cast<guint64>(r.length), static_cast<guint32>(r.slot));
  WebKitUserMessage* answer = fds != nullptr
                                  ? webkit_user_message_new_with_fd_list(channel_protocol::kCall, params, fds)
                                  : webkit_user_message_new(channel_protocol::kCall, params);
  webkit_user_message_send_reply(message, answer);
  if (fds != nullptr) g_object_unref(fds);
}

// Addresses of the user scripts: every document of the application, and the notice page. A page
// of any other origin that a view ends up showing gets none of them.
constexpr const char* kAppPages[] = {"ostrel://localhost/*", nullptr};
constexpr const char* kOwnPages[] = {"ostrel://localhost/*", "eula://localhost/*", nullptr};
constexpr const char* kNoticePages[] = {"eula://localhost/*", nullptr};

}  // namespace

std::optional<std::string> web_extension_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto dir = (exe.parent_path() / ".." / "lib" / "ostrel" / "web-extensions").lexically_normal();
  if (!std::filesystem::is_regular_file(dir / "libostrel-web-extension.so", ec)) return std::nullopt;
  return dir.string();
}

bool app_page(std::string_view uri) { return uri.starts_with(std::string(kOrigin) + "/"); }

bool top_level_allowed(std::string_view label, std::string_view uri) {
  if (app_page(uri)) return true;
  return label == eula::kWindowLabel && uri.starts_with(eula::kPageAddress);
}

void run_on_main(std::function<void()> f) {
  if (std::this_thread::get_id() == g_main_thread) {
    run_guarded("main loop task", f);
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(f)),
                             free_queued);
}

void post_to_main(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(f)), free_queued);
}

Shell::Shell()
    : workers_("async worker", std::max(2u, std::min(8u, std::thread::hardware_concurrency()))),
      blocking_("blocking pool", 64) {
  g_main_thread = std::this_thread::get_id();
  context_ = webkit_web_context_new();
  // Byte replies go through the web-process module when it is installed beside the program; it
  // serves the top frames of pages of our own origin only.
  if (auto dir = web_extension_dir()) {
    webkit_web_context_set_web_extensions_directory(context_, dir->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new_string((std::string(kOrigin) + "/").c_str()));
  }
  ipc_token_ = random_token();
  init_scripts_.emplace_back(bridge_script(ipc_token_));
}

Shell::~Shell() {
  for (auto& [label, w] : windows_) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->ucm, w.get());
    gtk_widget_destroy(w->window);
    g_object_unref(w->ucm);
  }
  windows_.clear();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_object_unref(context_);
}

void Shell::register_schemes() {
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &Shell::on_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "eula", &Shell::on_eula_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, "eula");
}

void Shell::add_init_script(std::string script) { init_scripts_.push_back(std::move(script)); }

Shell::Window* Shell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::optional<std::string> Shell::label_of(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_) {
    if (w->view == view) return label;
  }
  return std::nullopt;
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::optional<std::string> Shell::window_title(std::string_view label) const {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  return title == nullptr ? std::string() : std::string(title);
}

bool Shell::window_visible(std::string_view label) const {
  Window* w = find(label);
  return w != nullptr && gtk_widget_get_visible(w->window);
}

GtkWindow* Shell::gtk_window(std::string_view label) const {
  Window* w = find(label);
  return w == nullptr ? nullptr : GTK_WINDOW(w->window);
}

bool Shell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

std::expected<void, std::string> Shell::open_window(const WindowOptions& options) {
  return on_loop([this, options] { return open_window_here(options); });
}

AppHandle::Result Shell::on_loop(std::function<Result()> op) {
  if (std::this_thread::get_id() == g_main_thread) return op();
  // From a worker: the loop carries the operation out while the worker waits; a loop that has
  // ended runs nothing, and the wait ends with it.
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result> result;
  };
  auto pending = std::make_shared<Pending>();
  post_to_main([op = std::move(op), pending] {
    auto result = op();
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  while (!pending->result) {
    if (pending->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending->result.has_value(); })) break;
    if (loop_over_) return std::unexpected("the application is shutting down");
  }
  return std::move(*pending->result);
}

AppHandle::Result Shell::set_window_title(std::string_view label, std::string title) {
  return on_loop([this, label = std::string(label), title = std::move(title)]() -> Result {
    Window* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  });
}

AppHandle::Result Shell::set_keep_above(std::string_view label, bool above) {
  return on_loop([this, label = std::string(label), above]() -> Result {
    Window* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_window_set_keep_above(GTK_WINDOW(w->window), above ? TRUE : FALSE);
    return {};
  });
}

AppHandle::Result Shell::destroy_window(std::string_view label) {
  return on_loop([this, label = std::string(label)]() -> Result {
    Window* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_widget_destroy(w->window);
    return {};
  });
}

std::expected<void, std::string> Shell::open_window_here(const WindowOptions& options) {
  if (find(options.label) != nullptr) return std::unexpected("a window labelled " + options.label + " already exists");
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = this;
  w->label = options.label;

  w->ucm = webkit_user_content_manager_new();
  // The context-menu policy belongs to every page of ours; the bridge and the rest only to the
  // application's pages, whatever document a view shows.
  auto add_script = [&](const std::string& script, const char* const* pages) {
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pages, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
  };
  add_script(std::string(webview_policy_script()), kOwnPages);
  for (const auto& script : init_scripts_) add_script(script, kAppPages);
  for (const auto& script : options.init_scripts) add_script(script, kAppPages);
  if (options.label == eula::kWindowLabel) {
    // The notice's two commands travel over a channel that exists only in a script world of the
    // notice window's top frame; no page script and no frame can reach it.
    const std::string notice(eula::notice_script());
    WebKitUserScript* us =
        webkit_user_script_new_for_world(notice.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, eula::kNoticeWorld, kNoticePages,
                                         nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, eula::kNoticeChannel,
                                                                           eula::kNoticeWorld);
    g_signal_connect(w->ucm, "script-message-with-reply-received::ostrelIpc", G_CALLBACK(&Shell::on_channel), w);
  }

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Shell::on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(&Shell::on_create), w);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(&Shell::on_user_message), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->hide_on_close = options.hide_on_close;
  w->minimizable = options.minimizable;
  w->maximizable = options.maximizable;
  w->events = options.events;
  gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
  if (options.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
  } else {
    // A fixed window: the view asks for the inner size and the window cannot be resized.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
  }
  if (options.keep_above) gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Shell::on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Shell::on_destroy), w);
  if (!options.minimizable || !options.maximizable) g_signal_connect(w->window, "realize", G_CALLBACK(&Shell::on_realize), w);
  gtk_widget_show(GTK_WIDGET(w->view));

  windows_.emplace(options.label, std::move(owned));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(options.label);
  }
  if (on_window_created) on_window_created(options.label, GTK_WINDOW(w->window));

  const std::string url = options.url.find("://") != std::string::npos
                              ? options.url
                              : std::string(kOrigin) + "/" + std::string(options.url);
  webkit_web_view_load_uri(w->view, url.c_str());
  if (options.visible) gtk_widget_show(w->window);
  return {};
}

void Shell::request_window(std::string_view label, WindowRequest request) {
  // Always queued, also on the main thread: a command may close the very window whose call it is
  // answering.
  post_to_main([this, label = std::string(label), request] {
    Window* w = find(label);
    if (w == nullptr) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    switch (request) {
      case WindowRequest::Show:
        gtk_widget_show(w->window);
        break;
      case WindowRequest::Hide:
        gtk_widget_hide(w->window);
        break;
      case WindowRequest::Unminimize:
        gtk_window_deiconify(win);
        break;
      case WindowRequest::Focus:
        gtk_window_present(win);
        break;
      case WindowRequest::Close:
        gtk_widget_destroy(w->window);
        break;
    }
  });
}

void Shell::run_eval(Window& w, PendingEval eval) {
  if (!w.committed) {
    w.pending.push_back(std::move(eval));
    return;
  }
  if (eval.own_page_only) {
    // Native events and hand-over paths are for our pages alone; the check is made when the script
    // runs, on the document committed by then.
    const char* uri = webkit_web_view_get_uri(w.view);
    if (uri == nullptr || !top_level_allowed(w.label, uri)) {
      if (eval.done) eval.done(std::nullopt, "the window does not show one of our pages");
      return;
    }
  }
  struct Ctx {
    EvalResult done;
  };
  auto* ctx = eval.done ? new Ctx{std::move(eval.done)} : nullptr;
  webkit_web_view_evaluate_javascript(
      w.view, eval.script.c_str(), static_cast<gssize>(eval.script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (c != nullptr) {
          if (value == nullptr) {
            c->done(std::nullopt, error != nullptr ? error->message : "evaluation failed");
          } else {
            char* text = jsc_value_to_json(value, 0);
            c->done(text != nullptr ? std::optional<std::string>(text) : std::nullopt, "");
            g_free(text);
          }
        }
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        delete c;
      },
      ctx);
}

void Shell::evaluate(std::string_view label, std::string script) {
  post_to_main([this, label = std::string(label), script = std::move(script)]() mutable {
    if (Window* w = find(label)) run_eval(*w, {std::move(script), {}, true});
  });
}

void Shell::evaluate_with_result(std::string_view label, std::string script, EvalResult done) {
  Window* w = find(label);
  if (w == nullptr) {
    done(std::nullopt, "no window " + std::string(label));
    return;
  }
  run_eval(*w, {std::move(script), std::move(done)});
}

void Shell::emit_all(std::string_view event, std::string payload_json) {
  // The payload travels as a string and is parsed by the page: pasted as a literal, a member named
  // "__proto__" would set the prototype instead of arriving as data.
  std::string script = "window.__OSTREL__ && window.__OSTREL__.__emit(" + json_string(event) + ", JSON.parse(" +
                       json_string(payload_json) + "));";
  post_to_main([this, script = std::move(script)] {
    for (auto& [label, w] : windows_) run_eval(*w, {script, {}, true});
  });
}

void Shell::exit(int code) {
  post_to_main([this, code] {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    quit_loop();
  });
}

void Shell::quit_loop() {
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void Shell::spawn(std::function<void()> task) { workers_.submit(std::move(task)); }
void Shell::spawn_blocking(std::function<void()> task) { blocking_.submit(std::move(task)); }

int Shell::run_loop() {
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  if (!exiting_) g_main_loop_run(loop_);
  loop_over_ = true;
  // The loop has ended: every window closes with it.
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  return exit_code_;
}

void Shell::forget_window(Window* w) {
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(w->label);
  }
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  g_object_unref(w->ucm);
  for (auto& pending : w->pending) {
    if (pending.done) pending.done(std::nullopt, "the window closed");
  }
  windows_.erase(w->label);  // frees w
  // Windows that only hide when closed never keep the program running on their own.
  if (std::all_of(windows_.begin(), windows_.end(), [](const auto& kv) { return kv.second->hide_on_close; })) {
    quit_loop();
  }
}

// --- signal handlers -------------------------------------------------------------------------

void Shell::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->committed = false;
  } else if (event == WEBKIT_LOAD_COMMITTED || (event == WEBKIT_LOAD_FINISHED && !w->committed)) {
    // Finished without a commit: the load was refused or failed and the earlier document stays,
    // so the scripts held for the new one run in it (or are dropped, if it is not our page).
    w->committed = true;
    auto pending = std::move(w->pending);
    w->pending.clear();
    for (auto& eval : pending) w->shell->run_eval(*w, std::move(eval));
  }
}

gboolean Shell::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Whatever led there (a script, a form, a redirect, a frame of another origin), a view never
    // shows a document of another origin at its top level: it is refused before it is parsed.
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const char* uri = response == nullptr ? nullptr : webkit_uri_response_get_uri(response);
    if (uri != nullptr && top_level_allowed(w->label, uri)) return FALSE;
    spdlog::warn("window {} refused to show {}", w->label, uri == nullptr ? "(none)" : uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view target = uri == nullptr ? "" : uri;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (plugins::divert_link(target, user_link, webkit_navigation_action_get_mouse_button(action),
                           webkit_navigation_action_get_modifiers(action), new_window)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (new_window) {
    // Pages never open windows of their own.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A person's click on a link that leaves our pages opens in the desktop's handler, not here.
  if (!top_level_allowed(w->label, target) &&
      plugins::divert_leaving_link(target, user_link, webkit_navigation_action_is_user_gesture(action))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* Shell::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*data*/) {
  return nullptr;
}

gboolean Shell::on_delete(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->events.close_requested) {
    bool keep = false;
    run_guarded("close request", [&] { keep = w->events.close_requested(); });
    if (keep) return TRUE;
  }
  if (w->hide_on_close) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  // Closing the unanswered notice through the window manager declines it; otherwise the hidden
  // main window would keep the process alive and every later start would hand over to it.
  if (w->label == eula::kWindowLabel && !w->shell->exiting_) w->shell->exit(0);
  return FALSE;
}

void Shell::on_destroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Shell* self = w->shell;
  if (self->on_window_closing) self->on_window_closing(w->label, GTK_WINDOW(widget));
  auto destroyed = std::move(w->events.destroyed);
  self->forget_window(w);
  // After the label is gone, so that the handler sees the window as closed.
  if (destroyed) run_guarded("window destroyed", destroyed);
}

void Shell::on_realize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // With GDK_FUNC_ALL set, the other bits name the functions taken away.
  int functions = GDK_FUNC_ALL;
  if (!w->minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!w->maximizable) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void Shell::on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/,
                                      gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->events.web_process_terminated) run_guarded("web process ended", w->events.web_process_terminated);
}

// --- schemes and IPC ---------------------------------------------------------------------------

void Shell::on_eula_scheme(WebKitURISchemeRequest* request, gpointer self) {
  guard_scheme(static_cast<Shell*>(self), request, [request] {
    const std::string_view page = eula::page_html();
    finish(request, 200, "text/html; charset=utf-8", "", page.data(), page.size(), false);
  });
}

void Shell::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  guard_scheme(shell, request, [shell, request] { shell->handle_scheme(request); });
}

// Runs a scheme handler; an exception is reported and, when the request has not been answered
// yet, answered with an internal error instead of ending the program inside the web engine.
void Shell::guard_scheme(Shell* shell, WebKitURISchemeRequest* request, const std::function<void()>& body) {
  g_request_answered = false;
  try {
    if (shell->fault_hook) shell->fault_hook("scheme");
    body();
  } catch (...) {
    report_panic("scheme request: " + describe_current_exception());
    if (!g_request_answered) {
      const std::string text = json_string("The request failed with an internal error");
      finish(request, 500, "application/json", "error", text.data(), text.size(), false);
    }
  }
}

void Shell::handle_scheme(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path == nullptr ? "/" : raw_path;
  constexpr std::string_view kIpcPrefix = "/__ipc/";
  if (path.starts_with(kIpcPrefix)) {
    char* name = g_uri_unescape_string(path.c_str() + kIpcPrefix.size(), nullptr);
    std::string command = name == nullptr ? "" : name;
    g_free(name);
    handle_ipc(request, command);
    return;
  }
  std::string file = path.substr(1);
  if (file.empty()) file = "index.html";
  auto bytes = web_file_bytes(file);
  if (!bytes) {
    static constexpr std::string_view kMissing = "not found";
    finish(request, 404, "text/plain; charset=utf-8", "", kMissing.data(), kMissing.size(), true);
    return;
  }
  finish(request, 200, content_type_for(file), "", bytes->data(), bytes->size(), true);
}

void Shell::handle_ipc(WebKitURISchemeRequest* request, const std::string& command) {
  auto deny = [&](int status, std::string_view text) {
    const std::string body = json_string(text);
    finish(request, status, "application/json", "error", body.data(), body.size(), false);
  };
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::optional<std::string> label = view == nullptr ? std::nullopt : label_of(view);
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = req_headers == nullptr ? nullptr : soup_message_headers_get_one(req_headers, "Origin");
  const char* page = view == nullptr ? nullptr : webkit_web_view_get_uri(view);
  // Only pages of our own scheme, in our own web views, may call commands: any other page that
  // reached a web view could otherwise read and write the user's files.
  // A call must come from the top frame of one of our pages: WebKit names no Origin for requests
  // of a page to its own custom scheme, so the proof is the token the bridge holds; a request that
  // names another origin is refused as well. A frame of another origin inside one of our views (or
  // a navigation to the endpoint) reaches no command.
  const char* token = req_headers == nullptr ? nullptr : soup_message_headers_get_one(req_headers, "x-ostrel-token");
  const bool origin_ok = (origin == nullptr || std::string_view(origin) == kOrigin) && token != nullptr &&
                         same_secret(token, ipc_token_);
  const bool page_ok = page != nullptr && std::string_view(page).starts_with(std::string(kOrigin) + "/");
  if (!label || !origin_ok || !page_ok) {
    spdlog::warn("IPC call {} refused from origin {}", command, origin == nullptr ? "(none)" : origin);
    deny(403, "IPC calls are accepted only from the application's own pages");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    deny(405, "IPC calls must use POST");
    return;
  }

  Invocation inv;
  inv.command = command;
  inv.webview_label = *label;
  inv.window_label = *label;
  if (req_headers != nullptr) {
    soup_message_headers_foreach(
        req_headers,
        [](const char* name, const char* value, gpointer map) {
          (*static_cast<std::map<std::string, std::string>*>(map))[lower(name)] = value;
        },
        &inv.headers);
    inv.headers.erase("x-ostrel-token");  // the proof stays here
  }
  std::vector<std::uint8_t> body = read_body(request);
  auto ct = inv.headers.find("content-type");
  const bool is_json = ct != inv.headers.end() && ct->second.starts_with("application/json");
  if (is_json && !body.empty() && reads_own_arguments(command)) {
    inv.payload = std::move(body);
  } else if (is_json) {
    auto parsed = body.empty() ? std::optional<NotedJson>(NotedJson{json::object(), {}})
                               : parse_noting_repeats(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) {
      deny(400, "the IPC payload is not valid JSON");
      return;
    }
    inv.payload = std::move(parsed->value);
    inv.repeated_keys = std::move(parsed->repeated);
  } else {
    inv.payload = std::move(body);
  }
  g_object_ref(request);
  inv.respond = [request](Reply reply) {
    run_on_main([request, reply = std::move(reply)] {
      finish_reply(request, reply);
      g_object_unref(request);
    });
  };

  const std::string name = inv.command;
  const auto handled = route(std::move(inv));
  if (!handled) {
    deny(500, internal_error_text(name));
    return;
  }
  if (!*handled) {
    g_object_unref(request);
    deny(404, not_found_text(name));
  }
}

// Hands a call to the plug-ins or to the dispatcher: false when neither knows the command, none
// (after reporting it) when the handler threw, since nothing may escape into the web engine's callback.
std::optional<bool> Shell::route(Invocation inv) {
  const std::string name = inv.command;
  try {
    return name.starts_with("plugin:") ? plugins::handle(*this, std::move(inv)) : dispatch(*this, std::move(inv));
  } catch (...) {
    report_panic("IPC " + name + ": " + describe_current_exception());
    return std::nullopt;
  }
}

std::string Shell::internal_error_text(std::string_view command) {
  return "The command " + std::string(command) + " failed with an internal error";
}

gboolean Shell::on_user_message(WebKitWebView* /*view*/, WebKitUserMessage* message, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr) return FALSE;
  if (std::string_view(name) == channel_protocol::kRelease) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT32)) {
      w->shell->reply_files_->release(g_variant_get_uint32(params));
    }
    return TRUE;
  }
  if (std::string_view(name) != channel_protocol::kCall) return FALSE;
  try {
    w->shell->handle_native_call(*w, message);
  } catch (...) {
    // Nothing escapes into the web engine; the call stays unanswered, as a rare fault's scheme
    // request may.
    report_panic("native channel: " + describe_current_exception());
  }
  return TRUE;
}

// A call through the web-process module: the same checks and commands as the scheme's IPC
// endpoint, with the reply's bytes behind a file descriptor.
void Shell::handle_native_call(Window& w, WebKitUserMessage* message) {
  auto deny = [&](std::string text) {
    ChannelReply r;
    r.kind = channel_protocol::kError;
    r.text = std::move(text);
    send_channel_reply(message, r);
  };
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel_protocol::kCallType))) {
    deny("malformed IPC message");
    return;
  }
  const char* command = nullptr;
  const char* args = nullptr;
  const char* token = nullptr;
  g_variant_get(params, "(&s&s&s)", &command, &args, &token);
  const char* page = webkit_web_view_get_uri(w.view);
  const bool page_ok = page != nullptr && std::string_view(page).starts_with(std::string(kOrigin) + "/");
  if (!page_ok || !same_secret(token, ipc_token_)) {
    spdlog::warn("IPC call {} refused on the native channel", command);
    deny("IPC calls are accepted only from the application's own pages");
    return;
  }
  Invocation inv;
  inv.command = command;
  inv.webview_label = w.label;
  inv.window_label = w.label;
  inv.headers["content-type"] = "application/json";
  if (reads_own_arguments(command)) {
    const std::string_view text(args);
    inv.payload = RawBody(text.begin(), text.end());
  } else {
    auto parsed = parse_noting_repeats(args);
    if (!parsed) {
      deny("the IPC payload is not valid JSON");
      return;
    }
    inv.payload = std::move(parsed->value);
    inv.repeated_keys = std::move(parsed->repeated);
  }
  inv.takes_files = true;
  g_object_ref(message);
  inv.respond = [message, files = reply_files_](Reply reply) {
    auto prepared = std::make_shared<ChannelReply>(channel_reply(*files, std::move(reply)));
    run_on_main([message, prepared] {
      send_channel_reply(message, *prepared);
      g_object_unref(message);
    });
  };
  const std::string name = inv.command;
  const auto handled = route(std::move(inv));
  if (!handled) {
    deny(internal_error_text(name));
    return;  // the message stays referenced, as a scheme request does after such a fault
  }
  if (!*handled) {
    deny(not_found_text(name));
    g_object_unref(message);
  }
}

gboolean Shell::on_channel(WebKitUserContentManager* /*ucm*/, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  g_channel_answered = false;
  try {
    w->shell->handle_channel(*w, message, reply);
  } catch (...) {
    report_panic("notice channel: " + describe_current_exception());
    if (!g_channel_answered) {
      JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), R"({"error":"The call failed with an internal error"})");
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
  }
  return TRUE;
}

void Shell::handle_channel(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(message);
  auto answer = [](JSCContext* c, WebKitScriptMessageReply* r, const ordered_json& body) {
    g_channel_answered = true;
    const std::string text = dump_compact(body);
    JSCValue* v = jsc_value_new_string(c, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  };
  const char* page = webkit_web_view_get_uri(w.view);
  const std::string_view page_uri = page == nullptr ? "" : page;
  if (w.label != eula::kWindowLabel || !page_uri.starts_with("eula:")) {
    answer(ctx, reply, ordered_json{{"error", "IPC calls are accepted only from the application's own pages"}});
    return;
  }
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto parsed = text == nullptr ? std::nullopt : parse_noting_repeats(text);
  g_free(text);
  if (!parsed || !parsed->value.is_object() || !parsed->value.contains("cmd") || !parsed->value["cmd"].is_string()) {
    answer(ctx, reply, ordered_json{{"error", "malformed IPC message"}});
    return;
  }
  json& msg = parsed->value;
  Invocation inv;
  inv.command = msg["cmd"].get<std::string>();
  if (inv.command != "eula_accept" && inv.command != "eula_decline") {
    answer(ctx, reply, ordered_json{{"error", "The command " + inv.command + " is not available on this page"}});
    return;
  }
  if (msg.contains("args")) {
    inv.payload = std::move(msg["args"]);
    inv.repeated_keys = std::move(parsed->repeated);  // the notes follow the moved objects
  }
  inv.webview_label = w.label;
  inv.window_label = w.label;
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  inv.respond = [ctx, reply, answer](Reply r) {
    run_on_main([ctx, reply, answer, r = std::move(r)] {
      ordered_json body = ordered_json::object();
      if (r.kind == Reply::Kind::Json) {
        body["value"] = ordered_json::parse(r.text, nullptr, false);
      } else if (r.kind == Reply::Kind::Error) {
        body["error"] = r.text;
      } else {
        body["error"] = "Binary replies are not available on this page";
      }
      answer(ctx, reply, body);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  const std::string name = inv.command;
  const auto handled = route(std::move(inv));
  if (!handled) {
    answer(ctx, reply, ordered_json{{"error", internal_error_text(name)}});
    return;  // the reply and context stay referenced; a failure this rare is not worth a double answer
  }
  if (!*handled) {
    answer(ctx, reply, ordered_json{{"error", not_found_text(name)}});
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
}

}  // namespace ostrel::shell
