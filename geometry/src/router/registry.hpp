// The processor registry of one router: a type map of explicitly registered processors, consulted
// first, and the built-in processor kinds (`kBuiltinKinds` of them) created lazily on first
// request and kept for the life of the router.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/ifc_type.hpp"
#include "router/processor.hpp"

namespace korvo::geometry {

struct RegisteredProcessor {
  ProcessorHandle handle;
  std::uint8_t mark = 0;
};

class ProcessorRegistry {
 public:
  static constexpr std::size_t kBuiltinKinds = 22;

  // The handle for `type`: a type-map entry first, then the built-in kind (created with `schema`
  // on first use); null when the type has no processor. The reference stays valid until the next
  // registration.
  [[nodiscard]] const ProcessorHandle* get(const core::IfcType& type, const core::IfcSchema& schema);

  // Enters the processor under every type it supports (replacing earlier entries); a built-in kind
  // whose whole family is now registered loses its slot. The caller bumps its epoch first.
  void register_processor(ProcessorHandle processor, std::uint8_t mark);

  // The entry registered for `type`, if any.
  [[nodiscard]] const RegisteredProcessor* registered(const core::IfcType& type) const;
  // The built-in slot of a kind (null when not created or emptied).
  [[nodiscard]] const ProcessorHandle& slot(std::size_t kind) const { return slots_.at(kind); }

  // Visits every type-map entry (in the map's order), then every filled built-in slot in kind order.
  template <class F>
  void for_each_processor(F&& visit) const {
    for (const auto& [type, entry] : type_map_) visit(*entry.handle);
    for (const auto& handle : slots_) {
      if (handle) visit(*handle);
    }
  }

 private:
  std::unordered_map<core::IfcType, RegisteredProcessor> type_map_;
  std::array<ProcessorHandle, kBuiltinKinds> slots_{};
};

namespace processor_registry {

// The built-in kind (below `ProcessorRegistry::kBuiltinKinds`) of a type, or none.
[[nodiscard]] std::optional<std::size_t> builtin_family(const core::IfcType& type) noexcept;
// The types that map to a kind, in the order `supported_types` answers them.
[[nodiscard]] std::span<const core::IfcType> family(std::size_t kind) noexcept;
// A new processor of a built-in kind with its construction state.
[[nodiscard]] ProcessorHandle create(std::size_t kind, const core::IfcSchema& schema);
// A new, uncached processor of the type's built-in kind, or null.
[[nodiscard]] ProcessorHandle builtin_processor(const core::IfcType& type, const core::IfcSchema& schema);

}  // namespace processor_registry

}  // namespace korvo::geometry
