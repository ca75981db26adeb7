/*
 * Finds a newer release in a feed, installs it over the program file and restarts into it. check
 * verifies the manifest's signature, then parses it and compares versions; run_worker repeats that
 * on a background thread before install downloads the package to a temporary file and renames it
 * into place. request_restart then records the program and asks the app to exit, after which
 * exec_pending_restart replaces the process and take_restart_mark tells the new one why it
 * started. Shared state sits behind g_mutex, which is not recursive: code holding it must not call
 * functions here that lock it.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "eula/eula.hpp"
#include "lib/env.hpp"
#include "lib/panic.hpp"
#include "lib/startup.hpp"
#include "native_panels/native_panels.hpp"
#include "net/http_client.hpp"
#include "telemetry/telemetry.hpp"

#ifndef OSTREL_UPDATE_URL
// Used when the build defines no URL; an environment variable of the same name overrides either at
// run time.
#define OSTREL_UPDATE_URL ""
#endif
#ifndef OSTREL_UPDATE_PUBKEY
// Unlike the URL, the key has no run-time override in feed_config; only a test configuration
// replaces it.
#define OSTREL_UPDATE_PUBKEY ""
#endif

namespace ostrel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::mutex g_mutex;  // guards everything below
std::optional<FeedConfig> g_test_config;
std::function<void(AppHandle&, const fs::path&)> g_restart_hook;
AppHandle* g_app = nullptr;
std::optional<fs::path> g_restart;
// Whether the restart follows an update (the new start then clears the geometry caches).
bool g_restart_marked = true;
bool g_worker_running = false;
std::condition_variable g_worker_done;

// Writes the high half of each byte first, in lower case: 0xAF becomes "af". parse_manifest folds
// its hash to the same form.
std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Trailing slashes are stripped from the base, so it may be configured with or without them.
std::string feed_url(const FeedConfig& config, std::string_view name) {
  std::string base = config.base_url;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(kFeedPath) + std::string(name);
}

// The second value is the total limit: 15 seconds is enough for the small feed files, while
// install sets it to 0 for the package.
net::Limits feed_limits() { return {std::chrono::milliseconds(5000), std::chrono::milliseconds(15000)}; }

// Emits through the application while the shell is there.
void emit(std::string_view event, const json& payload) {
  // Held during the call, so attach_app can't swap the pointer in the middle of an emit. Callers
  // must not hold g_mutex themselves.
  std::lock_guard lock(g_mutex);
  if (g_app != nullptr) g_app->emit_all(event, dump_compact(payload));
}

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
  // Finishes the digest, so call it once, after the last update.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    return to_hex(digest, n);
  }
};

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// A test configuration replaces the real one as a whole; otherwise the result is put together
// afresh on each call.
FeedConfig feed_config() {
  {
    std::lock_guard lock(g_mutex);
    if (g_test_config) return *g_test_config;
  }
  FeedConfig c;
  c.base_url = OSTREL_UPDATE_URL;
  if (auto url = env_text("OSTREL_UPDATE_URL")) c.base_url = *url;
  c.key = key_from_hex(OSTREL_UPDATE_PUBKEY);
  c.current_version = telemetry::app_version();
  std::error_code ec;
  // Must be read before install replaces the file: afterwards Linux reports the old path with "
  // (deleted)" appended. On failure the path is empty, which install refuses.
  c.program = fs::read_symlink("/proc/self/exe", ec);
  return c;
}

std::string_view status_text(Status s) {
  switch (s) {
    case Status::NoReleases:
      return "no-releases";
    case Status::UpToDate:
      return "up-to-date";
    case Status::UpdateAvailable:
      return "update-available";
  }
  return "no-releases";
}

std::expected<CheckResult, std::string> check(const FeedConfig& config) {
  CheckResult result;
  // Without a URL or a key nothing is fetched, and the default result goes back as a success.
  if (config.base_url.empty() || !config.key) return result;
  auto signature = net::get(feed_url(config, kSignatureName), 4096, feed_limits());
  if (!signature) return std::unexpected("the update feed is not reachable: " + signature.error());
  auto manifest = net::get(feed_url(config, kManifestName), kMaxManifestBytes, feed_limits());
  if (!manifest) return std::unexpected("the update feed is not reachable: " + manifest.error());
  if (manifest->status != 200) {
    return std::unexpected("the update feed answered " + std::to_string(manifest->status) + " for its manifest");
  }
  // Checked before the manifest is read at all.
  if (signature->status != 200 || !signature_valid(*config.key, manifest->body, signature->body)) {
    return std::unexpected("the update manifest is not signed by the maker (its signature is missing or invalid)");
  }
  auto parsed = parse_manifest(manifest->body);
  if (!parsed) return std::unexpected(parsed.error());
  result.feed_answered = true;
  result.manifest = std::move(*parsed);
  // A signed manifest without a version still counts as an answer from the feed; the status keeps
  // its default.
  if (!result.manifest.version) return result;
  auto order = compare_versions(*result.manifest.version, config.current_version);
  if (!order) return std::unexpected(order.error());
  // Only a strictly newer version counts as an update. An equal or older one is UpToDate, so the
  // feed can't cause a downgrade.
  result.status = *order > 0 ? Status::UpdateAvailable : Status::UpToDate;
  return result;
}

int clamp_progress(long long value) {
  if (value < 1) return 0;
  if (value > 100) return 100;
  return static_cast<int>(value);
}

// Writes to a temporary file and touches the program only with the final rename. Any earlier
// failure leaves the old program in place and removes the temporary file.
std::expected<void, std::string> install(const FeedConfig& config, const Manifest& manifest,
                                         const std::function<void(int)>& progress) {
  if (config.program.empty()) return std::unexpected("the program file is unknown");
  const fs::path folder = config.program.parent_path();
  // Placed in the program's own folder because rename can't cross file systems.
  std::string temp = (folder / ".ostrel-update-XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected("cannot write into the program's folder " + folder.string() + ": " + os_error(errno));
  bool keep_temp = false;
  // For use only while fd is open, since it closes it. The later steps, from the close on, clean
  // up for themselves.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    if (!keep_temp) ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  Sha256 hash;
  std::uint64_t written = 0;
  std::string write_error;
  bool too_large = false;
  int last_percent = -1;
  // Returning false stops the transfer; the reason is left in too_large or write_error.
  auto sink = [&](const char* data, std::size_t n) {
    // Tested before writing, so the file never grows past the promised size: with 900 of 1000
    // bytes written, a chunk of 200 is refused whole.
    if (written + n > manifest.size) {
      too_large = true;
      return false;
    }
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0) {
        // write may be interrupted or take only part of the chunk, so the loop goes on from what
        // is done.
        if (errno == EINTR) continue;
        write_error = os_error(errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    hash.update(data, n);
    written += n;
    const int percent = clamp_progress(static_cast<long long>(written * 100 / manifest.size));
    // Reports only changes, so many small chunks within one percent cause one event. Starting from
    // -1 lets 0 be reported too.
    if (percent != last_percent && progress) progress(percent);
    last_percent = percent;
    return true;
  };
  // No total limit for a large file; a stalled transfer is abandoned instead.
  net::Limits limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(0), 1024, std::chrono::seconds(60)};
  auto got = net::get_streamed(feed_url(config, manifest.package), sink, {}, limits);
  // Checked before the transfer's own error, because a sink that stopped it knows the real cause.
  if (too_large) return fail("the downloaded package is larger than the manifest says");
  if (!write_error.empty()) return fail("cannot write the downloaded package: " + write_error);
  if (!got) return fail("the download failed: " + got.error());
  if (written != manifest.size) return fail("the downloaded package is smaller than the manifest says");
  if (hash.hex() != manifest.sha256) return fail("the downloaded package does not match the manifest's SHA-256");
  // The data must reach the disk before the rename; otherwise a crash could leave the program's
  // name on an incomplete file.
  if (::fsync(fd) != 0) return fail("cannot write the downloaded package: " + os_error(errno));
  // mkstemp creates the file with mode 0600, which could not be executed.
  if (::fchmod(fd, 0755) != 0) return fail("cannot make the downloaded package executable: " + os_error(errno));
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("cannot write the downloaded package: " + os_error(err));
  }
  // Swaps the directory entry in one step. The running process keeps the old file open, so it is
  // not disturbed.
  if (::rename(temp.c_str(), config.program.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("cannot replace " + config.program.string() + ": " + os_error(err));
  }
  // Flushes the folder so that the rename itself survives a crash. Failure is ignored, as the new
  // program is already in place.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Checks the feed again rather than relying on an earlier check, so the manifest installed from
// has just been verified. Each way of failing emits one error event and ends the worker.
void run_worker(AppHandle& app, const FeedConfig& config) {
  auto checked = check(config);
  if (!checked) {
    emit(kErrorEvent, checked.error());
    return;
  }
  if (checked->status != Status::UpdateAvailable) {
    emit(kErrorEvent, std::string(kNoUpdate));
    return;
  }
  auto installed = install(config, checked->manifest, [](int percent) { emit(kProgressEvent, percent); });
  if (!installed) {
    emit(kErrorEvent, installed.error());
    return;
  }
  std::function<void(AppHandle&, const fs::path&)> hook;
  {
    std::lock_guard lock(g_mutex);
    // Copied out so that it runs without g_mutex, which request_restart needs to lock.
    hook = g_restart_hook;
  }
  if (hook) {
    hook(app, config.program);
  } else {
    request_restart(app, config.program);
  }
}

// Only records the restart and asks the app to exit; exec_pending_restart does the actual change
// of program. An attached app is preferred over the one passed in.
void request_restart(AppHandle& app, fs::path program, bool after_update) {
  std::lock_guard lock(g_mutex);
  g_restart = std::move(program);
  g_restart_marked = after_update;
  (g_app != nullptr ? *g_app : app).exit(0);
}

// Returns only if no restart is pending or execv failed; on success the new program takes over
// this process.
void exec_pending_restart(const std::vector<std::string>& args) {
  std::optional<fs::path> program;
  {
    std::lock_guard lock(g_mutex);
    program = g_restart;
  }
  bool marked = true;
  {
    std::lock_guard lock(g_mutex);
    marked = g_restart_marked;
  }
  if (!program) return;
  if (marked) ::setenv(std::string(kRestartMark).c_str(), "1", 1);
  std::vector<char*> argv;
  std::string first = program->string();
  argv.push_back(first.data());
  // Drops the old program name and keeps the remaining arguments: {"old", "--x"} starts the new
  // program with its own path and "--x". The strings must stay unchanged until execv, since argv
  // points into them.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(first.c_str(), argv.data());
  ::unsetenv(std::string(kRestartMark).c_str());
}

// Removes the mark once read, so that child processes and a later unmarked restart don't inherit
// it.
void take_restart_mark() {
  if (env_text(std::string(kRestartMark).c_str()) == std::optional<std::string>("1")) lib::note_restarted_after_update();
  ::unsetenv(std::string(kRestartMark).c_str());
}

void attach_app(AppHandle* app) {
  std::lock_guard lock(g_mutex);
  g_app = app;
}

Reply cmd_check_for_updates(Call& /*call*/) {
  auto result = check(feed_config());
  if (!result) return Reply::fail(result.error());
  if (result->feed_answered) {
    telemetry::track_event("update_check", json{{"result", std::string(status_text(result->status))}});
  }
  ordered_json reply = ordered_json::object();
  reply["status"] = std::string(status_text(result->status));
  // The new version is named only once the EULA is accepted; before that the status is reported
  // with a null version.
  if (result->status == Status::UpdateAvailable && eula::accepted()) {
    reply["version"] = *result->manifest.version;
  } else {
    reply["version"] = nullptr;
  }
  return Reply::value(reply);
}

Reply cmd_apply_update(Call& call) {
  if (!eula::accepted()) return Reply::fail("EULA not accepted");
  {
    std::lock_guard lock(g_mutex);
    g_app = &call.app;
    // One worker at a time: a second press while one downloads starts nothing.
    if (g_worker_running) return Reply::null();
    g_worker_running = true;
  }
  AppHandle* app = &call.app;
  // feed_config locks g_mutex, so it is called after the block above has released it. It runs on
  // the calling thread, and the worker gets its own copy.
  std::thread([app, config = feed_config()] {
    run_guarded("update worker", [&] { run_worker(*app, config); });
    {
      std::lock_guard lock(g_mutex);
      g_worker_running = false;
    }
    g_worker_done.notify_all();
  }).detach();
  return Reply::null();
}

Reply cmd_update_window_open(Call& call) {
  AppHandle& app = call.app;
  // With the renderer window present the page opens as a native panel, otherwise as a separate
  // window. If it exists already, the call succeeds without opening another.
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    if (app.has_window(kWindowLabel)) return Reply::null();
    auto opened = native_panels::open_impl(app, kWindowLabel, kWindowPage, 480, 380, false, std::nullopt, false);
    if (!opened) return Reply::fail(opened.error());
    return Reply::null();
  }
  if (app.has_window(kWindowLabel)) return Reply::null();
  WindowOptions options;
  options.label = std::string(kWindowLabel);
  options.url = std::string(kWindowPage);
  options.title = "Ostrel";
  options.width = 480;
  options.height = 360;
  options.resizable = false;
  options.visible = false;
  options.keep_above = true;
  options.centered = true;
  options.hide_on_close = true;
  auto opened = app.open_window(options);
  // Two calls racing each other: the second finds the window the first made.
  if (!opened && !app.has_window(kWindowLabel)) return Reply::fail(opened.error());
  return Reply::null();
}

namespace testing {

// Passing nullopt brings back the real configuration.
void use_config(std::optional<FeedConfig> config) {
  std::lock_guard lock(g_mutex);
  g_test_config = std::move(config);
}

// A hook is called in place of request_restart after a successful install; an empty function
// restores the normal restart.
void use_restart_hook(std::function<void(AppHandle&, const fs::path&)> hook) {
  std::lock_guard lock(g_mutex);
  g_restart_hook = std::move(hook);
}

bool wait_for_worker(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  // The wait releases g_mutex, which the worker needs to emit events and to clear its flag. It
  // returns true at once if no worker runs, and false on timeout.
  return g_worker_done.wait_for(lock, timeout, [] { return !g_worker_running; });
}

std::optional<fs::path> pending_restart() {
  std::lock_guard lock(g_mutex);
  return g_restart;
}

void forget_restart() {
  std::lock_guard lock(g_mutex);
  g_restart.reset();
  // Back to the initial value, so pending_restart_marked is true even when no restart is pending.
  g_restart_marked = true;
}

bool pending_restart_marked() {
  std::lock_guard lock(g_mutex);
  return g_restart_marked;
}

}  // namespace testing

}  // namespace ostrel::updater
