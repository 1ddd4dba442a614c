#pragma once
// Downloads left unfinished in the games folder, listed for the interface to resume or discard.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace pellaro {

struct AppContext;
class Library;

struct PendingDownload {
  std::string version;
  std::uint64_t downloaded = 0;          // current length of "build.zip"; 0 when it is missing
  std::optional<std::uint64_t> total;    // the build's size when known
  bool paused = false;
};
PELLARO_JSON_RECORD(PendingDownload,
                    field("version", &PendingDownload::version),
                    field("downloaded", &PendingDownload::downloaded),
                    field("total", &PendingDownload::total),
                    field("paused", &PendingDownload::paused));

// The downloads_pending command: slug → PendingDownload as one compact JSON object, for every
// readable ".<slug>.download" folder of a game without a running job (the jobs as they were
// when the scan began; the lock is not held while files are read). Fails only with the
// `internal` error of data_dir.
Result<std::string> downloads_pending(const AppContext& context, Library& library);

}  // namespace pellaro
