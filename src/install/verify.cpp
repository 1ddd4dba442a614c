#include "install/verify.h"

#include "core/fs.h"
#include "delta/engine.h"
#include "games/installed.h"
#include "games/library.h"

namespace pellaro {

Result<VerifyResult> game_verify(const AppContext& context, Library& library, const std::string& slug) {
  auto game = library.find_game(slug);
  if (!game || !game->build)
    return fail(make_error("not_available", std::string(verify_messages::not_available)));
  const Build build = *game->build;

  // Reserved before the records are read: a removal that ended in between would otherwise have
  // the verification fetch the whole game back. The answers keep their order all the same.
  JobRegistration registration(library, slug);
  auto records = read_installed_games(context);
  if (!records) return fail(std::move(records).error());
  if (!records->contains(slug)) return fail(make_error("not_installed", "This game isn't installed."));
  if (!registration) return fail(make_error("busy", std::string(verify_messages::busy)));
  auto outcome = delta_update(context, library.throttle, slug, build, *registration.job(), true);
  if (outcome) return VerifyResult{outcome->checked, outcome->repaired};

  // Removed while the job is still registered, so that no new job of the game can start
  // staging into a folder that is being removed. The registration's end unregisters the job.
  const auto& code = outcome.error().code;
  if (code == ErrorCode::cancelled || code == ErrorCode::corrupted) {
    auto staging = patch_dir(context, slug);
    if (!staging) return fail(std::move(staging).error());
    (void)fs::remove_tree(*staging);
  }
  if (code == ErrorCode::delta_unsupported)
    return fail(make_error("verify_unavailable", std::string(verify_messages::unavailable)));
  return fail(std::move(outcome).error());
}

}  // namespace pellaro
