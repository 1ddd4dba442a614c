/*
 * Passes a found folder through unchanged and wraps the resolver's own failure text through
 * data_dir_error.
 */
#include "platform/paths.h"

namespace pellaro::platform {

Result<std::filesystem::path> app_data_folder(const DataDirResolver& resolver) {
  auto folder = resolver.app_data_dir();
  if (!folder) return fail(data_dir_error(std::move(folder).error()));
  return std::move(folder).value();
}

}  // namespace pellaro::platform
