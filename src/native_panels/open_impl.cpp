#include "native_panels/open_impl.hpp"

#include "lib/app_handle.hpp"

namespace ostrel::native_panels {

std::expected<void, std::string> open_impl(AppHandle& /*app*/, std::string_view /*label*/, std::string_view /*url*/,
                                           double /*width*/, double /*height*/, bool /*close_on_outside*/,
                                           std::optional<std::string> /*init_script*/, bool /*modal*/) {
  return std::unexpected(std::string(kRendererUnavailable));
}

}  // namespace ostrel::native_panels
