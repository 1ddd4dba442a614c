#include "install/install.h"

#include <filesystem>
#include <utility>

#include "core/fs.h"
#include "delta/engine.h"
#include "games/download.h"
#include "games/library.h"
#include "games/partial.h"
#include "lib/context.h"

namespace pellaro {

namespace {

namespace stdfs = std::filesystem;

// Outcomes after which the staged bytes are of no further use.
bool discards_staging(const Result<InstalledGame>& result) {
  if (result) return true;
  const auto& code = result.error().code;
  return code == ErrorCode::cancelled || code == ErrorCode::corrupted || code == ErrorCode::bad_build;
}

// Removes both staging folders, ignoring the removals' outcome; fails only when their paths
// cannot be told, and then removes nothing more.
Result<void> remove_staging(const AppContext& context, std::string_view slug) {
  auto download = partial_download_dir(context, slug);
  if (!download) return fail(std::move(download).error());
  (void)fs::remove_tree(*download);
  auto patch = patch_dir(context, slug);
  if (!patch) return fail(std::move(patch).error());
  (void)fs::remove_tree(*patch);
  return {};
}

// An installed game whose folder is present is updated file by file; an archive that cannot be
// read that way, and every other game, is downloaded whole.
Result<InstalledGame> install_build(const AppContext& context, Library& library, const std::string& slug,
                                    const Build& build, GameJob& job) {
  auto records = read_installed_games(context);
  if (!records) return fail(std::move(records).error());
  if (records->contains(slug)) {
    auto folder = game_dir(context, slug);
    if (!folder) return fail(std::move(folder).error());
    std::error_code error;
    if (stdfs::exists(*folder, error)) {
      auto updated = delta_update(context, library.throttle, slug, build, job, false);
      if (updated) return std::move(updated->installed);
      if (updated.error().code != ErrorCode::delta_unsupported) return fail(std::move(updated).error());
    }
  }
  return download_and_install(context, slug, build, job, library.throttle);
}

}  // namespace

Result<InstalledGame> game_install(const AppContext& context, Library& library, const std::string& slug) {
  auto game = library.find_game(slug);
  if (!game || !game->build) {
    return fail(make_error("not_available", std::string(install_messages::not_available)));
  }
  const Build build = *game->build;

  JobRegistration registration(library, slug);
  if (!registration) return fail(make_error("busy", std::string(install_messages::busy)));

  auto result = install_build(context, library, slug, build, *registration.job());
  if (discards_staging(result)) {
    if (auto removed = remove_staging(context, slug); !removed) return fail(std::move(removed).error());
  }
  return result;  // the registration's end unregisters the job
}

}  // namespace pellaro
