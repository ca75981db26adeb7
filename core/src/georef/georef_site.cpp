// The legacy reference location of an IfcSite: RefLatitude, RefLongitude and RefElevation.
#include "korvo/core/decoder.hpp"
#include "korvo/core/georef_readers.hpp"

namespace korvo::core::georef {

namespace {

constexpr std::size_t kRefLatitude = 9;
constexpr std::size_t kRefLongitude = 10;
constexpr std::size_t kRefElevation = 11;

}  // namespace

std::expected<std::optional<SiteRefLocation>, Error> site_ref_location(EntityDecoder& decoder, std::uint32_t site_id) {
  auto site = decoder.decode_by_id(site_id);
  if (!site) return std::unexpected(std::move(site.error()));

  auto latitude = compound_plane_angle_to_degrees(*site, kRefLatitude);
  auto longitude = compound_plane_angle_to_degrees(*site, kRefLongitude);
  if (!latitude || !longitude) return std::optional<SiteRefLocation>{};

  // Decoding turns an integer -0 into 0, so a "-0" component (the sign of a location just west of
  // Greenwich or just south of the equator) is read back from the record's bytes.
  const std::string_view content = decoder.content();
  const std::optional<ByteSpan> span = decoder.index() ? decoder.index()->lookup(site_id) : std::nullopt;
  if (span && span->start <= span->end && span->end <= content.size()) {
    const std::string_view record = content.substr(span->start, span->end - span->start);
    if (*latitude >= 0.0 && compound_angle_has_literal_negative_zero(record, kRefLatitude)) *latitude = -*latitude;
    if (*longitude >= 0.0 && compound_angle_has_literal_negative_zero(record, kRefLongitude)) {
      *longitude = -*longitude;
    }
  }

  const double elevation = site->get_float(kRefElevation).value_or(0.0);
  return SiteRefLocation{*latitude, *longitude, elevation};
}

}  // namespace korvo::core::georef
