#pragma once
// E57 files (ASTM E2807): the file header, the XML section that lists the Data3D scans with their
// poses, limits and point prototypes, and the compressed vectors of points (data packets whose
// bytestreams hold each field bit-packed). Points come out Cartesian, in one frame for all scans
// (spherical coordinates converted, each scan's pose applied), with colour and intensity in 0..1.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <korvo/core/mapped_file.hpp>

#include "scan_native/e57/pages.hpp"

namespace ostrel::scan_native::e57 {

// One field of a scan's point record, as its prototype declares it.
struct Field {
  enum class Kind : std::uint8_t { Integer, ScaledInteger, Float };
  std::string name;  // as written, a namespace prefix included
  Kind kind = Kind::Float;
  bool single = false;  // a Float of 32 bits
  std::int64_t min = 0, max = 0;  // Integer and ScaledInteger: the raw range
  double fmin = 0, fmax = 0;      // Float: the declared range
  double scale = 1, offset = 0;   // ScaledInteger
  [[nodiscard]] unsigned bits() const noexcept;
  // The declared range of the field's values (after scaling).
  [[nodiscard]] double low() const noexcept;
  [[nodiscard]] double high() const noexcept;
};

struct Scan {
  std::uint64_t records = 0;
  std::uint64_t file_offset = 0;  // physical offset of the compressed vector's binary section
  std::vector<Field> fields;
  bool has_color = false;
  bool has_intensity = false;
  bool spherical = false;  // no Cartesian coordinates, spherical ones instead
  std::array<double, 4> rotation{1, 0, 0, 0};  // w, x, y, z
  std::array<double, 3> translation{0, 0, 0};
  std::optional<std::array<double, 2>> intensity_limits;
  std::optional<std::array<double, 6>> color_limits;  // red, green, blue: minimum, maximum
};

// A run of decoded points of one scan.
struct PointBatch {
  std::size_t count = 0;
  const double* x = nullptr;  // Cartesian, in the file's frame (pose applied)
  const double* y = nullptr;
  const double* z = nullptr;
  const std::uint8_t* valid = nullptr;  // Cartesian coordinate valid
  const float* color = nullptr;         // r, g, b per point in 0..1; NaN when the point has none
  const float* intensity = nullptr;     // 0..1; NaN when the point has none
};

class Reader {
 public:
  // Opens the file: header, XML and the list of scans. Errors are texts for "E57: {}".
  [[nodiscard]] static std::expected<Reader, std::string> open(const std::string& path);
  [[nodiscard]] static std::expected<Reader, std::string> open_bytes(std::string_view bytes);

  [[nodiscard]] const std::vector<Scan>& scans() const noexcept { return scans_; }

  // Decodes the points of one scan in batches; `on_batch` returns false to stop.
  [[nodiscard]] std::expected<void, std::string> read_points(std::size_t scan, const std::function<bool(const PointBatch&)>& on_batch);

 private:
  std::expected<void, std::string> load();

  korvo::core::MappedFile map_;
  std::string_view bytes_;
  std::optional<ReadFile> source_;  // the file again, for the pages to be read from
  std::unique_ptr<PagedFile> pages_;
  std::vector<Scan> scans_;
};

}  // namespace ostrel::scan_native::e57
