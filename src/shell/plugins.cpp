/*
 * Answers the pages' "plugin:family|name" commands for dialogs, opening links and files, HTTP and
 * windows, and keeps window geometry between runs. handle checks in turn that the command is
 * known, that the web view may use it and that its arguments are a JSON object, and the command
 * functions rely on those checks. HTTP runs on a blocking worker and dialogs answer from their
 * response signal; the rest reply before handle returns. Geometry gathers in one map fed by GTK
 * signals and is written when a window closes.
 */
#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "lib/dispatcher.hpp"
#include "lib/paths.hpp"
#include "save_file/save_file.hpp"
#include "shell/shell.hpp"

namespace ostrel::shell::plugins {

namespace fs = std::filesystem;

namespace {

// Labels that permitted treats as panels. Popups belong to the same group but are matched by
// prefix in is_popup, so they are not listed.
constexpr std::string_view kPanelWebviews[] = {
    "native-app-bottom", "native-app-top",   "native-clip",           "native-edit-confirm",
    "native-export",     "native-grids",     "native-markup",         "native-points",
    "native-renderer-left", "native-renderer-right", "native-section", "native-settings",
    "native-sun",        "native-surface-backdrop", "native-tables",   "native-update",
    "native-walk"};
// The web views that may call plugin:window|close. Each is also a panel in the list above, which
// gives it the dialog and link commands.
constexpr std::string_view kToolSurfaces[] = {"native-clip", "native-grids", "native-markup", "native-points",
                                              "native-section", "native-sun", "native-walk"};
// Windows whose geometry is neither restored when they are created nor saved when they close.
constexpr std::string_view kGeometryExempt[] = {"eula",        "native-section", "native-clip", "native-walk",
                                                "native-sun",  "native-points",  "native-markup", "native-grids"};

// A member of a JSON object when it has the wanted type, else the fallback: page arguments and the
// state file are outside input and must never throw.
template <class T>
T get_or(const json& obj, const char* key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->template get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, int>) {
    // A number written with a fraction, such as 800.0, is parsed as floating point and so gives
    // the fallback.
    if (!it->is_number_integer()) return fallback;
    // Read as 64 bits first, so that 3000000000, which is above INT32_MAX, gives the fallback
    // instead of being narrowed to a wrong int.
    const auto v = it->template get<std::int64_t>();
    return v < INT32_MIN || v > INT32_MAX ? fallback : static_cast<int>(v);
  } else {
    // Reached when T is json itself: the value is returned whatever its kind, so the caller has to
    // check it.
    return *it;
  }
}

template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool is_popup(std::string_view label) { return label.starts_with("native-popup-"); }

// Calls respond directly; nothing is deferred here, despite the name.
void reply_async(Invocation& inv, Reply r) { inv.respond(std::move(r)); }

// --- dialogs ----------------------------------------------------------------------------------

GtkWindow* parent_of(Shell& shell, const Invocation& inv) { return shell.gtk_window(inv.window_label); }

// Malformed filters and extensions are skipped one by one, so a bad entry does not cost the dialog
// its other filters.
void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, get_or(f, "name", std::string("Files")).c_str());
    // Iterating over a JSON string yields the string itself, so a bare "ifc" works like a list of
    // one.
    for (const auto& ext : get_or(f, "extensions", json::array())) {
      if (!ext.is_string()) continue;
      std::string pattern = "*." + ext.get<std::string>();
      // Without this case "*" would become "*.*", which leaves out names that have no dot.
      if (ext.get<std::string>() == "*") pattern = "*";
      // Case-insensitive patterns: model.IFC matches "ifc".
      std::string ci;
      // Each ASCII letter becomes a two-letter set and other characters stay as they are: "*.e57"
      // turns into "*.[eE]57".
      for (char c : pattern) {
        if (g_ascii_isalpha(c)) {
          ci += '[';
          ci += static_cast<char>(g_ascii_tolower(c));
          ci += static_cast<char>(g_ascii_toupper(c));
          ci += ']';
        } else {
          ci += c;
        }
      }
      gtk_file_filter_add_pattern(filter, ci.c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Dialogs run without a nested main loop: the call completes from the dialog's response.
void file_dialog(Shell& shell, Invocation&& inv, bool save) {
  // Copied, because inv is moved into Pending below; options refers into this copy and not into
  // the invocation.
  const json args = std::get<json>(inv.payload);
  // The settings may be nested under "options" or stand at the top level. contains must come
  // first, as operator[] on a const object requires the key to exist.
  const json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  const bool directory = get_or(options, "directory", false);
  // A save dialog yields one path, so "multiple" is ignored for it; in the same way save wins over
  // "directory" below.
  const bool multiple = get_or(options, "multiple", false) && !save;
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = get_or(options, "title", std::string(save ? "Save" : "Open"));
  // No parent owns this object, so the reference made here lasts until the response handler drops
  // it.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent_of(shell, inv), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, get_or(options, "filters", json::array()));
  // An existing folder is opened as it is. Otherwise the parent folder is opened, and a save
  // dialog also suggests the last part: "/data/plan.ifc" opens "/data" with "plan.ifc" filled in.
  if (auto dp = options.find("defaultPath"); dp != options.end() && dp->is_string()) {
    fs::path p = dp->get<std::string>();
    std::error_code ec;
    // The error_code overload reports a path that cannot be examined as "not a directory" instead
    // of throwing.
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  struct Pending {
    Invocation inv;
    bool multiple;
  };
  // On the heap because this function returns while the dialog is still open; the response handler
  // deletes it.
  auto* pending = new Pending{std::move(inv), multiple};
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. It
  // therefore cannot capture, and its state arrives through the data pointer.
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Stays null when the user cancels or closes the dialog. A "multiple" dialog
                     // answers with an array even for one file, any other with a single string.
                     json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       json list = json::array();
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         list.push_back(static_cast<char*>(it->data));
                         // GTK hands over both the names and the list, so each name is freed once
                         // copied and the list's cells are freed after the loop.
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       if (p->multiple) {
                         result = list;
                       } else if (!list.empty()) {
                         result = list[0];
                       }
                     }
                     // The reply has to come before the delete, which destroys the invocation it
                     // is sent through.
                     p->inv.respond(Reply::value(result));
                     delete p;
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void message_dialog(Shell& shell, Invocation&& inv) {
  const json args = std::get<json>(inv.payload);
  const std::string message = get_or(args, "message", std::string());
  const std::string title = get_or(args, "title", std::string());
  const std::string kind = get_or(args, "kind", std::string("info"));
  const std::string buttons = get_or(args, "buttons", std::string("Ok"));
  // Unknown kinds count as "info", and unknown button sets give a single OK button.
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkButtonsType b = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  // The text goes through "%s", so a percent sign in a page's message is not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(shell, inv), GTK_DIALOG_MODAL, type, b, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Moved only after parent_of has read the window label from it; the response handler deletes it.
  auto* pending = new Invocation(std::move(inv));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Invocation*>(data);
                     // Cancel, No and closing the dialog all answer false.
                     p->respond(Reply::value(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)));
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

// --- opener -----------------------------------------------------------------------------------

bool web_mail_or_phone(std::string_view uri) {
  // The prefixes are compared with case, so "HTTPS:" does not match. The open_url command and both
  // link handlers below depend on this list.
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// Starts the desktop's default handler for the URI. It does not look at the scheme: open_url and
// the link handlers check that first, while the path commands pass file URIs they build
// themselves.
Reply open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // The message is copied before the GError that owns it is freed.
    std::string text = error != nullptr ? error->message : "could not open " + uri;
    if (error != nullptr) g_error_free(error);
    return Reply::fail(text);
  }
  return Reply::null();
}

Reply opener_command(const Invocation& inv, std::string_view which) {
  const json& args = std::get<json>(inv.payload);
  if (which == "open_url") {
    const std::string url = get_or(args, "url", std::string());
    if (!web_mail_or_phone(url)) return Reply::fail("only web, mail and telephone addresses can be opened");
    return open_uri(url);
  }
  if (which == "open_path") {
    const std::string path = get_or(args, "path", std::string());
    if (path.empty()) return Reply::fail("no path given");
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    Reply r = open_uri(uri);
    g_free(uri);
    g_object_unref(file);
    return r;
  }
  // reveal_item_in_dir: open the containing folder.
  const std::string path = get_or(args, "path", std::string());
  if (path.empty()) return Reply::fail("no path given");
  GFile* file = g_file_new_for_path(fs::path(path).parent_path().c_str());
  char* uri = g_file_get_uri(file);
  Reply r = open_uri(uri);
  g_free(uri);
  g_object_unref(file);
  return r;
}

// --- HTTP -------------------------------------------------------------------------------------

// Cancels a request once its total time is up, unless it finished before.
class Deadline {
 public:
  // The thread starts in the constructor's body, when the mutex, the condition variable and done_
  // already exist.
  Deadline(GCancellable* cancel, std::chrono::milliseconds total) : cancel_(cancel) {
    thread_ = std::thread([this, total] {
      std::unique_lock lock(mutex_);
      // The predicate is tested before the first wait, so a request that finishes before this
      // thread gets here is not missed, and a spurious wake-up does not cancel. wait_for gives
      // false only when the time is up and done_ is still false.
      if (!cv_.wait_for(lock, total, [this] { return done_; })) g_cancellable_cancel(cancel_);
    });
  }
  // Wakes the thread at once instead of letting it wait out the time, then joins it, so cancel_ is
  // not touched after the destructor returns.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  // Borrowed: the caller must keep the cancellable alive until this object is destroyed.
  GCancellable* cancel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

Reply http_fetch(const json& args) {
  const std::string url = get_or(args, "url", std::string());
  // Requests from pages are held to the permitted hosts here. http_request does not check the
  // host, so page input has to come through this function.
  if (!http_allowed(url)) return Reply::fail("url not allowed on the configured scope: " + url);
  return http_request(args);
}

}  // namespace

// Sends one request and blocks until it is answered, fails or is cancelled. An HTTP error status
// is still a normal reply: a 404 comes back as a value whose "status" is 404.
Reply http_request(const json& args, const HttpLimits& limits) {
  const std::string url = get_or(args, "url", std::string());
  const std::string method = get_or(args, "method", std::string("GET"));
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  // Compared with case, so "get" is refused.
  if (!in(kMethods, method)) return Reply::fail("unsupported HTTP method " + method);
  // A server that never answers holds a pool thread for at most the total time.
  SoupSession* session = soup_session_new_with_options("timeout", limits.connect_seconds, nullptr);
  SoupMessage* msg = soup_message_new(method.c_str(), url.c_str());
  // libsoup returns null when it cannot parse the URL.
  if (msg == nullptr) {
    g_object_unref(session);
    return Reply::fail("invalid request");
  }
  // Redirects are handed back to the page instead of being followed to a host outside the scope.
  soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  if (auto h = args.find("headers"); h != args.end() && h->is_object()) {
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    for (auto it = h->begin(); it != h->end(); ++it) {
      // A header is left out, without failing the request, when its value is not a string or
      // either part holds a line break, which would end the header early and begin another. A
      // colon is refused in names, where it marks the end of the name.
      if (it.value().is_string() && it.value().get<std::string>().find_first_of("\r\n") == std::string::npos &&
          it.key().find_first_of("\r\n:") == std::string::npos)
        soup_message_headers_replace(headers, it.key().c_str(), it.value().get<std::string>().c_str());
    }
  }
  if (auto b = args.find("body"); b != args.end() && b->is_string()) {
    const std::string& body = b->get_ref<const std::string&>();
    // g_bytes_new copies the body, and its explicit size keeps NUL bytes. The message takes its
    // own reference, so this one is released; the null content type leaves a Content-Type set by
    // the headers above.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, nullptr, bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GBytes* response = nullptr;
  {
    // The inner block destroys the Deadline, and so joins its thread, before the cancellable is
    // released below.
    Deadline deadline(cancel, limits.total);
    response = soup_session_send_and_read(session, msg, cancel, &error);
  }
  g_object_unref(cancel);
  Reply r;
  // Null covers network failures as well as a request cancelled by the deadline; both answer with
  // the library's error text.
  if (response == nullptr) {
    r = Reply::fail(error != nullptr ? error->message : "request failed");
  } else {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(response, &size));
    json headers = json::object();
    // A header name that occurs more than once keeps its last value, since each one is assigned to
    // the same key.
    soup_message_headers_foreach(
        soup_message_get_response_headers(msg),
        [](const char* name, const char* value, gpointer out) { (*static_cast<json*>(out))[name] = value; }, &headers);
    // GLib gives a null pointer for empty bytes, and std::string must not be built from one, hence
    // the "" in its place.
    r = Reply::value(json{{"status", soup_message_get_status(msg)},
                          {"headers", headers},
                          {"body", std::string(data == nullptr ? "" : data, size)}});
    g_bytes_unref(response);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(msg);
  g_object_unref(session);
  return r;
}

namespace {

// --- window -----------------------------------------------------------------------------------

Reply window_command(Shell& shell, const Invocation& inv, std::string_view which) {
  const json& args = std::get<json>(inv.payload);
  // A call that names no label acts on the caller's own window.
  const std::string label = get_or(args, "label", inv.window_label);
  if (which == "set_title") {
    GtkWindow* win = shell.gtk_window(label);
    // A label without a window is ignored, and the call still answers null.
    if (win != nullptr) gtk_window_set_title(win, get_or(args, "value", std::string()).c_str());
    return Reply::null();
  }
  static const std::map<std::string_view, WindowRequest> kRequests = {
      {"show", WindowRequest::Show}, {"hide", WindowRequest::Hide},
      {"set_focus", WindowRequest::Focus}, {"close", WindowRequest::Close}};
  // at throws for a name that is not in the map. These four are the window commands in handle's
  // list besides set_title, so a new one needs an entry in both places.
  shell.request_window(label, kRequests.at(which));
  return Reply::null();
}

// --- window geometry --------------------------------------------------------------------------

std::optional<fs::path> state_file() {
  auto dir = paths::app_config_dir();
  // Without a configuration directory nothing is restored or saved, and no error is raised.
  if (!dir) return std::nullopt;
  return *dir / ".window-state.json";
}

json load_state() {
  auto file = state_file();
  if (!file) return json::object();
  std::ifstream in(*file);
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // becomes an empty state below.
  json j = in ? json::parse(in, nullptr, false) : json::object();
  return j.is_object() ? j : json::object();
}

// One entry for each window label. The signal handlers hold pointers to the keys, which stay valid
// because map nodes do not move when others are added and nothing here erases one. std::less<>
// allows lookup by string_view.
std::map<std::string, Geometry, std::less<>>& tracked() {
  static std::map<std::string, Geometry, std::less<>> g;
  return g;
}

gboolean on_configure(GtkWidget* widget, GdkEvent* /*event*/, gpointer label) {
  auto& g = tracked()[static_cast<const char*>(label)];
  // While the window is maximized, its last normal position and size are kept, so that they are
  // what gets saved beside the flag.
  if (!g.maximized) {
    gtk_window_get_position(GTK_WINDOW(widget), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(widget), &g.width, &g.height);
  }
  // FALSE lets the event go on to GTK's other handlers; TRUE would stop it here.
  return FALSE;
}

gboolean on_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer label) {
  // new_window_state holds the complete set of state bits, so the same test serves for maximizing
  // and for restoring.
  tracked()[static_cast<const char*>(label)].maximized =
      (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

}  // namespace

bool geometry_exempt(std::string_view label) { return in(kGeometryExempt, label); }

std::optional<std::filesystem::path> window_state_file() { return state_file(); }

// Through the atomic writer: a crash mid-write keeps the previous file, and no link placed beside it
// is ever written through.
void save_state(const std::string& label, const Geometry& g) {
  auto file = state_file();
  if (!file) return;
  // Starts from what the file holds now, so that closing one window keeps the entries of the
  // others.
  json all = load_state();
  all[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  std::error_code ec;
  // The error code is not looked at, because the write that follows reports its own failure. A
  // failed save is logged and does not stop the window from closing.
  fs::create_directories(file->parent_path(), ec);
  if (auto saved = save_file::write_atomic(*file, all.dump()); !saved) {
    spdlog::warn("window state not saved: {}", saved.error().message());
  }
}

// Decides by web view label which commands a page may call. Whatever is not matched is refused, so
// a command added to handle's list stays closed until it gets a line here.
bool permitted(std::string_view label, std::string_view command) {
  const bool main_group = label == "main" || label == "eula";
  const bool panel = in(kPanelWebviews, label) || is_popup(label);
  if (command.starts_with("plugin:dialog|")) return main_group || panel;
  if (command == "plugin:opener|open_url" || command == "plugin:opener|reveal_item_in_dir") return main_group || panel;
  // Narrower than reveal_item_in_dir, which opens just the parent folder: this command opens the
  // file itself with its default application.
  if (command == "plugin:opener|open_path") return main_group;
  if (command == "plugin:http|fetch") return main_group;
  if (command == "plugin:window|show" || command == "plugin:window|hide" || command == "plugin:window|set_focus") {
    return label == "native-update" || is_popup(label);
  }
  if (command == "plugin:window|set_title") return is_popup(label);
  if (command == "plugin:window|close") return in(kToolSurfaces, label);
  return false;
}

bool http_allowed(std::string_view url) {
  // Parsed rather than compared by prefix, so that user info, odd ports or look-alike hosts cannot
  // pass: https only, default port, one of the data-dictionary hosts exactly.
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  // The port is -1 when the URL names none, so no port and 443 both pass while 8443 does not.
  const bool ok = scheme != nullptr && std::string_view(scheme) == "https" && host != nullptr &&
                  (std::string_view(host) == "api.bsdd.buildingsmart.org" ||
                   std::string_view(host) == "identifier.buildingsmart.org") &&
                  g_uri_get_userinfo(uri) == nullptr && (g_uri_get_port(uri) == -1 || g_uri_get_port(uri) == 443);
  g_uri_unref(uri);
  return ok;
}

// Returns false only for a command that is not in the list, leaving inv untouched for the caller.
// True means the call has been answered or will be, even when it was refused.
bool handle(Shell& shell, Invocation&& inv) {
  static constexpr std::string_view kKnown[] = {
      "plugin:dialog|open",      "plugin:dialog|save",           "plugin:dialog|message",
      "plugin:opener|open_url",  "plugin:opener|open_path",      "plugin:opener|reveal_item_in_dir",
      "plugin:http|fetch",       "plugin:window|show",           "plugin:window|hide",
      "plugin:window|set_focus", "plugin:window|set_title",      "plugin:window|close"};
  // Copied because "which" below is a view into it and must stay valid after inv has been moved.
  const std::string command = inv.command;
  if (!in(kKnown, command)) return false;
  if (!permitted(inv.webview_label, command)) {
    reply_async(inv, Reply::fail(command + " not allowed for window " + inv.window_label));
    return true;
  }
  // The command functions call std::get<json>, which would throw on a payload of another type, and
  // look up members as in an object.
  if (!std::holds_alternative<json>(inv.payload) || !std::get<json>(inv.payload).is_object()) {
    reply_async(inv, Reply::fail(command + " expects JSON arguments"));
    return true;
  }
  const std::string_view which = std::string_view(command).substr(command.find('|') + 1);
  if (command.starts_with("plugin:http|")) {
    // The shared pointer keeps the invocation alive until the worker has responded, after this
    // function has returned.
    auto owned = std::make_shared<Invocation>(std::move(inv));
    shell.spawn_blocking([owned] { owned->respond(http_fetch(std::get<json>(owned->payload))); });
    return true;
  }
  // Dialogs, opener and window requests belong to the main thread, where IPC calls arrive.
  if (command.starts_with("plugin:dialog|")) {
    if (which == "message") {
      message_dialog(shell, std::move(inv));
    } else {
      file_dialog(shell, std::move(inv), which == "save");
    }
    return true;
  }
  Reply r;
  if (command.starts_with("plugin:opener|")) {
    r = opener_command(inv, which);
  } else {
    r = window_command(shell, inv, which);
  }
  reply_async(inv, std::move(r));
  return true;
}

// Sends a link to the desktop when a primary-button click asks for a new window or holds Ctrl or
// Shift. A plain click in the same window returns false, the same click with Ctrl returns true,
// and holding Alt or Meta as well makes it false again.
bool divert_link(std::string_view uri, bool link_click, unsigned button, unsigned modifiers, bool new_window) {
  if (!link_click || button != 1 || !web_mail_or_phone(uri)) return false;
  if ((modifiers & (GDK_MOD1_MASK | GDK_META_MASK)) != 0) return false;
  const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (!new_window && !ctrl_or_shift) return false;
  (void)open_uri(std::string(uri));
  // True even if the launch failed, since its result is dropped: the link counts as handled either
  // way.
  return true;
}

// The counterpart without button or modifier tests: it takes a link click that came from a user
// gesture, so a navigation started by script alone is not sent to the desktop.
bool divert_leaving_link(std::string_view uri, bool link_click, bool user_gesture) {
  if (!link_click || !user_gesture || !web_mail_or_phone(uri)) return false;
  (void)open_uri(std::string(uri));
  return true;
}

// Must run before the windows are created, as geometry is restored and the signals are connected
// only from the creation hook.
void install_window_state(Shell& shell) {
  shell.on_window_created = [](std::string_view label, GtkWindow* window) {
    if (geometry_exempt(label)) return;
    json all = load_state();
    auto it = all.find(std::string(label));
    if (it != all.end() && it->is_object()) {
      // Missing or mistyped sizes read as 0 and leave the window's own size alone; the position is
      // still applied, with 0 for a missing coordinate.
      const int w = get_or(*it, "width", 0), h = get_or(*it, "height", 0);
      if (w > 0 && h > 0) gtk_window_resize(window, w, h);
      gtk_window_move(window, get_or(*it, "x", 0), get_or(*it, "y", 0));
      // Comes after the size and position, so that those are the normal geometry the window
      // returns to when it is unmaximized.
      if (get_or(*it, "maximized", false)) gtk_window_maximize(window);
    }
    // The label string lives in the tracked map for as long as the process runs.
    auto& entry = tracked()[std::string(label)];
    (void)entry;
    // The handlers need a NUL-terminated string that outlives this call, which the label view does
    // not promise, so they get the map key's own characters.
    const char* key = tracked().find(label)->first.c_str();
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), const_cast<char*>(key));
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), const_cast<char*>(key));
  };
  shell.on_window_closing = [](std::string_view label, GtkWindow* /*window*/) {
    if (geometry_exempt(label)) return;
    auto it = tracked().find(label);
    // A width that is not positive means no normal size was recorded in this run, so the entry
    // saved earlier is left as it is.
    if (it != tracked().end() && it->second.width > 0) save_state(it->first, it->second);
  };
}

}  // namespace ostrel::shell::plugins
