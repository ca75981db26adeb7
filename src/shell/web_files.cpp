/*
 * Finds a web file by its exact path in a table of zlib-compressed data and unpacks it, and picks
 * a content type from a path's ending.
 */
#include "shell/web_files.hpp"

#include <zlib.h>

#include "ostrel/web_files.hpp"

namespace ostrel::shell {

std::optional<std::string> web_file_bytes(std::string_view path) {
  for (const auto& f : web::web_files()) {
    if (path != f.path) continue;
    std::string out(f.raw_size, '\0');
    uLongf size = static_cast<uLongf>(f.raw_size);
    // `size` goes in as the room in `out` and comes back as the bytes written; a result shorter
    // than raw_size is refused like a zlib error.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, f.data, static_cast<uLong>(f.size)) != Z_OK ||
        size != f.raw_size) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".ico", "image/x-icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
  };
  // Each ending includes its dot, so "a.mjs" does not match ".js". Case counts: "A.PNG" gets the
  // fallback type.
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace ostrel::shell
