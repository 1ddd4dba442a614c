#include "updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "api/service_client.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "lib/context.h"
#include "platform/clock.h"
#include "updater/errors.h"
#include "updater/progress.h"

namespace pellaro {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The download has no time-out, since a slow line may take long; but nothing else ends it (the
// interface offers no cancel), so a server that sends nothing at all for this long is given up.
constexpr std::chrono::seconds update_stall_limit{60};

// The installer file, written straight to the system (no buffer of our own).
class ImageFile {
 public:
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates or truncates; never through a symbolic link in the file's place.
  Result<void> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(file_op_error_errno(errno));
    return {};
  }

  Result<void> write(std::string_view bytes) { return fs::write_all(fd_, bytes); }

  // A late write error of the file system shows here.
  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(file_op_error_errno(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

class InstallerDownload {
 public:
  InstallerDownload(const AppContext& context, const CheckedUpdate& update, const std::filesystem::path& image)
      : context_(context), clock_(*context.clock), update_(update), image_(image) {}

  Result<void> run() {
    api::StreamHandlers handlers;
    handlers.on_headers = [this](long status, const api::HeaderList&) { return on_head(status); };
    handlers.on_block = [this](std::string_view block) { return on_block(block); };
    auto streamed = context_.http->get(update_.url).stall_limit(update_stall_limit).stream(handlers);

    if (failure_) return fail(std::move(*failure_));
    // An installer whose body breaks off is an answer that cannot be read.
    if (!streamed && streamed.error() == TransportFailure::body) return fail(transport_error(TransportFailure::decoding));
    if (!streamed) return fail(transport_error(streamed.error()));
    if (!is_success(status_)) return fail(update_errors::download_failed(status_));
    PELLARO_TRY_VOID(file_.close());
    emit_update_progress(context_, UpdatePhase::verifying, received_, update_.size);

    if (received_ != update_.size || !equal_ignoring_case(hash_.hex_digest(), update_.sha256)) {
      (void)fs::remove_file(image_);
      return fail(update_errors::corrupted());
    }
    return {};
  }

 private:
  api::Flow stop_with(AppError error) {
    failure_ = std::move(error);
    return api::Flow::stop;
  }

  api::Flow on_head(long status) {
    status_ = status;
    if (!is_success(status)) return api::Flow::stop;  // the body is not wanted
    if (auto created = file_.create(image_); !created) return stop_with(std::move(created).error());
    last_progress_ = clock_.now() - std::chrono::seconds(1);  // the first chunk reports at once
    return api::Flow::proceed;
  }

  api::Flow on_block(std::string_view block) {
    received_ += block.size();
    if (received_ > update_.size) return stop_with(update_errors::corrupted());
    if (auto written = file_.write(block); !written) return stop_with(std::move(written).error());
    hash_.update(block);
    const auto now = clock_.now();
    if (now - last_progress_ >= update_progress_interval) {
      last_progress_ = now;
      emit_update_progress(context_, UpdatePhase::downloading, received_, update_.size);
    }
    return api::Flow::proceed;
  }

  const AppContext& context_;
  const platform::Clock& clock_;
  const CheckedUpdate& update_;
  const std::filesystem::path& image_;

  ImageFile file_;
  Sha256 hash_;
  std::uint64_t received_ = 0;
  long status_ = 0;
  platform::Clock::Instant last_progress_{};
  std::optional<AppError> failure_;
};

}  // namespace

Result<void> download_installer(const AppContext& context, const CheckedUpdate& update,
                                const std::filesystem::path& image) {
  return InstallerDownload(context, update, image).run();
}

}  // namespace pellaro
