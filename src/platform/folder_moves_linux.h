#pragma once
// Folder moves on Linux: rename(2), renameat2(2) with RENAME_EXCHANGE, syncfs(2).
#include "platform/folder_moves.h"

namespace pellaro::platform {

class LinuxFolderMoves final : public FolderMoves {
 public:
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  // File systems without the exchange answer EINVAL (some ENOTSUP or, on old kernels, ENOSYS):
  // all of these are not_supported.
  std::error_code exchange(const std::filesystem::path& first, const std::filesystem::path& second) override;
  // Flushes the whole file system that holds `path`: one call covers every file and folder of a
  // freshly copied bundle, where a flush per file would cost a journal commit each.
  std::error_code make_durable(const std::filesystem::path& path) override;
};

}  // namespace pellaro::platform
