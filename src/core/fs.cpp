/*
 * Implements file operations on POSIX descriptors, turning each failure into an `io` AppError
 * built from errno. Writes go through write_all in pieces of at most write_piece_size.
 * replace_file is Replacement::prepare, which writes and fsyncs a ".tmp" sibling, followed by
 * put_in_place, which renames it over the target and fsyncs the folder. Each successful flush,
 * write-out hint and record replacement is reported to one process-wide watcher pointer; with none
 * set, report does nothing.
 */
#include "core/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/unique_fd.h"

namespace pellaro::fs {
namespace {

// Stored with release and loaded with acquire, so a watcher set on one thread is seen fully built
// by a report on another.
std::atomic<DurabilityWatcher*> durability_watcher{nullptr};

void report(DurabilityWatcher::Step step, const std::filesystem::path& path) {
  if (auto* watcher = durability_watcher.load(std::memory_order_acquire)) watcher->saw(step, path);
}

// Opens `path` read-only (enough for both fsync and syncfs) and runs `call` on it.
Result<void> flush(const std::filesystem::path& path, int (*call)(int), DurabilityWatcher::Step step) {
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened.is_open()) return fail(file_op_error_errno(errno));
  // errno is read while building the error, before UniqueFd closes the descriptor on return, so
  // close cannot overwrite it.
  if (call(opened.get()) != 0) return fail(file_op_error_errno(errno));
  report(step, path);
  return {};
}

Result<void> write_to(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  // O_TRUNC empties an existing file before writing, so a failed write leaves it short;
  // replace_file therefore writes only into the temporary file.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.is_open()) return fail(file_op_error_errno(errno));
  PELLARO_TRY_VOID(write_all(file.get(), bytes));
  if (sync && ::fsync(file.get()) != 0) return fail(file_op_error_errno(errno));
  // A failure of close is reported too, since close can be where a delayed write error surfaces.
  if (auto error = file.close()) return fail(file_op_error(error));
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return fail(file_op_error_errno(errno));
  std::string bytes;
  struct stat info {};
  // The size only reserves space; reading goes on until read returns 0, so a file whose size
  // changes meanwhile, or that reports size 0, is still read whole.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(file_op_error_errno(errno));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // 100 KiB goes out as 32, 32, 32 and 4 KiB, or in more pieces when the system takes fewer
    // bytes than offered.
    ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), write_piece_size));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(file_op_error_errno(errno));
    }
    // Retrying a write that takes nothing would never end.
    if (written == 0) return fail(file_op_error_text("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_to(path, bytes, false);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto replacement = Replacement::prepare(target, bytes);
  // A failed prepare has already removed its temporary file through the destructor of its local
  // Replacement.
  if (!replacement) return fail(std::move(replacement).error());
  return replacement->put_in_place();
}

Replacement::Replacement(std::filesystem::path target)
    : target_(std::move(target)), temporary_(temporary_path_for(target_)) {}

Replacement::Replacement(Replacement&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), pending_(other.pending_) {
  // Only the moved-to object may remove the temporary file; the source's destructor then does
  // nothing.
  other.pending_ = false;
}

// Left behind, the temporary file would hold space that a retry on a full disk needs.
Replacement::~Replacement() {
  if (pending_) (void)::unlink(temporary_.c_str());
}

Result<Replacement> Replacement::prepare(const std::filesystem::path& target, std::string_view bytes) {
  Replacement replacement(target);
  // fsync before the rename: otherwise a crash can leave the new name with no content.
  PELLARO_TRY_VOID(write_to(replacement.temporary_, bytes, true));
  // Returning moves the object into the Result and clears this local's pending_, so its destructor
  // leaves the file; on a failed write above, pending_ is still true and the file is unlinked.
  return replacement;
}

Result<void> Replacement::put_in_place() {
  // On failure pending_ stays true, so the destructor removes the temporary file and the target
  // keeps its old content.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(file_op_error_errno(errno));
  pending_ = false;
  report(DurabilityWatcher::Step::record_replaced, target_);
  // A bare name such as "installed.json" has no parent, so the current folder is flushed. If this
  // flush fails, the new content is already under the target name.
  return flush_folder(target_.has_parent_path() ? target_.parent_path() : ".");
}

Result<void> flush_file_system(const std::filesystem::path& path) {
  return flush(path, ::syncfs, DurabilityWatcher::Step::file_system_flushed);
}

Result<void> flush_folder(const std::filesystem::path& folder) {
  return flush(folder, ::fsync, DurabilityWatcher::Step::folder_flushed);
}

Result<void> flush_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return fail(file_op_error_errno(errno));
  report(DurabilityWatcher::Step::file_flushed, path);
  return {};
}

void start_write_out(int fd, const std::filesystem::path& path) {
#ifdef __linux__
  // Linux only; elsewhere the later flush does all the writing.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
  // Reported even when the hint failed or does nothing on this platform.
  report(DurabilityWatcher::Step::write_out_started, path);
}

void watch_durability(DurabilityWatcher* watcher) { durability_watcher.store(watcher, std::memory_order_release); }

Result<void> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  // An existing folder leaves `error` clear.
  std::filesystem::create_directories(path, error);
  if (error) return fail(file_op_error(error));
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  // unlink removes a symbolic link itself, never its target.
  if (::unlink(path.c_str()) != 0) return fail(file_op_error_errno(errno));
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  // A missing path leaves `error` clear, so it succeeds.
  std::filesystem::remove_all(path, error);
  if (error) return fail(file_op_error(error));
  return {};
}

}  // namespace pellaro::fs
