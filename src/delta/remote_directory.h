#pragma once
// Reading a build's archive from the server without downloading it: ranged GETs of its last
// bytes, of its ZIP64 end record and of its central directory when they lie before those last
// bytes (at most three requests), parsed with the ZIP record functions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "api/service_transfer.h"
#include "core/error.h"
#include "core/result.h"
#include "zip/records.h"

namespace pellaro {

struct AppContext;

// Where an archive is read from: its absolute URL, and the app token when the URL lies on the
// service's origin (never sent elsewhere).
struct RangeSource {
  std::string url;
  std::optional<std::string> token;
};

struct RangeResponse {
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> total;  // the archive's size from Content-Range, when readable
};

namespace delta_messages {
inline constexpr std::string_view no_ranges =
    "This build can't be updated file by file (the server doesn't send parts of files).";
inline constexpr std::string_view size_unknown =
    "This build can't be updated file by file (the file size is unknown).";
inline constexpr std::string_view not_a_zip =
    "This build can't be updated file by file (it isn't a zip archive).";
inline constexpr std::string_view unreadable =
    "This build can't be updated file by file (its file list can't be read).";
inline constexpr std::string_view unknown_compression =
    "This build can't be updated file by file (a file uses an unknown compression).";
inline constexpr std::string_view program_missing = "The program isn't where the build says.";
inline constexpr std::string_view interrupted = "The connection was interrupted. Please try again.";
inline constexpr std::string_view corrupted = "A downloaded file was damaged. Please try again.";
}  // namespace delta_messages

// `delta_unsupported`: sends an install to the full download and a verification to
// verify_unavailable.
AppError delta_unsupported(std::string_view message);

// The last wanted bytes of an archive: the end record plus the longest comment.
inline constexpr std::uint64_t directory_tail_size = 65557;

// The text after "bytes=": "first-last" (both included) and "-count" (the last count bytes).
std::string byte_range(std::uint64_t first, std::uint64_t last);
std::string suffix_range(std::uint64_t count);

// The archive's full size from a Content-Range value: the decimal number after its last "/" (the
// whole value without one), one leading "+" allowed. None for a missing value, one with a byte
// outside visible ASCII and tab, and anything else that is not such a number within 64 bits
// ("*" included).
std::optional<std::uint64_t> content_range_total(const std::optional<std::string>& value);

// Sends GET url with "Range: bytes={range}" (and the bearer token when the source has one),
// without a time-out, through the service transfer, and hands a 206 answer's head and body to
// `hooks` (their on_head sees only a 206). Any other status is dropped unread and answered: 200
// delta_unsupported, 401 and 403 `unauthorized`, 429 `rate_limited`, others `download_failed`
// "The download failed (error N).". A transport failure before the head is answered as such
// (network/bad_response); how the body ended is the outcome's to tell.
Result<api::TransferOutcome> send_range_request(const AppContext& context, const RangeSource& source,
                                                std::string_view range, api::TransferHooks hooks);

// Asked while a request runs, on every block and idle tick: true ends it as `cancelled`.
using CancelCheck = std::function<bool()>;

// One ranged request read whole. `limit` is the most bytes the range can hold: a longer answer
// is refused as unreadable instead of being kept. Errors of the request are passed up; a body
// that breaks off is `network`, one that cannot be decoded `bad_response`.
Result<RangeResponse> fetch_range(const AppContext& context, const RangeSource& source,
                                  std::string_view range, std::uint64_t limit,
                                  const CancelCheck& cancelled = {});

// The archive's central directory, non-empty, in directory order, with every entry's data end.
// Failures: the request errors above, and delta_unsupported with size_unknown, not_a_zip and
// unreadable (also for a directory whose records overlap, zip::records_overlap).
Result<std::vector<zip::CentralDirectoryEntry>> read_remote_directory(const AppContext& context,
                                                                      const RangeSource& source,
                                                                      const CancelCheck& cancelled = {});

}  // namespace pellaro
