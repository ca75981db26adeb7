#pragma once
// IPC commands of the extraction cache and of file sizes.

#include "lib/dispatcher.hpp"

namespace ostrel::ifczip {

Reply cmd_extract_ifczip(Call& call);
Reply cmd_ifc_file_size(Call& call);

}  // namespace ostrel::ifczip
