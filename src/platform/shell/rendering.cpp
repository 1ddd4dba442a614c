/*
 * Scans a DRM folder for a render node. Any error, such as a missing or unreadable folder, ends
 * the scan and means software rendering.
 */
#include "platform/shell/rendering.h"

#include <string>
#include <system_error>

namespace pellaro::shell {

Rendering rendering_for_devices(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return Rendering::gpu;
  }
  return Rendering::software;
}

}  // namespace pellaro::shell
