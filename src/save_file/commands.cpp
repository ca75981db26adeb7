/*
 * Turns save requests into files by asking choose_path for a target and feeding the bytes to a
 * PendingSave. The one-shot command does this within a single call. The chunked commands keep the
 * PendingSave in a process-wide map between calls, under the number that begin returns, until
 * finish or abort takes it out. Filename and handle headers are checked and decoded before use,
 * and a cancelled dialog answers null rather than an error.
 */
#include "save_file/commands.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "lib/env.hpp"
#include "save_file/dialog.hpp"
#include "save_file/save_file.hpp"

namespace ostrel::save_file {

namespace {

// The chunked saves by handle; a save left unfinished keeps its temporary until the process ends.
struct Writers {
  // Guards the map and also the PendingSave objects in it, which have no lock of their own.
  std::mutex mutex;
  // The map owns its saves, so erasing an unfinished entry also deletes its temporary file.
  std::map<std::uint32_t, PendingSave> saves;
};

Writers& writers() {
  static Writers w;
  return w;
}

std::atomic<std::uint32_t> g_next_handle{1};

bool visible_ascii(std::string_view v) {
  for (const char c : v) {
    // A plain char may be signed, so bytes from 0x80 up would compare as negative without the
    // cast.
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

const RawBody* raw_body(const Call& call) { return std::get_if<RawBody>(&call.inv.payload); }

std::optional<std::string> header(const Call& call, const std::string& name) {
  const auto it = call.inv.headers.find(name);
  if (it == call.inv.headers.end()) return std::nullopt;
  return it->second;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The description of the first invalid UTF-8 sequence, worded like the standard UTF-8 decoding
// error: "invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte sequence from
// index I" when the text ends inside a sequence.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // The narrowed range applies to the second byte only. After E0 and F0 it shuts out overlong
      // forms, after ED the surrogates, and after F4 values above U+10FFFF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // With "a" followed by E2 82, the lead byte is at 1 and k = 2 reaches the size 3, so the
      // text is incomplete from index 1. A wrong byte before the end is reported as invalid
      // instead.
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_handle_header(std::string_view v) {
  if (!visible_ascii(v)) return std::nullopt;
  // Only one sign is dropped: "+7" gives 7, while "++7" fails at the second sign and a lone "+" is
  // refused as empty.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n stays within 32 bits before the next multiplication and the
    // 64-bit sum cannot overflow. "4294967295" passes and "4294967296" is refused.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<std::expected<std::string, std::string>> decode_filename_header(std::string_view v) {
  if (!visible_ascii(v)) return std::nullopt;
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands. Decoding is a single
    // pass: "a%20b" gives "a b", and "%2541" gives "%41", which is not decoded again.
    if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  if (auto err = utf8_error(out)) return std::expected<std::string, std::string>(std::unexpected(*err));
  return std::expected<std::string, std::string>(std::move(out));
}

Reply cmd_save_to_downloads(Call& call) {
  const auto value = header(call, "x-filename");
  // Two layers of failure: an empty optional means the header is absent or holds a forbidden byte,
  // while an error inside it means the decoded bytes are not UTF-8.
  const auto decoded = value ? decode_filename_header(*value) : std::nullopt;
  if (!decoded) return Reply::fail("missing filename header");
  if (!*decoded) return Reply::fail(decoded->error());
  // The body is checked before choose_path, so that the user is not asked for a target when there
  // is nothing to write.
  const RawBody* body = raw_body(call);
  if (body == nullptr) return Reply::fail("expected raw body");
  auto target = choose_path(call.app, **decoded);
  if (!target) return Reply::fail(target.error());
  if (!*target) return Reply::null();
  auto save = PendingSave::create(**target);
  if (!save) return Reply::fail(save.error().message());
  // Any early return from here on destroys the local save, which removes its temporary and leaves
  // the target untouched.
  if (auto w = save->write(std::string_view(reinterpret_cast<const char*>(body->data()), body->size())); !w) {
    return Reply::fail(w.error().message());
  }
  auto done = save->finish();
  if (!done) return Reply::fail(done.error().message());
  return Reply::value(json(*done));
}

Reply cmd_save_to_downloads_begin(Call& call) {
  OSTREL_ARG(filename, call.args.required<std::string>("filename"));
  auto target = choose_path(call.app, filename);
  if (!target) return Reply::fail(target.error());
  if (!*target) return Reply::null();
  auto save = PendingSave::create(**target);
  if (!save) return Reply::fail(save.error().message());
  const std::uint32_t handle = g_next_handle.fetch_add(1);
  Writers& w = writers();
  std::lock_guard lock(w.mutex);
  // Matters only once the 32-bit counter has wrapped: emplace does not replace an existing entry,
  // so a save still held under this number has to go first.
  w.saves.erase(handle);
  w.saves.emplace(handle, std::move(*save));
  return Reply::value(json(handle));
}

Reply cmd_save_to_downloads_write(Call& call) {
  const auto value = header(call, "x-handle");
  const auto handle = value ? parse_handle_header(*value) : std::nullopt;
  if (!handle) return Reply::fail("missing handle header");
  const RawBody* body = raw_body(call);
  if (body == nullptr) return Reply::fail("expected raw body");
  Writers& w = writers();
  // Held during the write as well, so that finish or abort on another thread cannot take the save
  // away midway. Chunks of different saves therefore wait for each other.
  std::lock_guard lock(w.mutex);
  const auto it = w.saves.find(*handle);
  if (it == w.saves.end()) return Reply::fail("unknown save handle");
  if (auto written = it->second.write(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      !written) {
    // The failed save is closed but stays in the map, so further writes to this handle answer
    // "Save already closed" until finish or abort removes it.
    return Reply::fail(written.error().message());
  }
  return Reply::null();
}

Reply cmd_save_to_downloads_finish(Call& call) {
  OSTREL_ARG(handle, call.args.required<std::uint32_t>("handle"));
  std::optional<PendingSave> save;
  {
    Writers& w = writers();
    std::lock_guard lock(w.mutex);
    const auto it = w.saves.find(handle);
    if (it == w.saves.end()) return Reply::fail("unknown save handle");
    // Moved out so that the syncing in finish() runs without the lock and does not hold up other
    // saves. The entry left behind is closed, so erasing it does not touch the temporary. The
    // handle is gone even if finish() fails.
    save.emplace(std::move(it->second));
    w.saves.erase(it);
  }
  auto done = save->finish();
  if (!done) return Reply::fail(done.error().message());
  return Reply::value(json(*done));
}

Reply cmd_save_to_downloads_abort(Call& call) {
  OSTREL_ARG(handle, call.args.required<std::uint32_t>("handle"));
  Writers& w = writers();
  std::lock_guard lock(w.mutex);
  // An unknown or already finished handle erases nothing and still answers null, so abort can be
  // repeated.
  w.saves.erase(handle);  // dropping the save deletes its temporary
  return Reply::null();
}

}  // namespace ostrel::save_file
