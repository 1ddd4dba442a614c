/*
 * Manages a download's staging folder. prepare_partial_download compares the stored download.json
 * with the expected build. It either hashes the kept archive again to resume from its end, or
 * wipes the folder and starts with an empty archive. Hashing reads the archive in 1 MiB blocks on
 * the task pool, and the record is written through fs::replace_file.
 */
#include "games/partial.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/data_layout.h"
#include "core/fs.h"
#include "core/page_aligned.h"
#include "core/unique_fd.h"
#include "games/installed.h"
#include "lib/job.h"
#include "lib/context.h"
#include "lib/task_runner.h"

namespace pellaro {

namespace stdfs = std::filesystem;

namespace {

// The hash loop takes whatever each read returns, so a short read only adds fewer bytes.
constexpr std::size_t hash_block_size = 1024 * 1024;

// Starting afresh: an empty folder holding an empty archive.
Result<ArchiveHash> start_fresh(const AppContext& context, const stdfs::path& folder,
                                const stdfs::path& archive) {
  // Any failure, a missing folder included, is ignored.
  (void)run_blocking(context.tasks, [folder] { return fs::remove_tree(folder); });
  // Created again after the removal so that the archive write below has a folder; a failure here
  // is answered.
  PELLARO_TRY_VOID(fs::create_folders(folder));
  PELLARO_TRY_VOID(fs::write_file(archive, {}));
  return ArchiveHash{};
}

}  // namespace

Result<stdfs::path> partial_download_dir(const AppContext& context, std::string_view slug) {
  auto data = data_dir(context);
  if (!data) return data;
  return data_layout::download_staging(*data, slug);
}

Result<void> write_partial_download(const stdfs::path& folder, const PartialDownload& record) {
  return fs::replace_file(folder / partial_record_name, json::write_compact(record));
}

std::optional<PartialDownload> read_partial_download(const stdfs::path& folder) {
  auto record = fs::read_record<PartialDownload>(folder / partial_record_name);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

bool same_partial_download(const PartialDownload& a, const PartialDownload& b) { return a == b; }

Result<ArchiveHash> hash_partial_archive(const stdfs::path& archive) {
  UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return fail(file_op_error_errno(errno));
  ArchiveHash hash;
  PageAlignedBytes buffer(hash_block_size);
  for (;;) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(file_op_error_errno(errno));
    }
    // A zero-byte read is end of file; an empty archive gives offset 0 and the empty-input state.
    if (got == 0) break;
    hash.state.update({reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got)});
    hash.bytes += static_cast<std::uint64_t>(got);
  }
  return hash;
}

Result<ArchiveHash> spawn_hash_partial_archive(const AppContext& context, const stdfs::path& archive) {
  return run_blocking(context.tasks, [archive] { return hash_partial_archive(archive); });
}

Result<ArchiveHash> prepare_partial_download(const AppContext& context, const stdfs::path& folder,
                                             const stdfs::path& archive,
                                             const PartialDownload& expected, GameJob& job) {
  auto stored = read_partial_download(folder);
  struct stat info {};
  // Only existence matters here; the file's size is not compared with the record.
  const bool archive_exists = ::stat(archive.c_str(), &info) == 0;  // follows symbolic links
  bool resumable = false;
  if (stored && archive_exists) {
    // Cleared on a copy before comparing, so that a download stored as paused still matches; the
    // flag is applied to the job below instead.
    PartialDownload unpaused = *stored;
    unpaused.paused = false;
    resumable = same_partial_download(unpaused, expected);
  }
  if (!resumable) return start_fresh(context, folder, archive);
  // An unpacking left by an interrupted install is made again from the archive anyway; removed
  // first, so that on a full disk it does not keep the record of this attempt from being written.
  (void)run_blocking(context.tasks, [extraction = folder / partial_extraction_name] {
    return fs::remove_tree(extraction);
  });
  // stored holds a value here, since resumable required it.
  if (stored->paused) job.paused.store(true, std::memory_order_relaxed);
  // Resuming hashes the kept bytes again, so that the state and offset match the file as it is
  // now, not as recorded.
  return spawn_hash_partial_archive(context, archive);
}

}  // namespace pellaro
