/*
 * Checks and cuts UTF-8 text, reads environment variables through that check, and keeps the
 * process arguments behind a mutex. sequence_at decides what a valid sequence is; the text walks
 * advance by the length it returns, and each treats a 0 in its own way.
 */
#include "lib/env.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace ostrel {

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = s[i];
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here also keeps the loop below
  // in bounds.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 pass the loop
  // with len 2 and cp 0, which is below 0x80, so they end here.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

std::mutex g_args_mutex;
std::vector<std::string> g_args;

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_at(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte retries at the next one, so a truncated E2 82 gives two
      // replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < scalars && i < text.size(); ++n) {
    const std::size_t len = sequence_at(text, i);
    // With scalars 2, "aéb" advances 1 byte and then 2, so the view holds the first 3 bytes and no
    // character is split.
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

void set_process_args(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mutex);
  g_args = std::move(args);
}

std::vector<std::string> process_args() {
  std::lock_guard lock(g_args_mutex);
  return g_args;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = sequence_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace ostrel
