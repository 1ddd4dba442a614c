/*
 * Keeps the catalogue and the job table, each behind its own mutex, and lets commands reserve a
 * slug. try_register_job adds a fresh job only when the slug has none, JobRegistration removes it
 * again on destruction, and pause, resume and cancel reach a registered job through set_job_paused
 * or find_job. When no job runs, cancel_game deletes the partial-download folder while holding its
 * own reservation.
 */
#include "games/library.h"

#include "core/fs.h"
#include "games/partial.h"
#include "games/slug.h"
#include "lib/context.h"
#include "lib/task_runner.h"

namespace pellaro {

// try_emplace inserts only when the slug is absent, and then nullptr is returned; otherwise the
// old job is swapped out and returned, so one call both inserts and replaces.
std::shared_ptr<GameJob> register_job(JobMap& jobs, const std::string& slug, std::shared_ptr<GameJob> job) {
  auto [entry, inserted] = jobs.try_emplace(slug, job);
  if (inserted) return nullptr;
  return std::exchange(entry->second, std::move(job));
}

std::shared_ptr<GameJob> unregister_job(JobMap& jobs, const std::string& slug) {
  auto entry = jobs.find(slug);
  if (entry == jobs.end()) return nullptr;
  auto job = std::move(entry->second);
  jobs.erase(entry);
  return job;
}

void Library::replace_catalogue(Catalogue catalogue) {
  Catalogue old;
  {
    std::lock_guard lock(catalogue_mutex_);
    old = std::exchange(catalogue_, std::move(catalogue));
  }
  // `old` is freed here, outside the lock.
}

std::optional<Game> Library::find_game(const std::string& slug) const {
  std::lock_guard lock(catalogue_mutex_);
  auto entry = catalogue_.find(slug);
  if (entry == catalogue_.end()) return std::nullopt;
  return entry->second;
}

Catalogue Library::catalogue_snapshot() const {
  std::lock_guard lock(catalogue_mutex_);
  return catalogue_;
}

std::shared_ptr<GameJob> Library::try_register_job(const std::string& slug) {
  std::lock_guard lock(jobs_mutex_);
  // The look-up and the insert share one hold of the lock, so two commands for the same slug
  // cannot both receive a job.
  if (jobs_.contains(slug)) return nullptr;
  auto job = std::make_shared<GameJob>();
  register_job(jobs_, slug, job);
  return job;
}

std::shared_ptr<GameJob> Library::unregister_job(const std::string& slug) {
  std::lock_guard lock(jobs_mutex_);
  return pellaro::unregister_job(jobs_, slug);
}

std::shared_ptr<GameJob> Library::find_job(const std::string& slug) const {
  std::lock_guard lock(jobs_mutex_);
  auto entry = jobs_.find(slug);
  return entry == jobs_.end() ? nullptr : entry->second;
}

// The installing flag is read while the lock keeps the entry in the map.
bool Library::job_is_installing(const std::string& slug) const {
  std::lock_guard lock(jobs_mutex_);
  auto entry = jobs_.find(slug);
  return entry != jobs_.end() && entry->second->is_installing();
}

std::vector<std::string> Library::job_slugs() const {
  std::lock_guard lock(jobs_mutex_);
  std::vector<std::string> slugs;
  slugs.reserve(jobs_.size());
  for (const auto& [slug, job] : jobs_) slugs.push_back(slug);
  return slugs;
}

void Library::set_job_paused(const std::string& slug, bool paused) {
  std::lock_guard lock(jobs_mutex_);
  auto entry = jobs_.find(slug);
  if (entry == jobs_.end()) return;
  entry->second->paused.store(paused, std::memory_order_relaxed);
  entry->second->notify.wake();
}

JobRegistration::JobRegistration(Library& library, std::string slug)
    : library_(library), slug_(std::move(slug)), job_(library_.try_register_job(slug_)) {}

JobRegistration::~JobRegistration() {
  // Only a registration that got a job removes the entry; a busy one must not unregister another
  // command's job.
  if (job_) library_.unregister_job(slug_);
}

void pause_game(Library& library, const std::string& slug) { library.set_job_paused(slug, true); }

void resume_game(Library& library, const std::string& slug) { library.set_job_paused(slug, false); }

Result<void> cancel_game(const AppContext& context, Library& library, const std::string& slug) {
  for (;;) {
    if (auto job = library.find_job(slug)) {
      job->cancelled.store(true, std::memory_order_relaxed);
      job->notify.wake();
      return {};
    }
    // An invalid slug has no folder to remove and answers success without touching the disk.
    if (!is_valid_slug(slug)) return {};
    auto folder = partial_download_dir(context, slug);
    if (!folder) return fail(std::move(folder).error());
    // The game stays reserved until the folder is gone: an install that starts meanwhile answers
    // busy instead of seeing its fresh staging folder removed under it.
    JobRegistration reservation(library, slug);
    if (!reservation) continue;  // a job began since the look-up: cancel that one
    // Discarding a download that no job runs: whatever the removal's outcome, the answer is null.
    (void)run_blocking(context.tasks, [path = *folder] { return fs::remove_tree(path); });
    // The reservation is released here, after the removal has finished.
    return {};
  }
}

}  // namespace pellaro
