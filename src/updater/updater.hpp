#pragma once
// Updates: a signed manifest on the maker's feed names the newest release (the program file,
// which embeds the web files); the check compares versions, the update downloads the file beside
// the program, checks its size and SHA-256, replaces the program and restarts into it.
//
// The feed's base address and the Ed25519 public key that signs its manifests are given when the
// program is packaged (OSTREL_UPDATE_URL may replace the address at run time; the key cannot be
// replaced). Without both, there are no releases.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace ostrel::updater {

inline constexpr std::string_view kFeedPath = "/products_files/ostrel/";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSignatureName = "manifest.json.sig";
inline constexpr std::string_view kProgressEvent = "update://progress";
inline constexpr std::string_view kErrorEvent = "update://error";
inline constexpr std::string_view kWindowLabel = "native-update";
inline constexpr std::string_view kWindowPage = "index.html?panel=update";
inline constexpr std::string_view kNoUpdate = "no update available";
inline constexpr std::string_view kRestartMark = "OSTREL_RESTARTED_AFTER_UPDATE";

using PublicKey = std::array<std::uint8_t, 32>;

// What the feed offers. A manifest without a version holds no release.
struct Manifest {
  std::optional<std::string> version;
  std::string package;  // file name under the feed path
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// {"version": text or null, "package": file name, "size": bytes, "sha256": hex}.
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// Whether `signature` (64 bytes) is the key's Ed25519 signature of `message`.
[[nodiscard]] bool signature_valid(const PublicKey& key, std::string_view message, std::string_view signature);

// Dotted versions compared numerically part by part (missing parts are 0): <0, 0 or >0; an error
// for a part that is not a decimal number.
[[nodiscard]] std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

// A key from 64 hex digits.
[[nodiscard]] std::optional<PublicKey> key_from_hex(std::string_view hex);

struct FeedConfig {
  std::string base_url;            // empty: no feed
  std::optional<PublicKey> key;    // none: no feed
  std::string current_version;
  std::filesystem::path program;   // the file an update replaces
};

// The configuration of this program (packaging values, OSTREL_UPDATE_URL, the running version and
// executable), or the one a test installed.
[[nodiscard]] FeedConfig feed_config();

enum class Status { NoReleases, UpToDate, UpdateAvailable };
[[nodiscard]] std::string_view status_text(Status s);

struct CheckResult {
  Status status = Status::NoReleases;
  Manifest manifest;
  bool feed_answered = false;  // false when no feed is configured
};

// Reads and verifies the manifest and compares versions.
[[nodiscard]] std::expected<CheckResult, std::string> check(const FeedConfig& config);

// The progress percentage the page sees: below 1 is 0, above 100 is 100.
[[nodiscard]] int clamp_progress(long long value);

// Downloads the offered package beside the program, checks it and renames it over the program.
// `progress` gets percentages as they change. Nothing is replaced and no temporary stays on error.
[[nodiscard]] std::expected<void, std::string> install(const FeedConfig& config, const Manifest& manifest,
                                                       const std::function<void(int)>& progress);

// The update worker: check, download, replace, then restart. Errors are emitted as update://error.
void run_worker(AppHandle& app, const FeedConfig& config);

// Remembers the program to run again and ends the event loop; the entry point then execs it
// (`exec_pending_restart`) once the shell has shut down. After an update the new start is marked
// as following one; a restart asked for by the page is not.
void request_restart(AppHandle& app, std::filesystem::path program, bool after_update = true);
// Execs the program when a restart was requested, with the mark set when it follows an update;
// returns otherwise (and when the exec fails).
void exec_pending_restart(const std::vector<std::string>& args);
// Called first by the entry point: a start marked as following an update is noted (and the mark
// removed from the environment).
void take_restart_mark();

// The application handle that workers emit through; cleared when the shell goes away.
void attach_app(AppHandle* app);

Reply cmd_check_for_updates(Call& call);
Reply cmd_apply_update(Call& call);
Reply cmd_update_window_open(Call& call);

namespace testing {
void use_config(std::optional<FeedConfig> config);
// Replaces what happens after a successful replacement (default: request_restart).
void use_restart_hook(std::function<void(AppHandle&, const std::filesystem::path&)> hook);
// Waits until no worker runs; false on time-out.
bool wait_for_worker(std::chrono::milliseconds timeout);
[[nodiscard]] std::optional<std::filesystem::path> pending_restart();
void forget_restart();
// Whether the pending restart carries the after-update mark.
[[nodiscard]] bool pending_restart_marked();
}  // namespace testing

}  // namespace ostrel::updater
