/*
 * Opens a subcommand's input by mapping it, after extracting an archive into a fresh temporary
 * directory. The directory's path passes to the returned Input, whose destructor removes the tree;
 * until that hand-over, a failure after the directory was made has to remove it here.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ifczip/ifczip.hpp"
#include "mapped_file.hpp"

namespace probe {

namespace fs = std::filesystem;

Input::~Input() {
  if (!temp_root_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_root_, ec);  // the mapping stays readable after its file is unlinked
  }
}

std::optional<Input> open_input(std::string_view command, std::string_view path) {
  const auto fail = [&](const std::string& why) {
    // The lengths are passed because a string_view need not end in a NUL.
    std::fprintf(stderr, "korvo-probe %.*s: cannot read %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(path.size()), path.data(), why.c_str());
    return std::nullopt;
  };
  fs::path file(path);
  fs::path temp_root;
  if (ostrel::ifczip::is_ifczip_path(file)) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "korvo-probe-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("no temporary directory");
    temp_root = tmpl;
    auto extracted = ostrel::ifczip::extract_to_cache(temp_root, file);
    if (!extracted) {
      std::error_code ec;
      fs::remove_all(temp_root, ec);
      return fail(extracted.error());
    }
    file = *extracted;
  }
  auto mapped = korvo::core::MappedFile::open(file);
  if (!mapped) {
    std::error_code ec;
    if (!temp_root.empty()) fs::remove_all(temp_root, ec);
    return fail(mapped.error().message());
  }
  return Input(std::move(*mapped), file, temp_root);
}

}  // namespace probe
