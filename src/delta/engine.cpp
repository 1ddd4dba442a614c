#include "delta/engine.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/data_layout.h"
#include "core/fs.h"
#include "core/page_aligned.h"
#include "core/path_rules.h"
#include "core/url.h"
#include "delta/group_receiver.h"
#include "delta/plan.h"
#include "delta/remote_directory.h"
#include "games/download.h"
#include "lib/job.h"
#include "games/partial.h"
#include "games/progress.h"
#include "lib/context.h"
#include "throttle/throttle.h"
#include "zip/crc32.h"
#include "zip/destination.h"
#include "zip/inflate.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds progress_interval{200};
constexpr std::size_t check_block_size = 1 << 20;

AppError corrupted_error() { return make_error("corrupted", std::string(delta_messages::corrupted)); }
AppError interrupted_error() { return make_error("download_failed", std::string(delta_messages::interrupted)); }

// How fetching one group ended when it did not fail.
enum class GroupEnd { fetched, paused };

LocalState local_state(zip::Destination& folder, const DeltaEntry& entry) {
  auto status = folder.status(entry.path, !entry.is_symlink());
  if (!status) return {};
  if (S_ISLNK(status->st_mode)) return {LocalState::Kind::symlink, 0};
  if (S_ISREG(status->st_mode))
    return {LocalState::Kind::file, static_cast<std::uint64_t>(status->st_size)};
  return {LocalState::Kind::other, 0};
}

class DeltaRun {
 public:
  DeltaRun(const AppContext& context, Throttle& throttle, std::string_view slug,
           const Build& build, GameJob& job, bool check_all)
      : context_(context), throttle_(throttle), slug_(slug), build_(build), job_(job),
        check_all_(check_all) {}

  Result<DeltaOutcome> run() {
    PELLARO_TRY_VOID(set_up());
    auto directory = read_remote_directory(context_, source_, [this] { return job_.is_cancelled(); });
    if (!directory) return fail(refused_token_expires_session(std::move(directory).error()));
    entries_ = build_delta_entries(*directory, build_.executable, &links_);
    if (!executable_among(entries_, build_.executable))
      return fail(delta_unsupported(delta_messages::program_missing));
    if (auto stored = read_manifest(context_, slug_)) stored_ = with_plain_keys(*stored);
    classify_entries();
    PELLARO_TRY_VOID(check_contents());
    PELLARO_TRY_VOID(fetch_needed());
    PELLARO_TRY_VOID(apply());
    return write_records();
  }

 private:
  void emit(GamePhase phase, std::uint64_t downloaded, std::optional<std::uint64_t> total,
            std::uint64_t rate = 0) {
    emit_game_progress(context_, slug_, phase, downloaded, total, rate);
  }

  AppError refused_token_expires_session(AppError error) {
    if (error.code == ErrorCode::unauthorized) return expire_session(context_, session_token_);
    return error;
  }

  Result<void> set_up() {
    auto bad_build = [] { return make_error("bad_build", std::string(download_messages::bad_build)); };
    if (!path_rules::plain_relative_names(build_.executable)) return fail(bad_build());
    auto origin = url::parse(context_.service_origin());
    if (!origin) return fail(bad_build());
    auto resolved = url::parse(build_.download_url, &*origin);
    if (!resolved) return fail(bad_build());
    source_.url = resolved->href();
    auto tokens = archive_tokens(context_, source_.url);
    if (!tokens) return fail(std::move(tokens).error());
    source_.token = std::move(tokens->sent);
    session_token_ = std::move(tokens->session);
    auto games = games_dir(context_);
    if (!games) return fail(std::move(games).error());
    game_folder_ = *games / std::string(slug_);
    auto staging = patch_dir(context_, slug_);
    if (!staging) return fail(std::move(staging).error());
    staging_folder_ = *staging;
    PELLARO_TRY_VOID(fs::create_folders(staging_folder_));
    emit(GamePhase::checking, 0, std::nullopt);
    return {};
  }

  // The stored manifest says the link was never made, with the text it had, and that text is
  // the archive's and still refused: nothing at its path is as a full install leaves it.
  std::optional<std::string> known_refused_text(const DeltaEntry& entry) const {
    if (!stored_ || !entry.is_symlink()) return std::nullopt;
    auto found = stored_->refused_links.find(entry.rel);
    if (found == stored_->refused_links.end()) return std::nullopt;
    const std::string& text = found->second;
    if (text.size() != entry.uncompressed_size ||
        zip::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) != entry.crc32 ||
        links_.allows(entry.path, text))
      return std::nullopt;
    return text;
  }

  void classify_entries() {
    zip::Destination game(game_folder_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DeltaEntry& entry = entries_[i];
      ManifestPair stored;
      if (stored_) {
        if (auto found = stored_->files.find(entry.rel); found != stored_->files.end())
          stored = found->second;
      }
      const auto local = local_state(game, entry);
      const auto refused_text = known_refused_text(entry);
      switch (classify(entry, local, stored, check_all_, refused_text.has_value())) {
        case Verdict::right:
          if (refused_text && local.kind == LocalState::Kind::missing) refused_links_[entry.rel] = *refused_text;
          break;
        case Verdict::needed: needed_.push_back(i); break;
        case Verdict::to_check: to_check_.push_back(i); break;
      }
    }
  }

  // The CRC-32 of a file read in 1 MiB blocks; none when it cannot be read. `on_block` runs
  // before every read and may end the reading with an error (a cancellation).
  template <class OnBlock>
  Result<std::optional<std::uint32_t>> file_crc(zip::Destination& folder, const DeltaEntry& entry,
                                                OnBlock on_block) {
    auto file = folder.open_for_reading(entry.path);
    if (!file) return std::optional<std::uint32_t>();
    buffer_.resize(check_block_size);
    std::uint32_t crc = 0;
    for (;;) {
      PELLARO_TRY_VOID(on_block(0));
      ssize_t got = ::read(file->get(), buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::optional<std::uint32_t>();
      if (got == 0) return std::optional<std::uint32_t>(crc);
      auto block = std::span<const std::uint8_t>(buffer_).first(static_cast<std::size_t>(got));
      crc = zip::crc32_update(crc, block);
      PELLARO_TRY_VOID(on_block(block.size()));
    }
  }

  Result<void> check_contents() {
    std::uint64_t check_total = 0;
    for (std::size_t i : to_check_) check_total += entries_[i].uncompressed_size;
    auto last_report = Clock::now() - std::chrono::seconds(1);
    std::uint64_t checked = 0;
    emit(GamePhase::checking, 0, check_total);
    zip::Destination game(game_folder_);
    for (std::size_t i : to_check_) {
      PELLARO_TRY_VOID(wait_while_paused(job_));
      auto crc = file_crc(game, entries_[i], [&](std::size_t bytes) -> Result<void> {
        if (bytes == 0) {
          if (job_.is_cancelled()) return fail(cancelled_error());
          return {};
        }
        checked += bytes;
        auto now = Clock::now();
        if (now - last_report >= progress_interval) {
          last_report = now;
          emit(GamePhase::checking, checked, check_total);
        }
        return {};
      });
      if (!crc) return fail(std::move(crc).error());
      if (!*crc || **crc != entries_[i].crc32) needed_.push_back(i);
    }
    emit(GamePhase::checking, check_total, check_total);
    return {};
  }

  // A staged file of an earlier run is used when its size and CRC-32 are right. Only a regular
  // file counts: a link there would be moved into the game as it is, leading wherever it leads.
  void reuse_staged_files() {
    zip::Destination staging(staging_folder_);
    for (std::size_t i : needed_) {
      const DeltaEntry& entry = entries_[i];
      if (entry.is_symlink()) continue;
      auto status = staging.status(entry.path, false);
      if (!status || !S_ISREG(status->st_mode) ||
          static_cast<std::uint64_t>(status->st_size) != entry.uncompressed_size)
        continue;
      auto crc = file_crc(staging, entry, [&](std::size_t bytes) -> Result<void> {
        if (bytes == 0 && job_.is_cancelled()) return fail(cancelled_error());
        return {};
      });
      if (!crc || !*crc || **crc != entry.crc32) continue;
      fetched_[i] = true;
      done_ += entry.range_length();
    }
  }

  void restart_phase() {
    phase_start_ = Clock::now();
    phase_bytes_ = 0;
  }

  Result<void> fetch_needed() {
    sort_by_offset(entries_, needed_);
    for (std::size_t i : needed_) fetch_total_ += entries_[i].range_length();
    fetched_.assign(entries_.size(), false);
    if (needed_.empty()) return {};
    reuse_staged_files();
    restart_phase();
    zip::Destination staging(staging_folder_, zip::Destination::LinksOnTheWay::replace);
    for (;;) {
      if (job_.is_paused()) {
        emit(GamePhase::paused, done_, fetch_total_);
        PELLARO_TRY_VOID(wait_while_paused(job_));
        restart_phase();
      }
      if (job_.is_cancelled()) return fail(cancelled_error());
      auto groups = plan_groups(entries_, needed_, fetched_);
      if (groups.empty()) return {};
      emit(GamePhase::downloading, done_, fetch_total_);
      for (const auto& group : groups) {
        auto fetched = fetch_group(group, staging);
        if (!fetched) return fail(std::move(fetched).error());
        if (*fetched == GroupEnd::paused) break;
      }
    }
  }

  std::uint64_t rate_now() const {
    double seconds = std::chrono::duration<double>(Clock::now() - phase_start_).count();
    double rate = static_cast<double>(phase_bytes_) / std::max(seconds, 0.2);
    if (!(rate < 18446744073709551615.0)) return UINT64_MAX;
    return static_cast<std::uint64_t>(rate);
  }

  Result<GroupEnd> fetch_group(const std::vector<std::size_t>& group, zip::Destination& staging) {
    const DeltaEntry& first = entries_[group.front()];
    const DeltaEntry& last = entries_[group.back()];
    // Refused before asking: the group's range would not reach such an entry, and a body that
    // ends before it would read as a broken connection, again on every run.
    for (std::size_t i : group)
      if (!entries_[i].range_holds_header()) return fail(corrupted_error());
    GroupReceiver receiver(entries_, group, first.local_header_offset, staging, inflater_,
                           [this](std::size_t index) { fetched_[index] = true; });
    api::TransferHooks hooks;
    hooks.on_block = [&](std::string_view block) -> Result<void> {
      PELLARO_TRY_VOID(receiver.feed(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size())));
      done_ += block.size();
      phase_bytes_ += block.size();
      return {};
    };
    hooks.steer = [this] { return job_steering(job_); };
    hooks.on_progress = [this](std::uint64_t) {
      emit(GamePhase::downloading, std::min(done_, fetch_total_), fetch_total_, rate_now());
    };
    hooks.throttle = &throttle_;

    auto sent = send_range_request(context_, source_, byte_range(first.local_header_offset, last.data_end - 1),
                                   std::move(hooks));
    // Asked before the receiver lets go of an unfinished file: an answer may end cleanly with
    // fewer bytes than asked for (a server or proxy that sends less), and its group is not whole.
    const bool complete = receiver.complete();
    receiver.abandon();
    if (!sent) return fail(refused_token_expires_session(std::move(sent).error()));
    switch (sent->end) {
      case api::TransferEnd::cancelled: return fail(cancelled_error());
      case api::TransferEnd::paused: return GroupEnd::paused;
      case api::TransferEnd::broken:
        // The job's flags come first: a pause or a cancel may be why the body broke off.
        if (job_.is_cancelled()) return fail(cancelled_error());
        if (job_.is_paused()) return GroupEnd::paused;
        // A body that could not be decoded is an unexpected answer; a connection that broke off
        // is what it is, whether or not the server had announced the body's length.
        if (sent->failure == TransportFailure::decoding) return fail(transport_error(TransportFailure::decoding));
        return fail(interrupted_error());
      case api::TransferEnd::completed:
      case api::TransferEnd::head_only: break;
    }
    if (!complete) return fail(interrupted_error());
    return GroupEnd::fetched;
  }

  // Whether a staged link may go into the game folder: by the same rule that extraction applies,
  // whatever the game folder holds now.
  // A refused link is remembered with its text, so that later updates know it was never made.
  bool link_allowed(zip::Destination& staging, const DeltaEntry& entry) {
    std::error_code error;
    auto text = stdfs::read_symlink(staging.path_of(entry.path), error);
    if (error) return false;
    if (links_.allows(entry.path, text.string())) return true;
    refused_links_[entry.rel] = text.string();
    return false;
  }

  // Puts the staged entry in the game folder in place of whatever stands at its path. A link
  // that would lead outside is left out, and what stood there goes all the same: it is no part
  // of the build. Answers whether the entry was moved in.
  Result<bool> place(zip::Destination& staging, zip::Destination& game, const DeltaEntry& entry) {
    const bool refused = entry.is_symlink() && !link_allowed(staging, entry);
    if (auto status = game.status(entry.path, false)) {
      if (S_ISDIR(status->st_mode)) {
        if (auto removed = game.remove_tree(entry.path); !removed) return fail(file_op_error(removed.error()));
      } else if (S_ISLNK(status->st_mode) || refused) {
        // A file that stays is replaced by the rename.
        if (auto removed = game.remove(entry.path); !removed) return fail(file_op_error(removed.error()));
      }
    }
    if (refused) {
      (void)staging.remove(entry.path);
      return false;
    }
    auto moved = game.move_from(staging, entry.path);
    if (!moved) return fail(file_op_error(moved.error()));
    return *moved == zip::Destination::Placed::done;
  }

  // The records written next say that the moved files are in place, and a later update trusts
  // what they list without reading it. A few moved files are flushed one by one with every folder
  // on their way: a flush of the whole file system also waits for other programs' unwritten data,
  // seconds after a large write. But each single flush commits the file system's journal on its
  // own (about 3 ms on a loaded disk), so for many files the one flush of everything costs less.
  Result<void> flush_moved(zip::Destination& game, const std::vector<std::size_t>& moved) {
    constexpr std::size_t most_single_flushes = 32;
    if (moved.empty()) return {};
    std::vector<std::size_t> files;
    std::set<std::vector<std::string>, std::greater<>> folders;  // deepest first
    for (std::size_t i : moved) {
      const auto& names = entries_[i].path;
      // A link has no data of its own to flush: it is made durable with its folder.
      if (!entries_[i].is_symlink()) files.push_back(i);
      for (std::size_t depth = 0; depth < names.size(); ++depth)
        folders.emplace(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth));
    }
    if (files.size() + folders.size() > most_single_flushes) return fs::flush_file_system(game_folder_);
    for (std::size_t i : files) {
      auto file = game.open_for_reading(entries_[i].path);
      if (!file) return fail(file_op_error(file.error()));
      PELLARO_TRY_VOID(fs::flush_file(file->get(), game.path_of(entries_[i].path)));
    }
    for (const auto& folder : folders) PELLARO_TRY_VOID(fs::flush_folder(game.path_of(folder)));
    // The game folder itself is new when a verification brings back a removed game.
    return fs::flush_folder(game_folder_.parent_path());
  }

  // The stored manifest vouches for files that an update then takes as right without reading
  // them. Before any of them is replaced, it loses the entries of the files about to be moved in,
  // so that a run that stops among the moves (a crash, a kill, a failed rename) leaves no entry
  // that describes a file no longer on disk; the next run checks those files by content. The
  // entries of files that left the build stay, so that the next run still removes them.
  Result<void> forget_files_about_to_change() {
    if (!stored_ || needed_.empty()) return {};
    Manifest remaining = *stored_;
    for (std::size_t i : needed_) {
      remaining.files.erase(entries_[i].rel);
      remaining.refused_links.erase(entries_[i].rel);
    }
    if (remaining == *stored_) return {};
    return write_manifest(context_, slug_, remaining);
  }

  Result<void> apply() {
    manifest_ = build_manifest(entries_, build_.version);
    removed_ = removed_paths(stored_, manifest_);
    if (needed_.empty() && removed_.empty()) return {};
    PELLARO_TRY_VOID(wait_until_game_closed(context_, slug_, job_, game_folder_, fetch_total_));
    PELLARO_TRY_VOID(forget_files_about_to_change());
    emit(GamePhase::installing, fetch_total_, fetch_total_);
    zip::Destination staging(staging_folder_);
    zip::Destination game(game_folder_, zip::Destination::LinksOnTheWay::replace);
    std::vector<std::size_t> moved;
    for (std::size_t i : needed_) {
      auto placed = place(staging, game, entries_[i]);
      if (!placed) return fail(std::move(placed).error());
      if (*placed) moved.push_back(i);
    }
    return flush_moved(game, moved);
  }

  // Needs no flush: a file that comes back after a power loss is one the new manifest no
  // longer lists.
  void remove_files_that_left() {
    zip::Destination game(game_folder_, zip::Destination::LinksOnTheWay::replace);
    for (const auto& names : removed_) (void)game.remove(names);  // a folder there stays
  }

  Result<DeltaOutcome> write_records() {
    // The stored manifest lists the files that left the build until they are gone, so that a
    // run stopped earlier still removes them; they go right before the new manifest takes its
    // place, after its slow write, so that a stop in between hardly ever finds one listed but
    // gone (which no update trusts: it checks each file's kind and size first).
    manifest_.refused_links = std::move(refused_links_);
    auto manifest = prepare_manifest(context_, slug_, manifest_);
    if (!manifest) return fail(std::move(manifest).error());
    remove_files_that_left();
    PELLARO_TRY_VOID(manifest->put_in_place());
    InstalledGame installed{build_.version, build_.executable, 0};
    for (const auto& entry : entries_) installed.size_on_disk += entry.uncompressed_size;
    PELLARO_TRY_VOID(update_installed_games(context_, [&](InstalledGames& games) {
      games.insert_or_assign(std::string(slug_), installed);
    }));
    (void)fs::remove_tree(staging_folder_);
    auto download = partial_download_dir(context_, slug_);
    if (!download) return fail(std::move(download).error());
    (void)fs::remove_tree(*download);
    return DeltaOutcome{installed, entries_.size(), needed_.size()};
  }

  const AppContext& context_;
  Throttle& throttle_;
  std::string_view slug_;
  const Build& build_;
  GameJob& job_;
  bool check_all_;

  RangeSource source_;
  std::optional<std::string> session_token_;  // the session a refusal of the range requests ends
  stdfs::path game_folder_;
  stdfs::path staging_folder_;
  std::vector<DeltaEntry> entries_;
  LinkRule links_;
  std::optional<Manifest> stored_;
  Manifest manifest_;
  std::vector<std::vector<std::string>> removed_;  // stored manifest's paths that left the build
  RefusedLinks refused_links_;  // the build's links that are not made, by manifest key
  std::vector<std::size_t> needed_;
  std::vector<std::size_t> to_check_;
  std::vector<bool> fetched_;
  PageAlignedBytes buffer_;
  zip::PushInflater inflater_;

  std::uint64_t fetch_total_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t phase_bytes_ = 0;
  Clock::time_point phase_start_{};
};

}  // namespace

Result<stdfs::path> patch_dir(const AppContext& context, std::string_view slug) {
  auto data = data_dir(context);
  if (!data) return fail(std::move(data).error());
  return data_layout::patch_staging(*data, slug);
}

Result<DeltaOutcome> delta_update(const AppContext& context, Throttle& throttle,
                                  std::string_view slug, const Build& build, GameJob& job,
                                  bool check_all) {
  return DeltaRun(context, throttle, slug, build, job, check_all).run();
}

}  // namespace pellaro
