// Payload codes of the reply families, the content signature of item meshes and the mapping
// control's failure values.
#include <bit>
#include <cstring>

#include "korvo/geometry/program/replies.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::program {

// Defined beside the include of the constructor header, because delete needs the complete type to
// run its destructor.
void opaque_delete(OwnedConstructor* p) noexcept { delete p; }

std::uint8_t MappingValue::code() const noexcept {
  const auto index = static_cast<std::uint8_t>(value.index());
  // Refused has a fixed code in place of its index; the other alternatives use their position, so
  // reordering them changes their codes.
  return std::holds_alternative<Refused>(value) ? std::uint8_t{19} : index;
}

// Nested replies are shifted so that their codes stay apart from the plain indices: cache codes
// start at 16 and mapping codes at 32. A refused mapping, code 19, becomes 51. A cache code of 16
// or more would run into the mapping range.
std::uint8_t ProductReply::code() const noexcept {
  if (const auto* cache = std::get_if<Cache>(&value)) return static_cast<std::uint8_t>(16 + cache->reply.code());
  if (const auto* mapping = std::get_if<Mapping>(&value)) return static_cast<std::uint8_t>(32 + mapping->value.code());
  return static_cast<std::uint8_t>(value.index());
}

// Index 0 gives 100 and index 2 gives 101, because the host reply at index 1 uses its own tag and
// takes no number from the series.
std::uint8_t LayerReply::code() const noexcept {
  switch (value.index()) {
    case 0: return 100;
    case 1: return std::get<Host>(value).reply.tag();
    default: return static_cast<std::uint8_t>(99 + value.index());
  }
}

// The high byte is the reply family, the low byte that family's own code. Index 1 with inner code
// 100 gives 256 + 100 = 356.
std::uint16_t StyledReply::tag() const noexcept {
  std::uint8_t inner = 0;
  if (const auto* layer = std::get_if<LayerReply>(&value)) inner = layer->code();
  if (const auto* product = std::get_if<ProductReply>(&value)) inner = product->code();
  if (const auto* host = std::get_if<VoidReply>(&value)) inner = host->tag();
  return static_cast<std::uint16_t>((value.index() << 8) | inner);
}

// Describes a reply by its family and inner code, for accept() to compare with what execute()
// produced. A styled reply fills both code fields, the smaller with the low byte: 356 leaves 100.
// A family without a branch here keeps the default codes.
Payload ReplyValue::tag() const noexcept {
  Payload p;
  p.kind = static_cast<std::uint8_t>(value.index());
  std::visit(
      [&p](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CacheReply>) {
          p.code8 = v.code();
        } else if constexpr (std::is_same_v<T, MappingValue> || std::is_same_v<T, ProductReply> ||
                             std::is_same_v<T, LayerReply>) {
          p.code8 = v.code();
        } else if constexpr (std::is_same_v<T, VoidReply>) {
          p.code8 = v.tag();
        } else if constexpr (std::is_same_v<T, StyledReply>) {
          p.code16 = v.tag();
          p.code8 = static_cast<std::uint8_t>(p.code16 & 0xFF);
        }
      },
      value);
  return p;
}

namespace {

constexpr std::uint64_t kFxSeed = 0xf1357aea2e62a9c5ULL;

struct Lane {
  std::uint64_t h;
  // Multiplying after each addition makes the result depend on the order of the words; unsigned
  // overflow simply wraps.
  void add(std::uint64_t w) noexcept { h = (h + w) * kFxSeed; }
};

}  // namespace

std::optional<unsigned __int128> content_signature(const Mesh& mesh) noexcept {
  // Every mesh block that exists is shareable: a mesh without positions is the only one that
  // gets no signature.
  if (mesh.positions.empty()) return std::nullopt;
  Lane a{0};
  Lane b{0x9e3779b97f4a7c15ULL};
  const auto feed = [&](std::uint64_t w) {
    a.add(w);
    b.add(w);
  };
  // The lengths go first to fix where one array ends and the next begins. Otherwise three
  // positions with six normals could feed the same words as six positions with three normals.
  feed(mesh.positions.size());
  feed(mesh.normals.size());
  feed(mesh.indices.size());
  // The exact bits are fed, so 0.0 and -0.0 give different words although they compare equal.
  for (const float f : mesh.positions) feed(std::bit_cast<std::uint32_t>(f));
  for (const float f : mesh.normals) feed(std::bit_cast<std::uint32_t>(f));
  for (const std::uint32_t i : mesh.indices) feed(i);
  // Carries in a multiplication move only upwards, so the rotation brings the well-mixed top 26
  // bits down to the low end. The forced top bit keeps the signature from ever being zero.
  const std::uint64_t lane_a = std::rotl(a.h, 26) | (std::uint64_t{1} << 63);
  const std::uint64_t lane_b = std::rotl(b.h, 26);
  return (static_cast<unsigned __int128>(lane_a) << 64) | lane_b;
}

std::unique_ptr<MappingFailure> MappingFailure::refused(std::uint32_t mapped_item, LogicalRefusal refusal,
                                                        LogicalBudget budget) {
  auto failure = std::make_unique<MappingFailure>(
      MappingFailure{Refused{std::move(budget), mapped_item, std::move(refusal)}});
  return failure;
}

std::unique_ptr<MappingFailure> MappingFailure::from(ProgramError error) {
  return std::make_unique<MappingFailure>(MappingFailure{error});
}

// Consumes the failure, which must not be null. A refusal becomes a mapping value, with the
// product attached if one is given; a protocol error is passed on as the error.
std::expected<MappingValue, ProgramError> MappingFailure::recover(std::unique_ptr<MappingFailure> failure,
                                                                  const core::DecodedEntity* product) {
  if (auto* refused = std::get_if<Refused>(&failure->value)) {
    if (product != nullptr) refused->refusal.attach_product(*product);
    // The field order here is refusal, item, budget, while MappingFailure::Refused starts with the
    // budget.
    return MappingValue{MappingValue::Refused{std::move(refused->refusal), refused->mapped_item,
                                              std::move(refused->budget)}};
  }
  return std::unexpected(std::get<ProgramError>(failure->value));
}

}  // namespace korvo::geometry::program
