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

// Writes `bytes` to temporary_path_for(target), flushes them to the disk, then renames the
// temporary file over `target`, so that readers see the old or the new content, never a part.
// On failure `target` is unchanged and the temporary file may be left behind; the next call
// overwrites it.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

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
