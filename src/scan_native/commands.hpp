#pragma once
// The scan commands: open a scan, pull its chunks, close it.

#include "lib/dispatcher.hpp"

namespace ostrel::scan_native {

Reply cmd_scan_open(Call& call);
Reply cmd_scan_next(Call& call);
Reply cmd_scan_close(Call& call);

}  // namespace ostrel::scan_native
