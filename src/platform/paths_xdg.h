#pragma once
// The application-data folder on Linux.
#include "platform/paths.h"

namespace pellaro::platform {

// $XDG_DATA_HOME, else $HOME/.local/share, joined with the application identifier.
class XdgDataDir final : public DataDirResolver {
 public:
  Result<std::filesystem::path, std::string> app_data_dir() const override;
};

}  // namespace pellaro::platform
