// Fuzz target: IFCZIP extraction of arbitrary archive bytes into a scratch cache. Whatever it
// does, nothing may be written outside the cache root, and a success is a regular file inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ifczip/ifczip.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path scratch = [] {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-ifczip-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  const fs::path archive = scratch / "input.ifczip";
  const fs::path root = scratch / "cache";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto result = ostrel::ifczip::extract_to_cache(root, archive);
  if (result) {
    struct stat st {};
    if (::lstat(result->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    if (result->parent_path().parent_path() != root) std::abort();
  }
  for (const auto& entry : fs::directory_iterator(scratch)) {
    const auto name = entry.path().filename();
    if (name != "input.ifczip" && name != "cache") std::abort();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
