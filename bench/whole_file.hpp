// A benchmark's input read whole into memory (an empty text when it cannot be read: the figures
// that follow then say the file gave nothing, which is what a driver needs to show).
#pragma once

#include <algorithm>
#include <fstream>
#include <string>

namespace bench {

inline std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

}  // namespace bench
