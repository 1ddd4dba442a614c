/*
 * Resolves the per-user data folder from environment variables, joined with the build's
 * identifier, and fails with a text when neither gives an absolute path.
 */
#include "platform/paths_xdg.h"

#include <cstdlib>

#include "build_config.h"

namespace pellaro::platform {

Result<std::filesystem::path, std::string> XdgDataDir::app_data_dir() const {
  // Relative values are ignored, as the base-directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME=/data/me the result is /data/me/<identifier>; a value such as data/me falls
  // through to HOME.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / build::identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / build::identifier;
  return fail(std::string("unknown path: neither XDG_DATA_HOME nor HOME is set"));
}

}  // namespace pellaro::platform
