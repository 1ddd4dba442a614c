#pragma once
// File operations that fail with the system's error texts: `io` "A file operation failed: {text}
// (os error N)" with the real error number.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"

namespace pellaro::fs {

// The whole file as bytes. A folder in the file's place fails (os error 21).
Result<std::string> read_file(const std::filesystem::path& path);

// The most one write() hands to the system. A large write into a new file makes Linux put the
// data in page-cache folios as large as the write (1 MiB for a 1 MiB write); copying into those
// cost two to three times the kernel time of 32 KiB writes when extracting a 1.5 GB archive on a
// loaded machine, and the extra time went into that copy alone.
inline constexpr std::size_t write_piece_size = 32 * 1024;

// Writes every byte to the open descriptor in pieces of at most write_piece_size, retrying
// interrupted and partial writes; a write that takes no bytes fails with "failed to write whole
// buffer".
Result<void> write_all(int fd, std::string_view bytes);

// Creates or truncates the file, then writes `bytes` in place.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// The file's name with ".tmp" appended, in the same folder: "installed.json" → "installed.json.tmp".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes `bytes` to temporary_path_for(target), flushes them to the disk, renames the temporary
// file over `target` and flushes the folder, so that readers see the old or the new content,
// never a part, and the new content survives a power loss once this returns. On failure `target`
// is unchanged and the temporary file is removed: on a full disk it would hold the space a retry
// needs.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// replace_file in two steps: prepare() writes and flushes the temporary file, put_in_place()
// renames it over the target and flushes the folder. A caller can do quick work between the
// slow write and the switch. Dropped before put_in_place(), it removes the temporary file.
class Replacement {
 public:
  static Result<Replacement> prepare(const std::filesystem::path& target, std::string_view bytes);
  Result<void> put_in_place();

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

 private:
  explicit Replacement(std::filesystem::path target);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool pending_ = true;  // the temporary file is ours to remove
};

// Makes everything written so far to the file system that holds `path` durable: contents, new
// names and removals alike. One call for a whole game folder costs less than a flush per file.
Result<void> flush_file_system(const std::filesystem::path& path);

// Makes the folder's entries durable: a rename into it, a file created or removed in it.
Result<void> flush_folder(const std::filesystem::path& folder);

// Makes the open file's contents durable; `path` names it to the watcher below.
Result<void> flush_file(int fd, const std::filesystem::path& path);

// Asks the system to start writing the file's data to the disk now, without waiting, so that a
// later flush finds little left to write. Only a hint: it fails silently. `path` names the file
// to the watcher below.
void start_write_out(int fd, const std::filesystem::path& path);

// Sees, in order, each flush and write-out above and each record that replace_file has put in
// place. Tests check with it that files reach the disk before a record names them; the product
// sets none.
class DurabilityWatcher {
 public:
  enum class Step { file_system_flushed, record_replaced, folder_flushed, file_flushed, write_out_started };
  virtual void saw(Step step, const std::filesystem::path& path) = 0;

 protected:
  ~DurabilityWatcher() = default;
};
// Null stops watching. The watcher must outlive every file operation that may still report.
void watch_durability(DurabilityWatcher* watcher);

// Creates the folder and its missing parents (0777 before the file-creation mask); an existing
// folder is fine.
Result<void> create_folders(const std::filesystem::path& path);

// Removes one file (or symbolic link, never its target). A missing file is an error (os error 2);
// callers that do not care ignore the result.
Result<void> remove_file(const std::filesystem::path& path);

// Removes a file or a folder with everything in it; symbolic links inside are removed, never
// followed. A missing path is fine.
Result<void> remove_tree(const std::filesystem::path& path);

// Reads the file and parses one T: the file failure, or `io` "A local data file is damaged: …"
// with the reader's complaint and position.
template <class T>
Result<T> read_record(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes).error());
  auto record = json::read<T>(*bytes);
  if (!record) return fail(damaged_file_error(record.error()));
  return std::move(record).value();
}

}  // namespace pellaro::fs
