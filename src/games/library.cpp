#include "games/library.h"

#include "core/fs.h"
#include "games/partial.h"
#include "games/slug.h"
#include "lib/context.h"
#include "lib/task_runner.h"

namespace pellaro {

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

JobRegistration::JobRegistration(Library& library, std::string slug)
    : library_(library), slug_(std::move(slug)), job_(library_.try_register_job(slug_)) {}

JobRegistration::~JobRegistration() {
  if (job_) library_.unregister_job(slug_);
}

namespace {

// Pause and resume write the flag and wake the waiters while the jobs lock is held, so that a
// job cannot be unregistered between the two.
void set_paused(Library& library, const std::string& slug, bool paused) {
  library.with_jobs([&](JobMap& jobs) {
    auto entry = jobs.find(slug);
    if (entry == jobs.end()) return;
    entry->second->paused.store(paused, std::memory_order_relaxed);
    entry->second->notify.wake();
  });
}

}  // namespace

void pause_game(Library& library, const std::string& slug) { set_paused(library, slug, true); }

void resume_game(Library& library, const std::string& slug) { set_paused(library, slug, false); }

Result<void> cancel_game(const AppContext& context, Library& library, const std::string& slug) {
  if (auto job = library.find_job(slug)) {
    job->cancelled.store(true, std::memory_order_relaxed);
    job->notify.wake();
    return {};
  }
  if (!is_valid_slug(slug)) return {};
  auto folder = partial_download_dir(context, slug);
  if (!folder) return fail(std::move(folder).error());
  // Discarding a download that no job runs: whatever the removal's outcome, the answer is null.
  auto removal = context.tasks->submit([path = *folder] { return fs::remove_tree(path); });
  try {
    (void)removal.get();
  } catch (...) {
    // A failed removal task is ignored like a failed removal.
  }
  return {};
}

}  // namespace pellaro
