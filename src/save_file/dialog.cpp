/*
 * Decides where a save goes. choose_path first reduces the suggestion to a bare file name, then
 * either joins it to the test folder or opens the native dialog with a title in the interface's
 * language and a filter made from the name's extension. Failures come back as text, and a
 * cancelled dialog as a success holding no path.
 */
#include "save_file/dialog.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "korvo/core/unicode.hpp"
#include "lib/env.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::save_file {

namespace fs = std::filesystem;

std::string_view dialog_title(std::string_view locale) {
  if (locale.size() != 2) return "Save as";
  if (locale == "es") return "Guardar como";
  if (locale == "ru") return "\xD0\xA1\xD0\xBE\xD1\x85\xD1\x80\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x82\xD1\x8C \xD0\xBA\xD0\xB0\xD0\xBA";
  if (locale == "fr") return "Enregistrer sous";
  if (locale == "pt") return "Salvar como";
  if (locale == "de") return "Speichern unter";
  if (locale == "zh") return "\xE5\x8F\xA6\xE5\xAD\x98\xE4\xB8\xBA";
  return "Save as";
}

std::expected<std::string, std::string> proposed_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of('/');
  // Everything up to the last slash is dropped, so "a/b/model.ifc" gives "model.ifc" and the name
  // cannot lead out of the chosen folder. "a/b/" leaves nothing and is refused.
  const std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos || !valid_utf8(name)) {
    return std::unexpected("Invalid filename");
  }
  return std::string(name);
}

namespace {

bool test_mode() {
  const auto smoke = env_text("OSTREL_NATIVE_RENDERER_SMOKE");
  const auto bcf = env_text("OSTREL_NATIVE_BCF_PANEL_TEST");
  return (smoke && *smoke == "1") || (bcf && *bcf == "1");
}

// Creates the folder and its missing parents with permissions 0777 before the umask.
std::expected<void, std::string> make_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The recursion ends at an existing folder, at a relative path of one component, or at the root,
  // which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = make_folders(dir.parent_path()); !up) return up;
  }
  // EEXIST is let through because another process may have just created the folder. The check
  // after it catches a name taken by something other than a folder.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  if (!fs::is_directory(dir, ec)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  return {};
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> choose_path(AppHandle& app, std::string_view suggested) {
  // Checked first, so a bad name neither creates the test folder nor opens a dialog.
  auto name = proposed_name(suggested);
  if (!name) return std::unexpected(name.error());

  if (test_mode()) {
    if (const auto dir = env_text("OSTREL_SAVE_TEST_DIR")) {
      const fs::path folder(*dir);
      if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
      return std::optional<fs::path>(folder / *name);
    }
  }

  std::string locale = "en";
  app.shared_state().with([&](panel_state::StateHub& hub) {
    // A missing or non-string value keeps "en". The text is copied out because it is needed after
    // this callback has returned.
    if (const json* v = hub.value("locale"); v != nullptr && v->is_string()) locale = v->get<std::string>();
  });
  SaveDialogOptions options;
  options.title = std::string(dialog_title(locale));
  options.proposed_name = *name;
  const fs::path as_path(*name);
  if (as_path.has_extension()) {
    // substr(1) drops the dot: "model.ifc" gives the filter label "IFC" with the pattern "ifc". A
    // name such as "report." has an extension of just the dot, which leaves nothing and sets no
    // filter.
    std::string ext = as_path.extension().string().substr(1);
    if (!ext.empty() && valid_utf8(ext)) options.filter = std::pair{korvo::core::unicode::to_upper(ext), ext};
  }
  auto answer = app.save_dialog(options);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(**answer));
}

}  // namespace ostrel::save_file
