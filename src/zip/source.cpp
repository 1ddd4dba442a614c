/*
 * Implements archive byte sources. read_range is built on each source's read_into; the file source
 * uses pread on a descriptor whose length is taken once at open; the memory source reads a span
 * the caller owns. Every read is checked against the source's size first, and a read past the end
 * fails with the shared unexpected_end description.
 */
#include "zip/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellaro::zip {
namespace {

// This form cannot overflow; for example, size 100, offset 90 and length 20 fail because 20 > 10.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

Result<std::vector<std::uint8_t>, SourceError> ByteSource::read_range(std::uint64_t offset,
                                                                      std::uint64_t length) {
  if (!within(offset, length, size())) return fail(SourceError{std::string(unexpected_end), {}});
  constexpr std::uint64_t step = 1 << 20;
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < length) {
    std::size_t done = bytes.size();
    std::size_t piece = static_cast<std::size_t>(std::min(step, length - done));
    // The buffer grows by at most one step before each read, so a declared length is never
    // allocated up front.
    bytes.resize(done + piece);
    auto read = read_into(offset + done, std::span(bytes).subspan(done));
    if (!read) return fail(std::move(read).error());
  }
  return bytes;
}

Result<FileSource, std::error_code> FileSource::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return fail(std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(std::error_code(errno, std::generic_category()));
  // Opening a directory read-only can succeed, so it is rejected here with EISDIR.
  if (S_ISDIR(info.st_mode)) return fail(std::error_code(EISDIR, std::generic_category()));
  // The size is fixed at open; a file that later shrinks shows up in reads as an unexpected end.
  return FileSource(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

Result<void, SourceError> FileSource::read_into(std::uint64_t offset,
                                                std::span<std::uint8_t> into) {
  if (!within(offset, into.size(), size_)) return fail(SourceError{std::string(unexpected_end), {}});
  while (!into.empty()) {
    // pread may return fewer bytes than asked, so the loop advances and asks again.
    ssize_t got = ::pread(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (got < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return fail(SourceError{os_error_text(errno), {}});
    }
    // End of file before the span is full means the file is shorter than its recorded size.
    if (got == 0) return fail(SourceError{std::string(unexpected_end), {}});
    into = into.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

Result<void, SourceError> MemorySource::read_into(std::uint64_t offset,
                                                  std::span<std::uint8_t> into) {
  if (!within(offset, into.size(), bytes_.size()))
    return fail(SourceError{std::string(unexpected_end), {}});
  // The bounds check above keeps this copy inside bytes_.
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
  return {};
}

}  // namespace pellaro::zip
