#pragma once
// Where archive bytes come from: a local file here; HTTP ranges for a remote archive. The
// directory reader and the entry reader ask for bytes only through this interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace pellaro::zip {

// Why a source could not give the bytes asked for: the reader's description of it, and for a
// source whose failures are answers of their own (a network failure of a ranged source), that
// answer, which the caller may pass up unchanged.
struct SourceError {
  std::string description;
  std::optional<AppError> answer;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The archive's length in bytes.
  virtual std::uint64_t size() const = 0;
  // Exactly into.size() bytes from `offset`; fewer is a failure.
  virtual Result<void, SourceError> read_into(std::uint64_t offset,
                                              std::span<std::uint8_t> into) = 0;
  // `length` bytes from `offset` as one block. Asking beyond size() is a failure before any read.
  // This default reads in steps of at most 1 MiB, so that memory grows only with bytes that
  // really arrive, never with a length an archive declares; a ranged source answers with one
  // request instead.
  virtual Result<std::vector<std::uint8_t>, SourceError> read_range(std::uint64_t offset,
                                                                    std::uint64_t length);
};

// A local file read with positioned reads; no shared file position, so one reader may serve
// the directory and the entries in any order.
class FileSource final : public ByteSource {
 public:
  // Opens the file for reading; the error is the system's.
  static Result<FileSource, std::error_code> open(const std::filesystem::path& path);
  FileSource(FileSource&& other) noexcept = default;
  FileSource& operator=(FileSource&&) = delete;
  FileSource(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  Result<void, SourceError> read_into(std::uint64_t offset,
                                      std::span<std::uint8_t> into) override;

 private:
  FileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
  std::uint64_t size_;
};

// Bytes already in memory (tests, and a remote tail that is already fetched).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void, SourceError> read_into(std::uint64_t offset,
                                      std::span<std::uint8_t> into) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The description every source gives for a read past the end.
inline constexpr std::string_view unexpected_end = "unexpected end of archive";

}  // namespace pellaro::zip
