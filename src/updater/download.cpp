#include "updater/download.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "api/service_client.h"
#include "api/service_transfer.h"
#include "core/ascii.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "lib/context.h"
#include "platform/clock.h"
#include "updater/errors.h"
#include "updater/progress.h"

namespace pellaro {
namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// The download has no time-out, since a slow line may take long; but nothing else ends it (the
// interface offers no cancel), so a server that sends nothing at all for this long is given up.
constexpr std::chrono::seconds update_stall_limit{60};

// An installer whose body breaks off is an answer that cannot be read; one that stops coming is
// most often the user's own connection.
AppError broken_body_error(TransportFailure failure) {
  return transport_error(failure == TransportFailure::body_timed_out ? TransportFailure::network
                                                                     : TransportFailure::decoding);
}

// Creates or truncates the installer file; never through a symbolic link in the file's place.
Result<UniqueFd> create_image(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.is_open()) return fail(file_op_error_errno(errno));
  return file;
}

class InstallerDownload {
 public:
  InstallerDownload(const AppContext& context, const CheckedUpdate& update, const std::filesystem::path& image)
      : context_(context), update_(update), image_(image) {}

  Result<void> run() {
    // No token and no time limit: the installer may come from anywhere the service names.
    const api::TransferRequest request{.url = update_.url, .token = std::nullopt, .range = std::nullopt,
                                       .timeout = std::nullopt, .stall_limit = update_stall_limit};
    api::TransferHooks hooks;
    hooks.on_head = [this](long status, const api::HeaderList&) { return on_head(status); };
    hooks.on_block = [this](std::string_view block) { return on_block(block); };
    hooks.on_progress = [this](std::uint64_t received) {
      emit_update_progress(context_, UpdatePhase::downloading, received, update_.size);
    };
    hooks.progress_interval = update_progress_interval;
    hooks.now = [clock = context_.clock] { return clock->now(); };
    auto outcome = api::run_service_transfer(*context_.http, request, hooks);
    if (!outcome) return fail(std::move(outcome).error());
    if (outcome->end == api::TransferEnd::broken) return fail(broken_body_error(outcome->failure));
    if (!is_success(outcome->status)) return fail(update_errors::download_failed(outcome->status));

    // Writes went straight to the system; a late write error of the file system shows here.
    if (auto closed = file_.close()) return fail(file_op_error(closed));
    emit_update_progress(context_, UpdatePhase::verifying, received_, update_.size);
    if (received_ != update_.size || !equal_ignoring_ascii_case(hash_.hex_digest(), update_.sha256)) {
      (void)fs::remove_file(image_);
      return fail(update_errors::corrupted());
    }
    return {};
  }

 private:
  Result<api::Flow> on_head(long status) {
    if (!is_success(status)) return api::Flow::stop;  // the body is not wanted
    auto created = create_image(image_);
    if (!created) return fail(std::move(created).error());
    file_ = std::move(*created);
    return api::Flow::proceed;
  }

  Result<void> on_block(std::string_view block) {
    received_ += block.size();
    // Stopped at the block that crosses the announced size; what was written stays.
    if (received_ > update_.size) return fail(update_errors::corrupted());
    PELLARO_TRY_VOID(fs::write_all(file_.get(), block));
    hash_.update(block);
    return {};
  }

  const AppContext& context_;
  const CheckedUpdate& update_;
  const std::filesystem::path& image_;

  UniqueFd file_;
  Sha256 hash_;
  std::uint64_t received_ = 0;
};

}  // namespace

Result<void> download_installer(const AppContext& context, const CheckedUpdate& update,
                                const std::filesystem::path& image) {
  return InstallerDownload(context, update, image).run();
}

}  // namespace pellaro
