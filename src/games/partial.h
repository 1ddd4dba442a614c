#pragma once
// A full download that did not finish: its bytes stay in "games/.<slug>.download/build.zip" next
// to "download.json", which says which build they belong to and whether the user paused it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/sha256.h"

namespace pellaro {

struct AppContext;
struct GameJob;

struct PartialDownload {
  std::string version;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  bool paused = false;
  bool operator==(const PartialDownload&) const = default;
};
PELLARO_JSON_RECORD(PartialDownload,
                    field("version", &PartialDownload::version),
                    field("sha256", &PartialDownload::sha256),
                    field("size", &PartialDownload::size),
                    field("paused", &PartialDownload::paused));

inline constexpr std::string_view partial_record_name = "download.json";
inline constexpr std::string_view partial_archive_name = "build.zip";
// Where an install unpacks the archive; made again from the archive by every attempt.
inline constexpr std::string_view partial_extraction_name = "files";

// data_dir / "games" / ("." + slug + ".download"), or the `internal` error of data_dir.
Result<std::filesystem::path> partial_download_dir(const AppContext& context, std::string_view slug);

// Writes the record compactly to "download.json" in `folder` through fs::replace_file, so that a
// crash or kill midway keeps the previous record (the folder is not created).
// Failure: `io` "A file operation failed: …".
Result<void> write_partial_download(const std::filesystem::path& folder, const PartialDownload& record);

// The folder's record, or nothing on any failure (missing, unreadable, malformed).
std::optional<PartialDownload> read_partial_download(const std::filesystem::path& folder);

// Same version, sha256 (byte for byte, so letter case counts), size and paused.
bool same_partial_download(const PartialDownload& a, const PartialDownload& b);

struct ArchiveHash {
  Sha256 state;            // covers exactly the kept bytes
  std::uint64_t bytes = 0; // how many; the resume offset
};

// Re-reads the kept archive in 1 MiB blocks into a fresh SHA-256 state. Blocking.
// Failure: `io` "A file operation failed: …".
Result<ArchiveHash> hash_partial_archive(const std::filesystem::path& archive);

// hash_partial_archive on the context's task pool, waited for. A failure of the task itself
// answers `internal` with its description.
Result<ArchiveHash> spawn_hash_partial_archive(const AppContext& context, const std::filesystem::path& archive);

// Decides whether a download resumes. Resumes when the folder's record matches `expected`
// (ignoring the stored `paused`) and `archive` exists: then sets the job's `paused` when the
// record was paused and answers the hash of the kept bytes. Otherwise starts fresh: removes the
// folder, creates it again with an empty `archive` and answers a fresh state at offset 0.
// Writes nothing to "download.json".
Result<ArchiveHash> prepare_partial_download(const AppContext& context, const std::filesystem::path& folder,
                                             const std::filesystem::path& archive,
                                             const PartialDownload& expected, GameJob& job);

}  // namespace pellaro
