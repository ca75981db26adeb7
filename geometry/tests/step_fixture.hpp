// Small STEP files for tests: data lines wrapped in a header and trailer, with a decoder over them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::testing {

class StepFixture {
 public:
  // `schema` is the FILE_SCHEMA label (IFC2X3, IFC4, IFC4X1, IFC4X3, ...).
  explicit StepFixture(const std::vector<std::string>& data_lines, const std::string& schema = "IFC4") {
    text_ = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_SCHEMA(('" + schema + "'));\nENDSEC;\nDATA;\n";
    for (const auto& line : data_lines) text_ += line + "\n";
    text_ += "ENDSEC;\nEND-ISO-10303-21;\n";
    decoder_ = std::make_unique<core::EntityDecoder>(text_);
  }
  core::EntityDecoder& decoder() { return *decoder_; }
  core::DecodedEntity entity(std::uint32_t id) { return decoder_->decode_by_id(id).value(); }
  // [start, end) of the record "#id=...;" in the text.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> span_of(std::uint32_t id) const {
    const std::string key = "\n#" + std::to_string(id) + "=";
    const auto start = text_.find(key) + 1;
    const auto end = text_.find(";\n", start) + 1;
    return {start, end};
  }

 private:
  std::string text_;
  std::unique_ptr<core::EntityDecoder> decoder_;
};

}  // namespace korvo::geometry::testing
