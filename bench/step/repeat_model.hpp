// A large model made of one real model's DATA section repeated: copy k renumbers every record and
// every reference by k times the model's largest id (plus one), so the copies are independent models
// side by side in one file. Quoted strings are copied as they are. For benchmarks of large files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::bench {

// The DATA section of a STEP text (from just after "DATA;" to just before "ENDSEC;"), or empty.
inline std::string_view data_section(std::string_view text) {
  const std::size_t data = text.find("DATA;");
  if (data == std::string_view::npos) return {};
  const std::size_t start = data + 5;
  const std::size_t end = text.rfind("ENDSEC;");
  if (end == std::string_view::npos || end < start) return {};
  return text.substr(start, end - start);
}

// The largest number written after a '#' outside quoted strings.
inline std::uint64_t largest_id(std::string_view data) {
  std::uint64_t largest = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\'') quoted = !quoted;  // '' inside a string toggles twice
    if (quoted || c != '#') continue;
    std::uint64_t v = 0;
    std::size_t j = i + 1;
    while (j < data.size() && data[j] >= '0' && data[j] <= '9') v = v * 10 + static_cast<std::uint64_t>(data[j++] - '0');
    largest = std::max(largest, v);
    i = j - 1;
  }
  return largest;
}

// Appends `data` with every #n outside quoted strings written as #(n + shift).
inline void append_shifted(std::string& out, std::string_view data, std::uint64_t shift) {
  bool quoted = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\'') quoted = !quoted;
    if (quoted || c != '#') continue;
    std::size_t j = i + 1;
    std::uint64_t v = 0;
    while (j < data.size() && data[j] >= '0' && data[j] <= '9') v = v * 10 + static_cast<std::uint64_t>(data[j++] - '0');
    if (j == i + 1) continue;
    out.append(data.substr(copied, i + 1 - copied));
    out += std::to_string(v + shift);
    copied = j;
    i = j - 1;
  }
  out.append(data.substr(copied));
}

// The model `text` repeated until the result holds at least `target_bytes` (at least one copy),
// under the original header.
inline std::string repeat_model(std::string_view text, std::size_t target_bytes) {
  const std::string_view data = data_section(text);
  if (data.empty()) return std::string(text);
  const std::size_t head = text.find("DATA;") + 5;
  const std::uint64_t step = largest_id(data) + 1;
  std::string out;
  out.reserve(target_bytes + text.size());
  out.append(text.substr(0, head));
  for (std::uint64_t k = 0; k == 0 || out.size() < target_bytes; ++k) append_shifted(out, data, k * step);
  out += "ENDSEC;\nEND-ISO-10303-21;\n";
  return out;
}

}  // namespace korvo::bench
