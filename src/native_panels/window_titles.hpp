#pragma once

namespace ostrel {
class AppHandle;
}

namespace ostrel::native_panels {

// Retitles the open tool and panel windows for the locale held in the shared state. The localized
// titles arrive with the panel windows; until then there is nothing to retitle.
void refresh_window_titles(AppHandle& app);

}  // namespace ostrel::native_panels
