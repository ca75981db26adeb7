/*
 * Saves a set of models as a JSON setup file and picks the paths to open at start. For a save,
 * write_federation settles the target name, has prepare_setup check the setup and fill in file
 * sizes, adds paths relative to the target's folder and then replaces the file. The check has to
 * come first, because the later steps take it for granted that the models are a non-empty array of
 * objects. An invalid setup is refused before the target is touched. The choice of start paths is
 * independent of saving and takes the first source that yields something.
 */
#include "panel_state/federation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/env.hpp"
#include "native_edits/placement.hpp"
#include "renderer_settings/startup_paths.hpp"
#include "save_file/save_file.hpp"
#include "scan_native/scan_path.hpp"

namespace ostrel::panel_state {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z and leaves other bytes alone, so UTF-8 text keeps its length.
// federation_target depends on that when it tests the lowered copy but cuts the original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string os_error(int err) { return std::strerror(err); }

// The file's size following links, or the system's error text.
std::expected<std::uint64_t, std::string> file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Gives null both for a missing key and for a value that is not an object, so callers can probe
// unchecked JSON in one step. The pointer leads into `obj` and must not be used after that member
// is removed.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool non_empty_layers(const json& entry) {
  const json* layers = member(entry, "layers");
  return layers != nullptr && layers->is_array() && !layers->empty();
}

// Lexically absolute: the working directory in front of a relative path, "." and repeated
// separators removed, ".." kept, links not resolved.
std::optional<fs::path> lexically_absolute(const fs::path& p) {
  // With the working directory /a/b, "./x/../y.json" becomes /a/b/x/../y.json. The result is empty
  // only if a relative path is given and the working directory cannot be read.
  fs::path base;
  if (p.is_relative()) {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return std::nullopt;
  }
  fs::path out = p.is_relative() ? base : fs::path("/");
  for (const auto& part : p.is_relative() ? p : p.relative_path()) {
    // A path with a trailing separator yields an empty last part; appending it would put the
    // separator back.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// Components after the root, "." and empty ones dropped.
std::vector<std::string> parts_of(const fs::path& p) {
  // "/a/./b/" gives "a" and "b". ".." is kept, and relative_to has to deal with it.
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Writes `bytes` atomically over `target`, after removing what killed saves left in its folder.
std::expected<void, std::string> replace_file(const std::string& target, std::string_view bytes) {
  const fs::path folder = fs::path(target).parent_path();
  // A bare file name has an empty parent path, which stands for the working directory and is
  // therefore spelled ".".
  save_file::remove_stale_temporaries(folder.empty() ? fs::path(".") : folder);
  auto written = save_file::write_atomic(target, bytes);
  if (!written) {
    const auto& error = written.error();
    // Only I/O errors are given the target's name and the system's text here; other kinds are
    // passed on with their own message.
    if (error.kind != save_file::Error::Kind::Io) return std::unexpected(error.message());
    return std::unexpected("could not write " + target + ": " + error.os_text());
  }
  return {};
}

}  // namespace

ordered_json SavedSetup::to_json() const {
  ordered_json out = ordered_json::object();
  out["path"] = path;
  out["models"] = models;
  return out;
}

// A name that already has the suffix, in any letter case, is returned unchanged. Otherwise
// "site.json" and "site" both become "site" plus the suffix, so ".json" is replaced rather than
// doubled.
std::string federation_target(std::string_view path) {
  const std::string lower = ascii_lower(path);
  if (lower.ends_with(kFederationSuffix)) return std::string(path);
  std::string_view stem = path;
  if (lower.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + std::string(kFederationSuffix);
}

// Checks the setup and writes sizes into it as it goes, stopping at the first problem. After an
// error some entries may already have their size, so a failed setup should be dropped;
// write_federation works on its own copy.
std::expected<void, std::string> prepare_setup(json& setup) {
  const json* kind = member(setup, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != kFederationKind) {
    return std::unexpected("not a federation setup");
  }
  // Looked up again without `member`, which returns a const pointer, because the entries are
  // changed below.
  json* models = setup.is_object() && setup.contains("models") ? &setup["models"] : nullptr;
  if (models == nullptr || !models->is_array() || models->empty()) {
    return std::unexpected("the federation has no models to save");
  }
  for (auto& entry : *models) {
    // An entry that is not an object has no name and is refused here, so the assignments further
    // down always meet an object.
    const json* name = member(entry, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      return std::unexpected("a model without a name cannot be saved");
    }
    const std::string model_name = name->get<std::string>();
    const json* path = member(entry, "path");
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      return std::unexpected(model_name + " has no file path; only models opened from disk can be saved");
    }
    const std::string model_path = path->get<std::string>();
    // Reading the size also shows that the file still exists at save time. It tests the file's
    // metadata, not its contents.
    auto size = file_size_of(model_path);
    if (!size) return std::unexpected(model_name + ": " + model_path + " is not readable (" + size.error() + ")");
    entry["sizeBytes"] = *size;
    // Absent or empty layers are fine. If there are some, each needs a path whose size can be
    // read, and one failure refuses the whole setup.
    if (non_empty_layers(entry)) {
      for (auto& layer : entry["layers"]) {
        const json* layer_path = member(layer, "path");
        if (layer_path == nullptr || !layer_path->is_string()) {
          return std::unexpected("Native IFCX layers must have disk paths");
        }
        auto layer_size = file_size_of(layer_path->get<std::string>());
        if (!layer_size) return std::unexpected(layer_size.error());
        layer["sizeBytes"] = *layer_size;
      }
    }
    // A missing or null transform is accepted. Any other must both parse and be valid; the parsed
    // placement is then discarded and the JSON is saved as it was given.
    if (const json* transform = member(entry, "transform"); transform != nullptr && !transform->is_null()) {
      auto placement = native_edits::Placement::from_json(*transform);
      if (!placement) return std::unexpected(placement.error());
      if (!placement->valid()) return std::unexpected("Invalid saved model transform");
    }
  }
  return {};
}

// Works on the text of the paths only, without following links. From /p/a to /p/b/x.ifc the common
// part is "p", so one step up and the rest give "../b/x.ifc". Relative inputs and identical paths
// give no result.
std::optional<std::string> relative_to(const fs::path& folder, const fs::path& path) {
  if (!folder.is_absolute() || !path.is_absolute()) return std::nullopt;
  const auto from = parts_of(folder);
  const auto to = parts_of(path);
  // With ".." in the folder, the number of steps up cannot be told from the count of its parts.
  if (std::find(from.begin(), from.end(), "..") != from.end()) return std::nullopt;
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  // One ".." for each folder part beyond the common ones: for /p/a/c against /p/b/x.ifc that is 3
  // - 1 = 2.
  std::vector<std::string> parts(from.size() - common, "..");
  // File names may hold any bytes, but this text goes into JSON, so invalid UTF-8 is converted
  // first.
  for (std::size_t i = common; i < to.size(); ++i) parts.push_back(utf8_lossy(to[i]));
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The relative path is added beside the absolute one, not in its place. If none can be formed, the
// entry stays as it is.
void add_relative_paths(const fs::path& folder, json& entry) {
  const json* path = member(entry, "path");
  if (path == nullptr || !path->is_string()) return;
  auto relative = relative_to(folder, fs::path(path->get<std::string>()));
  if (relative) entry["relativePath"] = std::move(*relative);
}

// Takes the setup by value, so the added sizes and relative paths do not reach the caller's copy.
// Returns the path really written, which may differ from the one asked for, and the number of
// models.
std::expected<SavedSetup, std::string> write_federation(std::string_view path, json setup) {
  const std::string target = federation_target(path);
  if (auto prepared = prepare_setup(setup); !prepared) return std::unexpected(prepared.error());
  // The folder must be absolute for relative_to to give a result. If the working directory cannot
  // be read, the file is still saved, just without new relative paths.
  if (auto absolute = lexically_absolute(fs::path(target)); absolute && absolute->has_parent_path()) {
    const fs::path folder = absolute->parent_path();
    for (auto& entry : setup["models"]) {
      add_relative_paths(folder, entry);
      if (non_empty_layers(entry)) {
        for (auto& layer : entry["layers"]) add_relative_paths(folder, layer);
      }
    }
  }
  const std::uint64_t count = setup["models"].size();
  // Two spaces per level, sorted keys (the order `json` keeps), no newline at the end.
  const std::string text = setup.dump(2, ' ', false, json::error_handler_t::replace);
  if (auto written = replace_file(target, text); !written) return std::unexpected(written.error());
  return SavedSetup{target, count};
}

// Paths left for a restart come first, then the environment variable, then the command line. The
// latter two give at most one path, and an empty list means nothing is opened.
std::vector<std::string> layout_auto_open(const std::vector<std::string>& args) {
  if (auto resumed = renderer_settings::take_startup_paths(); !resumed.empty()) return resumed;
  if (auto auto_open = env_text("IFC_AUTO_OPEN")) return {*auto_open};
  constexpr std::string_view kEndings[] = {".ifc", ".ifcx", ".ifczip", ".glb", ".gltf", kFederationSuffix};
  // Starts at 1 because the first argument is the program itself. The first suitable argument wins
  // and the rest are not looked at.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!valid_utf8(args[i])) continue;  // only text can travel to the web application
    // The lowered copy serves the comparison only; the path is returned as typed, since file names
    // can be case-sensitive.
    const std::string lower = ascii_lower(args[i]);
    const bool model = std::any_of(std::begin(kEndings), std::end(kEndings),
                                   [&](std::string_view e) { return lower.ends_with(e); });
    if (model || scan_native::is_scan_path(lower)) return {args[i]};
  }
  return {};
}

Reply cmd_federation_write(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(setup, call.args.required<json>("setup"));
  auto saved = write_federation(path, std::move(setup));
  if (!saved) return Reply::fail(saved.error());
  return Reply::value(saved->to_json());
}

Reply cmd_federation_read(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  (void)path;
  return Reply::fail("native federation is not available in this build");
}

Reply cmd_layout_auto_open(Call& /*call*/) { return Reply::value(json(layout_auto_open(process_args()))); }

}  // namespace ostrel::panel_state
