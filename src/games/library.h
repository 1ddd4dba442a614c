#pragma once
// Shared state of the game library, one per process: the catalogue of the last successful
// games_list, the table of running jobs and the bandwidth limiter every download shares. Each of
// the three has its own lock; no code holds two of them at once (the only nesting is the jobs
// lock around a job's wake-up in pause and resume).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "games/catalogue.h"
#include "lib/job.h"
#include "throttle/throttle.h"

namespace pellaro {

struct AppContext;

// slug → the job that runs for that game now, or the reservation of a removal in progress.
using JobMap = std::unordered_map<std::string, std::shared_ptr<GameJob>>;

// Inserts slug → job and returns the job that was there before, if any. The map operation
// replaces; callers keep one job per slug by looking the slug up first under the same hold of
// the jobs lock (Library::try_register_job does both).
std::shared_ptr<GameJob> register_job(JobMap& jobs, const std::string& slug, std::shared_ptr<GameJob> job);

// Removes the slug's entry and returns its job, or nullptr when it had none.
std::shared_ptr<GameJob> unregister_job(JobMap& jobs, const std::string& slug);

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // ---- catalogue ----
  // Swaps in a whole new catalogue under the lock.
  void replace_catalogue(Catalogue catalogue);
  // A copy of the slug's entry, taken under the lock.
  std::optional<Game> find_game(const std::string& slug) const;
  // A copy of the whole catalogue (tests, diagnostics).
  Catalogue catalogue_snapshot() const;

  // ---- jobs ----
  // Looks the slug up and, only when it has no job, registers a fresh GameJob (all flags false),
  // both under one hold of the jobs lock. Returns the new job, or nullptr when a job runs already.
  std::shared_ptr<GameJob> try_register_job(const std::string& slug);
  // Removes the slug's job; returns it, or nullptr when there was none.
  std::shared_ptr<GameJob> unregister_job(const std::string& slug);
  // A second reference to the slug's job (exact, case-sensitive look-up), or nullptr.
  std::shared_ptr<GameJob> find_job(const std::string& slug) const;
  // Whether the slug's job is replacing the game's files now; false without a job.
  bool job_is_installing(const std::string& slug) const;
  // The slugs that have a job now, copied under the lock.
  std::vector<std::string> job_slugs() const;
  // Sets the job's `paused` and wakes its waiters under one hold of the jobs lock, so that the
  // job cannot be unregistered between the two; a slug without a job changes nothing.
  void set_job_paused(const std::string& slug, bool paused);

  // ---- download limiter; it has its own lock ----
  Throttle throttle;

 private:
  mutable std::mutex catalogue_mutex_;
  Catalogue catalogue_;
  mutable std::mutex jobs_mutex_;
  JobMap jobs_;
};

// Keeps a job registered for as long as it lives and unregisters it on every path out of the
// command that registered it, success or failure, before the command answers.
class JobRegistration {
 public:
  // Registers a fresh job for `slug`; check `job()` — nullptr means the slug was busy.
  JobRegistration(Library& library, std::string slug);
  ~JobRegistration();
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;

  const std::shared_ptr<GameJob>& job() const { return job_; }
  explicit operator bool() const { return job_ != nullptr; }

 private:
  Library& library_;
  std::string slug_;
  std::shared_ptr<GameJob> job_;
};

// Command bodies that steer a running job. All answer "null".
// pause/resume: set `paused` and wake the job's waiters while the jobs lock is held; a slug
// without a job (valid or not) changes nothing.
void pause_game(Library& library, const std::string& slug);
void resume_game(Library& library, const std::string& slug);
// With a job: sets `cancelled` and wakes its waiters (the job cleans up itself). Without one and
// with a valid slug: removes the game's partial-download folder on the blocking pool, ignoring
// the outcome. Fails only when the application-data folder cannot be told (`internal`).
Result<void> cancel_game(const AppContext& context, Library& library, const std::string& slug);

}  // namespace pellaro
