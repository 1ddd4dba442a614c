#include "games/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "api/service_client.h"
#include "api/service_transfer.h"
#include "auth/session.h"
#include "core/ascii.h"
#include "core/fs.h"
#include "core/path_rules.h"
#include "core/unique_fd.h"
#include "core/url.h"
#include "games/install_build.h"
#include "lib/job.h"
#include "games/partial.h"
#include "games/progress.h"
#include "throttle/rate_window.h"
#include "throttle/throttle.h"

namespace pellaro {

namespace {

namespace stdfs = std::filesystem;

AppError bad_build_error() { return make_error("bad_build", std::string(download_messages::bad_build)); }
AppError corrupted_error() { return make_error("corrupted", std::string(download_messages::corrupted)); }

// Empties the archive file (creating it if it went missing).
Result<void> truncate_archive(const stdfs::path& archive) {
  UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.is_open()) return fail(file_op_error_errno(errno));
  return {};
}

// An archive file open for appending; closed when dropped.
class AppendFile {
 public:
  // The file must exist already: a missing archive means the staging folder was taken away.
  Result<void> open(const stdfs::path& path) {
    UniqueFd opened(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!opened.is_open()) return fail(file_op_error_errno(errno));
    fd_ = std::move(opened);
    return {};
  }

  Result<void> append(std::string_view bytes) { return fs::write_all(fd_.get(), bytes); }

  // Writes go straight to the system, so there is no buffer to flush; close() reports nothing
  // useful for data already handed over on a local file.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// How one request of the download loop ended when it did not fail.
enum class PassEnd {
  finished,  // the body was received to its end
  again,     // ask again: after a pause, or from byte 0 after a 416
};

class FullDownload {
 public:
  FullDownload(const AppContext& context, std::string_view slug, const Build& build, GameJob& job,
               Throttle& throttle)
      : context_(context), slug_(slug), build_(build), job_(job), throttle_(throttle) {}

  Result<InstalledGame> run() {
    if (auto checked = resolve_url(); !checked) return fail(std::move(checked).error());
    auto games = games_dir(context_);
    if (!games) return fail(std::move(games).error());
    auto folder = partial_download_dir(context_, slug_);
    if (!folder) return fail(std::move(folder).error());
    folder_ = *folder;
    archive_ = folder_ / partial_archive_name;

    record_ = PartialDownload{build_.version, build_.sha256, build_.size, false};
    auto kept = prepare_partial_download(context_, folder_, archive_, record_, job_);
    if (!kept) return fail(std::move(kept).error());
    hash_.reset(std::move(kept->state));
    offset_ = kept->bytes;
    if (auto saved = save_record(job_.is_paused()); !saved) return fail(std::move(saved).error());

    auto tokens = archive_tokens(context_, url_);
    if (!tokens) return fail(std::move(tokens).error());
    tokens_ = std::move(*tokens);

    if (auto loop = request_loop(); !loop) return fail(std::move(loop).error());

    emit(GamePhase::verifying, offset_, offset_);
    bool complete = !build_.size || offset_ == *build_.size;
    if (!complete || !digest_matches(build_.sha256, hash_.state())) return fail(corrupted_error());
    emit(GamePhase::installing, offset_, offset_);
    return install_archive(context_, slug_, build_, job_, folder_, archive_, *games, offset_);
  }

 private:
  Result<void> resolve_url() {
    if (!path_rules::plain_relative_names(build_.executable)) return fail(bad_build_error());
    auto origin = url::parse(context_.service_origin());
    if (!origin) return fail(bad_build_error());
    auto resolved = url::parse(build_.download_url, &*origin);
    if (!resolved) return fail(bad_build_error());
    url_ = resolved->href();
    return {};
  }

  Result<void> save_record(bool paused) {
    record_.paused = paused;
    return write_partial_download(folder_, record_);
  }

  void emit(GamePhase phase, std::uint64_t downloaded, std::optional<std::uint64_t> total,
            std::uint64_t rate = 0) {
    emit_game_progress(context_, slug_, phase, downloaded, total, rate);
  }

  Result<void> request_loop() {
    for (;;) {
      if (job_.is_paused()) {
        if (auto waited = sit_out_pause(); !waited) return waited;
      }
      if (job_.is_cancelled()) return fail(cancelled_error());
      if (build_.size && offset_ >= *build_.size) return {};
      emit(GamePhase::downloading, offset_, build_.size);
      auto pass = request_once();
      if (!pass) return fail(std::move(pass).error());
      if (*pass == PassEnd::finished) return {};
    }
  }

  // The record says "paused" for as long as the user's pause lasts, so that a launcher that
  // quits meanwhile resumes into the pause.
  Result<void> sit_out_pause() {
    if (auto saved = save_record(true); !saved) return saved;
    emit(GamePhase::paused, offset_, build_.size);
    if (auto waited = wait_while_paused(job_); !waited) return waited;
    if (auto saved = save_record(false); !saved) return saved;
    rate_.clear();
    return {};
  }

  // Starts the archive over from byte 0.
  Result<void> restart_from_zero() {
    if (auto emptied = truncate_archive(archive_); !emptied) return emptied;
    hash_.reset();
    offset_ = 0;
    rate_.clear();
    return {};
  }

  Result<PassEnd> request_once() {
    AppendFile file;
    api::TransferRequest request{.url = url_, .token = tokens_.sent, .range = std::nullopt, .timeout = std::nullopt};
    if (offset_ != 0) request.range = "bytes=" + std::to_string(offset_) + "-";
    api::TransferHooks hooks;
    hooks.on_head = [&](long status, const api::HeaderList&) { return on_head(status, file); };
    hooks.on_block = [&](std::string_view block) { return on_block(block, file); };
    hooks.steer = [&] { return job_steering(job_); };
    hooks.on_progress = [&](std::uint64_t) {
      emit(GamePhase::downloading, offset_, build_.size, rate_.measure_rate(offset_));
    };
    hooks.on_unauthorized = [&](long) { return expire_session(context_, tokens_.session); };
    hooks.rate_limited_message = std::string(download_messages::rate_limited);
    hooks.throttle = &throttle_;
    auto outcome = api::run_service_transfer(*context_.http, request, hooks);
    file.close();
    if (!outcome) return fail(std::move(outcome).error());

    status_ = outcome->status;
    switch (outcome->end) {
      case api::TransferEnd::cancelled: return fail(cancelled_error());
      // The loop asks again once the pause is over, from the new offset.
      case api::TransferEnd::paused: return PassEnd::again;
      case api::TransferEnd::completed: return PassEnd::finished;
      // An archive whose body breaks off, however it broke, is an answer that cannot be used.
      case api::TransferEnd::broken: return fail(transport_error(TransportFailure::decoding));
      case api::TransferEnd::head_only: break;
    }
    if (status_ == 416) {
      // Never a complete archive: requests are sent only below a known size. A 416 to a request
      // from byte 0 cannot be mended by starting over, so it ends the download.
      if (offset_ == 0) return fail(status_error());
      if (auto restarted = restart_from_zero(); !restarted) return fail(std::move(restarted).error());
      return PassEnd::again;
    }
    return fail(status_error());
  }

  AppError status_error() const {
    return make_error("download_failed", "The download failed (error " + std::to_string(status_) + ").");
  }

  // 200 and 206 carry the archive; every other status is judged without its body.
  Result<api::Flow> on_head(long status, AppendFile& file) {
    if (status != 200 && status != 206) return api::Flow::stop;
    if (status == 200 && offset_ != 0) PELLARO_TRY_VOID(restart_from_zero());
    PELLARO_TRY_VOID(file.open(archive_));
    return api::Flow::proceed;
  }

  Result<void> on_block(std::string_view block, AppendFile& file) {
    PELLARO_TRY_VOID(file.append(block));
    hash_.update(block);
    offset_ += block.size();
    if (build_.size && offset_ > *build_.size) return fail(corrupted_error());
    return {};
  }

  const AppContext& context_;
  std::string slug_;
  const Build& build_;
  GameJob& job_;
  Throttle& throttle_;

  std::string url_;
  ArchiveTokens tokens_;
  stdfs::path folder_;
  stdfs::path archive_;
  PartialDownload record_;
  // Hashed on a thread of its own, so that hashing overlaps receiving and writing.
  BackgroundSha256 hash_;
  std::uint64_t offset_ = 0;
  RateWindow rate_;

  long status_ = 0;  // of the answer last received
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool digest_matches(const std::optional<std::string>& expected, const Sha256& state) {
  if (!expected) return true;
  std::string_view wanted = *expected;
  while (!wanted.empty() && is_ascii_space(wanted.front())) wanted.remove_prefix(1);
  while (!wanted.empty() && is_ascii_space(wanted.back())) wanted.remove_suffix(1);
  return equal_ignoring_ascii_case(state.hex_digest(), wanted);
}

Result<ArchiveTokens> archive_tokens(const AppContext& context, std::string_view url) {
  if (url::is_service_origin(url, context.service_origin())) {
    auto token = read_app_token(context);
    if (!token) return fail(std::move(token).error());
    return ArchiveTokens{*token, *token};
  }
  // Such a download needs no session to run, so a keychain that cannot be read does not stop it.
  if (auto stored = read_app_token(context)) return ArchiveTokens{std::nullopt, std::move(*stored)};
  return ArchiveTokens{};
}

AppError expire_session(const AppContext& context, const std::optional<std::string>& session_token) {
  clear_refused_session(context, session_token);
  return make_error("session_expired", std::string(download_messages::session_expired));
}

Result<InstalledGame> download_and_install(const AppContext& context, std::string_view slug, const Build& build,
                                           GameJob& job, Throttle& throttle) {
  return FullDownload(context, slug, build, job, throttle).run();
}

}  // namespace pellaro
