// Passing over record lines that cannot name any of a few ids without walking their references.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::exports::step_log {

// The decimal texts of a few ids. A reference's digits, with leading zeros or without, end in its
// id's decimal text, so a line that holds none of the texts names none of the ids; a few searches
// of the line are cheaper than a walk over every reference in it. Past kMost ids every line may.
class IdTexts {
 public:
  static constexpr std::size_t kMost = 16;

  template <class Ids>
  explicit IdTexts(const Ids& ids) {
    if (ids.size() > kMost) {
      every_line_ = true;
      return;
    }
    for (const std::uint32_t id : ids) texts_.push_back(std::to_string(id));
  }

  // False only when the line cannot name any of the ids.
  [[nodiscard]] bool may_name(std::string_view line) const {
    return every_line_ || std::any_of(texts_.begin(), texts_.end(), [&](const std::string& digits) {
             return line.find(digits) != std::string_view::npos;
           });
  }

 private:
  std::vector<std::string> texts_;
  bool every_line_ = false;
};

}  // namespace korvo::exports::step_log
