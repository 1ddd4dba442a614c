#pragma once
// Where the launcher keeps its files: the per-user application-data folder.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace pellaro::platform {

class DataDirResolver {
 public:
  virtual ~DataDirResolver() = default;
  // The folder itself (it may not exist yet), or the resolver's own text of why it cannot be told.
  virtual Result<std::filesystem::path, std::string> app_data_dir() const = 0;
};

// The resolver's folder, or `internal` with its text (data_dir_error).
Result<std::filesystem::path> app_data_folder(const DataDirResolver& resolver);

// A folder given outright (tests, developer tools).
class FixedDataDir final : public DataDirResolver {
 public:
  explicit FixedDataDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path, std::string> app_data_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A resolver that cannot tell the folder (tests of the `internal` path).
class FailingDataDir final : public DataDirResolver {
 public:
  explicit FailingDataDir(std::string text) : text_(std::move(text)) {}
  Result<std::filesystem::path, std::string> app_data_dir() const override { return fail(text_); }

 private:
  std::string text_;
};

}  // namespace pellaro::platform
