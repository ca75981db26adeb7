// The native save dialog: GTK's file chooser in save mode, run on the main loop while the caller
// (a worker of the async runtime) waits for the answer.
#include <condition_variable>
#include <mutex>

#include "shell/shell.hpp"

namespace ostrel::shell {

namespace {

// The window with the focus, for the dialog to stay above; none when no window has it.
GtkWindow* focused_window(const Shell& shell) {
  // The list is searched in order and the first active window wins; a label without a GTK window
  // is skipped.
  for (const std::string& label : shell.window_labels()) {
    GtkWindow* w = shell.gtk_window(label);
    if (w != nullptr && gtk_window_is_active(w)) return w;
  }
  return nullptr;
}

}  // namespace

// Must run on the main thread, as it drives GTK directly. The result has three outcomes: a path
// when a file was chosen, an empty optional when the dialog was dismissed, and an error when the
// choice has no local path.
std::expected<std::optional<std::string>, std::string> Shell::save_dialog_here(const SaveDialogOptions& options) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.c_str(), focused_window(*this),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Null when the desktop defines no download folder; the chooser then keeps its own starting
  // folder.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (options.folder) {
    gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
  } else if (downloads != nullptr) {
    gtk_file_chooser_set_current_folder(chooser, downloads);
  }
  gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
  if (options.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter->first.c_str());
    // The second part is the extension without its dot: "txt" gives the pattern "*.txt".
    gtk_file_filter_add_pattern(filter, ("*." + options.filter->second).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (on_save_dialog) {
    // Handed over once the dialog is up (tests answer it from here).
    struct Hook {
      Shell* shell;
      GtkNativeDialog* dialog;
    };
    // Queued before the dialog runs, because the call below blocks; the idle callback fires from
    // the loop running inside it. The destroy function frees the Hook.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Hook*>(data);
          // Checked again, since the hook may have been cleared between queuing and this call.
          if (h->shell->on_save_dialog) h->shell->on_save_dialog(h->dialog);
          return G_SOURCE_REMOVE;
        },
        new Hook{this, GTK_NATIVE_DIALOG(native)}, [](gpointer data) { delete static_cast<Hook*>(data); });
  }
  // Runs a nested main loop until the dialog is answered, so other main-loop callbacks can run in
  // the meantime.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  std::expected<std::optional<std::string>, std::string> result{std::optional<std::string>()};
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser); name != nullptr) {
      result = std::optional<std::string>(name);
      g_free(name);
    } else if (char* uri = gtk_file_chooser_get_uri(chooser); uri != nullptr) {
      GError* error = nullptr;
      // Reached when the chooser has no filename for the choice; the URI either converts to a
      // local path or supplies the error text.
      char* local = g_filename_from_uri(uri, nullptr, &error);
      if (local != nullptr) {
        result = std::optional<std::string>(local);
        g_free(local);
      } else {
        result = std::unexpected(std::string(error != nullptr ? error->message : "not a local file"));
        if (error != nullptr) g_error_free(error);
      }
      g_free(uri);
    }
  }
  g_object_unref(native);
  return result;
}

std::expected<std::optional<std::string>, std::string> Shell::save_dialog(const SaveDialogOptions& options) {
  // A caller that already owns the main context shows the dialog directly; waiting below would
  // block the very thread that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return save_dialog_here(options);
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<std::optional<std::string>, std::string>> result;
  };
  // Shared with the posted job, because this function can return at shutdown while the job still
  // needs the state. The options are captured by copy for the same reason.
  auto pending = std::make_shared<Pending>();
  post_to_main([this, options, pending] {
    // The dialog runs before the lock is taken, so the waiting thread can keep waking to check for
    // shutdown while it is open.
    auto result = save_dialog_here(options);
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  while (!pending->result) {
    // Only the posted job notifies, so the wait is cut into 100 ms pieces to notice the end of the
    // loop. The predicate covers an answer that arrived before the wait began.
    if (pending->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending->result.has_value(); })) break;
    if (loop_over_) return std::unexpected("the application is shutting down");
  }
  return std::move(*pending->result);
}

}  // namespace ostrel::shell
