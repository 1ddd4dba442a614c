#pragma once
// Moving application bundles within their folder: renaming, exchanging two of them in one step,
// and making what was written there last through a power loss.
#include <filesystem>
#include <system_error>

namespace pellaro::platform {

class FolderMoves {
 public:
  virtual ~FolderMoves() = default;
  // Renames `from` to `to` within one file system.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Swaps the two existing entries in one step, so that no moment exists where either name is
  // missing (renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on macOS).
  // std::errc::not_supported where the file system cannot do that.
  virtual std::error_code exchange(const std::filesystem::path& first, const std::filesystem::path& second) = 0;
  // Writes everything written so far under `path`, and the folder entries that name it, through
  // to the disk.
  virtual std::error_code make_durable(const std::filesystem::path& path) = 0;
};

}  // namespace pellaro::platform
