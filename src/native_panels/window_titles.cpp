#include "native_panels/window_titles.hpp"

namespace ostrel::native_panels {

void refresh_window_titles(AppHandle& /*app*/) {}

}  // namespace ostrel::native_panels
