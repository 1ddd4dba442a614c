#include "games/pending.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/data_layout.h"
#include "games/installed.h"
#include "games/library.h"
#include "games/partial.h"
#include "games/slug.h"
#include "lib/context.h"

namespace pellaro {

namespace stdfs = std::filesystem;

namespace {

// The slug of a ".<slug>.download" name, or empty when the name is not one.
std::string_view slug_of_download_folder(std::string_view name) {
  if (name.size() < 11 || name.size() > 50) return {};
  constexpr auto suffix = data_layout::download_staging_suffix;
  if (!name.starts_with('.') || !name.ends_with(suffix)) return {};
  std::string_view slug = name.substr(1, name.size() - 1 - suffix.size());
  return is_valid_slug(slug) ? slug : std::string_view{};
}

std::uint64_t file_length_or_zero(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;  // follows symbolic links
  return static_cast<std::uint64_t>(info.st_size);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::string> downloads_pending(const AppContext& context, Library& library) {
  std::unordered_map<std::string, PendingDownload> pending;
  auto games = games_dir(context);
  if (!games) return fail(std::move(games).error());
  // No games folder (nothing was ever installed) or an unreadable one: nothing is pending.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(games->c_str()));
  if (!listing) return std::string("{}");

  // The running jobs are copied first, so that the files are read without the jobs lock: a job
  // that starts during the scan may show up as pending once more, as it would have a moment later.
  const auto running = library.job_slugs();
  const std::unordered_set<std::string> busy(running.begin(), running.end());
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string_view slug = slug_of_download_folder(name);
    if (slug.empty()) continue;
    std::string key(slug);
    if (busy.contains(key)) continue;
    const stdfs::path folder = *games / name;
    auto record = read_partial_download(folder);
    if (!record) continue;
    pending.emplace(std::move(key),
                    PendingDownload{std::move(record->version), file_length_or_zero(folder / partial_archive_name),
                                    record->size, record->paused});
  }
  return json::write_compact(pending);
}

}  // namespace pellaro
