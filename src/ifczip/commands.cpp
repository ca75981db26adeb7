/*
 * Two path-taking IPC commands, one answering with the path of the unpacked model and the other
 * with a size in bytes; failures they detect become failed replies carrying the error text.
 */
#include "ifczip/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "ifczip/ifczip.hpp"
#include "korvo/core/unicode.hpp"
#include "lib/panic.hpp"

namespace ostrel::ifczip {

Reply cmd_extract_ifczip(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  const auto root = command_root();
  if (!root) return Reply::fail(root.error());
  // The dispatcher already runs this command on the blocking pool; extractions into the root are
  // serialised by the cache itself.
  try {
    auto extracted = extract_to_cache(*root, path);
    if (!extracted) return Reply::fail(std::move(extracted.error()));
    // A native path may hold bytes that are not UTF-8, while JSON text must be UTF-8, hence the
    // conversion.
    return Reply::value(json(korvo::core::unicode::to_utf8_lossy(extracted->native())));
  } catch (...) {
    return Reply::fail("ifczip: extract task failed: " + describe_current_exception());
  }
}

Reply cmd_ifc_file_size(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  const auto resolved = resolve_path(path);
  if (!resolved) return Reply::fail(resolved.error());
  struct stat st {};
  // stat follows links, so a link reports the size of its target.
  if (::stat(resolved->c_str(), &st) != 0) {
    return Reply::fail("stat error: " + std::generic_category().message(errno));
  }
  return Reply::value(json(static_cast<std::uint64_t>(st.st_size)));
}

}  // namespace ostrel::ifczip
