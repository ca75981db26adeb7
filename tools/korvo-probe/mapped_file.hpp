#pragma once

// The probe's input: a model file mapped read-only (core's MappedFile). An .ifczip archive is
// first extracted into a temporary cache root, removed again when the input is dropped, so that
// every subcommand reads archives too.
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvo/core/mapped_file.hpp"

namespace probe {

class Input {
 public:
  Input(korvo::core::MappedFile file, std::filesystem::path path, std::filesystem::path temp_root)
      : file_(std::move(file)), path_(std::move(path)), temp_root_(std::move(temp_root)) {}
  Input(Input&&) noexcept = default;
  Input& operator=(Input&&) = delete;
  ~Input();

  [[nodiscard]] std::string_view bytes() const noexcept { return file_.bytes(); }
  void drop_resident_pages() const noexcept { file_.drop_resident_pages(); }
  // The file that was mapped: the given path, or the model extracted from an archive.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  korvo::core::MappedFile file_;
  std::filesystem::path path_;
  std::filesystem::path temp_root_;  // empty unless an archive was extracted
};

// Maps the subcommand's input file (extracting an archive first); says on standard error when it
// cannot be read.
std::optional<Input> open_input(std::string_view command, std::string_view path);

}  // namespace probe
