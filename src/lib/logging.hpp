#pragma once
// The log facade: spdlog loggers "ostrel" (the default) and "webview" (lines forwarded from web
// views). Until the setup step installs the file log they admit no level.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace ostrel::logging {

inline constexpr std::uint64_t kMaxLogFileBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kKeptOldLogs = 3;

// A file sink that, before a line would take the file past `max_bytes`, moves the file aside under
// a name carrying the date ("<stem>_YYYY-MM-DD_HH-MM-SS<ext>") and begins a new one, keeping the
// newest `keep` moved-aside files.
class DatedRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DatedRotatingSink(std::filesystem::path file, std::uint64_t max_bytes, std::size_t keep);
  ~DatedRotatingSink() override;

  [[nodiscard]] std::expected<void, std::string> open();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();
  void remove_old();

  std::filesystem::path file_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  std::FILE* out_ = nullptr;
  std::uint64_t size_ = 0;
};

// Makes "ostrel" the default logger and silences both loggers.
void init_silent();

// Installs the rotating log file "ostrel.log" in `dir` at level info as the only target of both
// loggers. Fails when the directory or the file cannot be made.
[[nodiscard]] std::expected<void, std::string> install_file_log(const std::filesystem::path& dir);

spdlog::logger& webview();

}  // namespace ostrel::logging
