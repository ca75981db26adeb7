#pragma once
// The program's table of web files, each compressed with zlib at build time.

#include <cstddef>
#include <span>

namespace ostrel::web {

struct WebFile {
  const char* path;           // relative to the web root, "/"-separated, e.g. "index.html"
  const unsigned char* data;  // zlib stream
  std::size_t size;           // bytes of the zlib stream
  std::size_t raw_size;       // bytes once inflated
};

[[nodiscard]] std::span<const WebFile> web_files();

}  // namespace ostrel::web
