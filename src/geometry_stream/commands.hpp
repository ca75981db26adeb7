#pragma once
// The IPC commands of geometry streaming, the disk cache, the detail level and the one-shot
// geometry.

#include "lib/dispatcher.hpp"

namespace ostrel::geometry_stream {

Reply cmd_demesh_report_enabled(Call& call);
Reply cmd_native_context_meshes_add(Call& call);
Reply cmd_native_context_meshes_remove(Call& call);
Reply cmd_get_native_geometry_cache_manifest(Call& call);
Reply cmd_get_native_instanced_shard(Call& call);
Reply cmd_set_native_detail(Call& call);
Reply cmd_get_native_geometry_cache_stream_status(Call& call);
Reply cmd_get_native_geometry_cache_packed_shard(Call& call);
Reply cmd_get_geometry_streaming_from_path(Call& call);
Reply cmd_get_geometry(Call& call);

}  // namespace ostrel::geometry_stream
