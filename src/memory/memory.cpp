/*
 * Reads /proc/meminfo and answers a command with its figures as JSON. The text passes from
 * memory_status to status_from, which picks out lines with query and adds swap with add. Failures
 * travel as empty optionals and end as null in the reply, not as an error. Nothing is cached, so
 * each call reads the file again.
 */
#include "memory/memory.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "lib/env.hpp"

namespace ostrel::memory {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The operands are not alike: a missing a gives no sum, while a missing b counts as zero, so 8000
// with no swap line stays 8000.
std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return std::nullopt;
  const std::uint64_t extra = b.value_or(0);
  // A sum past 2^64 KiB cannot come from a real machine; saturate rather than wrap.
  return *a > UINT64_MAX - extra ? UINT64_MAX : *a + extra;
}

}  // namespace

std::optional<std::uint64_t> query(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // The size test keeps the index in range, and the colon stops a key from matching a longer
    // name that starts with it.
    if (!(line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')) continue;
    // The second whitespace-separated field.
    std::size_t i = 0;
    auto skip_blank = [&] {
      while (i < line.size() && is_blank(line[i])) ++i;
    };
    auto skip_word = [&] {
      while (i < line.size() && !is_blank(line[i])) ++i;
    };
    // "MemTotal:  16384 kB" gives "16384"; without a blank after the colon, the second field would
    // be "kB" and the result none.
    skip_blank();
    skip_word();
    skip_blank();
    const std::size_t from = i;
    skip_word();
    std::string_view number = line.substr(from, i - from);
    // std::from_chars accepts no plus sign itself, so "+5" parses and "++5" does not.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Overflow shows in ec, and trailing characters, as in "12x", show in ptr.
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

MemoryStatus status_from(const std::optional<std::string>& meminfo) {
  MemoryStatus s;
  if (!meminfo || !valid_utf8(*meminfo)) return s;
  s.avail_phys = query(*meminfo, "MemAvailable");
  s.total_phys = query(*meminfo, "MemTotal");
  s.avail_commit = add(s.avail_phys, query(*meminfo, "SwapFree"));
  s.total_commit = add(s.total_phys, query(*meminfo, "SwapTotal"));
  return s;
}

ordered_json MemoryStatus::to_json() const {
  auto figure = [](const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["availCommit"] = figure(avail_commit);
  out["totalCommit"] = figure(total_commit);
  out["availPhys"] = figure(avail_phys);
  out["totalPhys"] = figure(total_phys);
  out["commitGrowth"] = nullptr;
  return out;
}

MemoryStatus memory_status() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return status_from(std::nullopt);
  std::stringstream text;
  // Files under /proc report a size of zero, so the text is streamed to its end.
  text << in.rdbuf();
  if (in.bad()) return status_from(std::nullopt);
  return status_from(text.str());
}

Reply cmd_memory_status(Call& /*call*/) { return Reply::value(memory_status().to_json()); }

}  // namespace ostrel::memory
