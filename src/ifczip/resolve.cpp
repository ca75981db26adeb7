// The two roads into the extraction cache: the resolver of get_native_store and ifc_file_size
// (the configuration directory's cache) and the root of the extract_ifczip command.

#include "eula/eula.hpp"
#include "ifczip/ifczip.hpp"
#include "lib/paths.hpp"

namespace ostrel::ifczip {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_path(const fs::path& path) {
  if (!is_ifczip_path(path)) return path;
  const auto dir = eula::data_dir();
  if (!dir) return std::unexpected("ifczip: no application data directory");
  return extract_to_cache(*dir / "ifczip", path);
}

std::expected<fs::path, std::string> command_root() {
  const auto data = paths::user_data_dir();
  if (!data) {
    return std::unexpected(
        "ifczip: no local data dir: neither $XDG_DATA_HOME nor $HOME names an absolute directory");
  }
  return *data / "RAVLIN" / "Ostrel" / "ifczip";
}

}  // namespace ostrel::ifczip
