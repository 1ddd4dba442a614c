/*
 * Reads a remote zip archive's central directory through HTTP range requests and provides the
 * range helpers built on them. read_remote_directory first fetches the archive's tail with a
 * suffix range and learns the total size from Content-Range. It then gives the zip directory
 * reader a RemoteArchive whose every further read becomes one exact request through fetch_range.
 * fetch_range collects a body up to a limit on top of send_range_request, which accepts only a 206
 * answer and maps every other status to an error.
 */
#include "delta/remote_directory.h"

#include <algorithm>

#include "api/service_client.h"
#include "games/download.h"
#include "lib/job.h"
#include "lib/context.h"
#include "zip/directory.h"
#include "zip/source.h"

namespace pellaro {
namespace {

// A 200 means the server ignored the range and sent the whole file, so the archive cannot be read
// in pieces.
AppError status_error(long status) {
  switch (status) {
    case 200: return delta_unsupported(delta_messages::no_ranges);
    case 401:
    case 403: return make_error("unauthorized", std::string(download_messages::not_allowed));
    case 429: return make_error("rate_limited", std::string(download_messages::rate_limited));
    default:
      return make_error("download_failed",
                        "The download failed (error " + std::to_string(status) + ").");
  }
}

// A tab or printable ASCII; a Content-Range holding any other byte is not read at all.
bool is_header_text(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

// The archive on the server as a byte source: every read is one ranged request of exactly the
// bytes asked for, so that the directory reader asks the server for nothing it does not need.
class RemoteArchive final : public zip::ByteSource {
 public:
  RemoteArchive(const AppContext& context, const RangeSource& source, std::uint64_t total,
                const CancelCheck& cancelled)
      : context_(context), source_(source), total_(total), cancelled_(cancelled) {}

  std::uint64_t size() const override { return total_; }

  Result<void, zip::SourceError> read_into(std::uint64_t offset,
                                           std::span<std::uint8_t> into) override {
    auto bytes = read_range(offset, into.size());
    if (!bytes) return fail(std::move(bytes).error());
    std::copy(bytes->begin(), bytes->end(), into.begin());
    return {};
  }

  Result<std::vector<std::uint8_t>, zip::SourceError> read_range(std::uint64_t offset,
                                                                 std::uint64_t length) override {
    // Written as a subtraction so that offset + length cannot wrap.
    if (offset > total_ || length > total_ - offset)
      return fail(zip::SourceError{std::string(zip::unexpected_end), {}});
    // An empty directory is still asked for as the one byte at its offset.
    std::uint64_t asked = std::max<std::uint64_t>(length, 1);
    // Example: offset 1000 and length 0 ask for "1000-1000", and the one byte is then cut away by
    // the resize.
    auto answer = fetch_range(context_, source_, byte_range(offset, offset + asked - 1), asked, cancelled_);
    if (!answer) return fail(zip::SourceError{answer.error().message, answer.error()});
    if (answer->body.size() < length)
      return fail(zip::SourceError{std::string(zip::unexpected_end), {}});
    answer->body.resize(length);
    return std::move(answer->body);
  }

 private:
  const AppContext& context_;
  const RangeSource& source_;
  std::uint64_t total_;
  const CancelCheck& cancelled_;
};

}  // namespace

AppError delta_unsupported(std::string_view message) {
  return make_error(ErrorCode::delta_unsupported, std::string(message));
}

// Both ends are inclusive, as in HTTP: (0, 99) gives "0-99", which is 100 bytes.
std::string byte_range(std::uint64_t first, std::uint64_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

// "-N" asks for the last N bytes of the resource.
std::string suffix_range(std::uint64_t count) { return "-" + std::to_string(count); }

std::optional<std::uint64_t> content_range_total(const std::optional<std::string>& value) {
  if (!value || !std::all_of(value->begin(), value->end(), is_header_text)) return std::nullopt;
  std::string_view text = *value;
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would push total * 10 + digit past UINT64_MAX.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

Result<api::TransferOutcome> send_range_request(const AppContext& context, const RangeSource& source,
                                                std::string_view range, api::TransferHooks hooks) {
  const api::TransferRequest request{.url = source.url, .token = source.token,
                                     .range = "bytes=" + std::string(range), .timeout = std::nullopt};
  hooks.on_unauthorized = status_error;
  hooks.rate_limited_message = std::string(download_messages::rate_limited);
  // Wraps the caller's on_head so that any status other than 206 fails before the caller sees the
  // headers.
  hooks.on_head = [on_partial = std::move(hooks.on_head)](long status, const api::HeaderList& headers)
      -> Result<api::Flow> {
    if (status != 206) return fail(status_error(status));  // dropped unread
    return on_partial ? on_partial(status, headers) : api::Flow::proceed;
  };
  return api::run_service_transfer(*context.http, request, hooks);
}

Result<RangeResponse> fetch_range(const AppContext& context, const RangeSource& source,
                                  std::string_view range, std::uint64_t limit,
                                  const CancelCheck& cancelled) {
  RangeResponse response;
  api::TransferHooks hooks;
  // total stays empty when Content-Range is missing or cannot be read.
  hooks.on_head = [&](long, const api::HeaderList& headers) -> Result<api::Flow> {
    response.total = content_range_total(headers.get("Content-Range"));
    return api::Flow::proceed;
  };
  hooks.on_block = [&](std::string_view block) -> Result<void> {
    // More than the range can hold is not what was asked for; it is never kept.
    if (block.size() > limit - response.body.size()) return fail(delta_unsupported(delta_messages::unreadable));
    response.body.insert(response.body.end(), block.begin(), block.end());
    return {};
  };
  if (cancelled) hooks.steer = [&] { return cancelled() ? api::Steering::cancel : api::Steering::proceed; };
  auto sent = send_range_request(context, source, range, std::move(hooks));
  if (!sent) return fail(std::move(sent).error());
  if (sent->end == api::TransferEnd::cancelled) return fail(cancelled_error());
  // A body that breaks off is a failed connection; one that cannot be decoded, an unexpected
  // answer.
  if (sent->end == api::TransferEnd::broken) return fail(transport_error(sent->failure));
  // The body may be shorter than limit; callers decide whether that is enough.
  return response;
}

Result<std::vector<zip::CentralDirectoryEntry>> read_remote_directory(const AppContext& context,
                                                                      const RangeSource& source,
                                                                      const CancelCheck& cancelled) {
  // The server may send fewer bytes than asked when the archive is smaller than the tail size.
  auto tail = fetch_range(context, source, suffix_range(directory_tail_size), directory_tail_size, cancelled);
  if (!tail) return fail(std::move(tail).error());
  if (!tail->total) return fail(delta_unsupported(delta_messages::size_unknown));
  if (*tail->total < tail->body.size()) return fail(delta_unsupported(delta_messages::unreadable));
  // Example: a total of 1000000 with a 4096-byte body puts the tail at offset 995904.
  std::uint64_t tail_start = *tail->total - tail->body.size();

  RemoteArchive archive(context, source, *tail->total, cancelled);
  auto directory = zip::read_directory_from_tail(archive, std::move(tail->body), tail_start);
  if (!directory) {
    auto& error = directory.error();
    if (error.fault == zip::DirectoryFault::not_a_zip)
      return fail(delta_unsupported(delta_messages::not_a_zip));
    // A read failure that carries the transfer's own error, such as cancellation, is passed on as
    // it is instead of becoming delta_unsupported.
    if (error.fault == zip::DirectoryFault::source && error.answer) return fail(*error.answer);
    return fail(delta_unsupported(delta_messages::unreadable));
  }
  // An entry's range ends at the next local header or at the directory: when records overlap,
  // some entry's bytes do not fit in its range and it could never be fetched, on any run. The
  // full download reads each entry from its own local header instead.
  if (directory->entries.empty() || zip::records_overlap(directory->entries))
    return fail(delta_unsupported(delta_messages::unreadable));
  return std::move(directory->entries);
}

}  // namespace pellaro
