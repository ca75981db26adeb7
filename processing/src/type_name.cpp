// The type names meshes carry: a known type's name once for the process, any other once per text.
#include <array>
#include <ostream>

#include "korvo/processing/process.hpp"

namespace korvo::processing {

namespace {

const std::string& no_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

TypeName::TypeName(std::string_view text) {
  if (text.empty()) return;
  if (const auto known = core::IfcType::from_canonical_name(text)) {
    *this = of(*known);
    return;
  }
  p_ = new Block{{1}, false, std::string(text)};
}

TypeName TypeName::of(const core::IfcType& type) {
  const std::optional<std::string_view> canonical = type.known_as_str();
  if (!canonical) return type.as_str().empty() ? TypeName() : TypeName(new Block{{1}, false, std::string(type.as_str())});
  // One block per known type, made when a mesh first needs it and kept to the end of the process.
  static std::array<std::atomic<Block*>, core::IfcType::kKnownCount> known{};
  std::atomic<Block*>& slot = known[type.index()];
  Block* block = slot.load(std::memory_order_acquire);
  if (block == nullptr) {
    auto* made = new Block{{1}, true, std::string(*canonical)};
    if (slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) {
      block = made;
    } else {
      delete made;  // another thread's came first; `block` is it
    }
  }
  return TypeName(block);
}

const std::string& TypeName::str() const noexcept { return p_ != nullptr ? p_->text : no_text(); }

void TypeName::release() noexcept {
  if (p_ != nullptr && !p_->for_good && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  p_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const TypeName& name) { return out << name.str(); }

}  // namespace korvo::processing
