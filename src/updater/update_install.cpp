/*
 * Runs the launcher's self-update in order: context layers, pending update, work folder, download,
 * bundle replacement, restart. Failures the launcher cannot mend open the installer and become
 * manual_update; every other failure passes up unchanged.
 */
#include "updater/update_install.h"

#include <optional>
#include <string_view>

#include "core/fs.h"
#include "lib/context.h"
#include "platform/clock.h"
#include "platform/opener.h"
#include "platform/self_process.h"
#include "updater/bundle.h"
#include "updater/checked_update.h"
#include "updater/download.h"
#include "updater/errors.h"
#include "updater/progress.h"
#include "updater/work_folder.h"
#include "version/pending_update.h"
#include "core/utf8.h"

namespace pellaro {
namespace {

namespace stdfs = std::filesystem;

// Shows the installer to the user, who then drags the new version into place by hand. Whether
// the opener managed it changes nothing in the answer.
void open_for_user(const AppContext& context, const stdfs::path& image) {
  (void)context.opener->open(decode_utf8_lossy(image.native()));
}

// The installer is opened before the error is built, so it is already on screen when the message
// arrives.
AppError manual_update(const AppContext& context, const stdfs::path& image, std::string_view message) {
  open_for_user(context, image);
  return update_errors::manual_update(message);
}

// The bundle replacement with its manual fallbacks; answers the new executable.
Result<stdfs::path> install_bundle(const AppContext& context, const stdfs::path& image) {
  auto executable = context.self->executable();
  // A missing executable path and a path outside any bundle both end in the no-bundle message.
  auto location = executable ? locate_bundle(*executable) : std::nullopt;
  if (!location) return fail(manual_update(context, image, update_errors::manual_no_bundle_message));
  if (is_on_disk_image(location->bundle))
    return fail(manual_update(context, image, update_errors::manual_from_image_message));

  const BundleTools tools{*context.disk_images, *context.folder_moves};
  if (auto replaced = replace_bundle(tools, image, *location); !replaced) {
    // Only a permission error becomes manual, with the installer opened; any other replacement
    // error passes up as it is.
    if (replaced.error().code == ErrorCode::permission)
      return fail(manual_update(context, image, update_errors::manual_in_folder_message));
    return fail(std::move(replaced).error());
  }
  // The new bundle holds its program where the old one held it.
  return location->bundle / program_in_bundle(*location);
}

// The first layer the update needs that the context lacks.
std::optional<std::string_view> missing_update_layer(const AppContext& context) {
  // Each layer is dereferenced later without another check, so all must be present before anything
  // starts; the first absent one names the error.
  if (!context.http) return "HTTP client";
  if (!context.pending_update) return "pending update";
  if (!context.opener) return "opener";
  if (!context.clock) return "clock";
  if (!context.self) return "running launcher";
  if (!context.disk_images) return "disk images";
  if (!context.folder_moves) return "folder moves";
  return std::nullopt;
}

}  // namespace

Result<void> update_install(const AppContext& context, const api::EnvLookup& environment) {
  if (auto missing = missing_update_layer(context)) return fail(missing_layer(*missing));
  // The value is copied under the lock, so the checks and the long download run without holding
  // it. A version check meanwhile may replace the stored value without affecting this run.
  auto pending = context.pending_update->copy();
  if (!pending) return fail(update_errors::no_update());
  auto update = check_update(*pending, context.service_origin());
  if (!update) return fail(std::move(update).error());

  auto folder = update_work_folder(environment);
  if (!folder) return fail(std::move(folder).error());
  PELLARO_TRY_VOID(prepare_work_folder(*folder, *context.disk_images));
  const stdfs::path image = disk_image_path(*folder, update->version);
  PELLARO_TRY_VOID(download_installer(context, *update, image));
  emit_update_progress(context, UpdatePhase::installing, update->size, update->size);

  auto executable = install_bundle(context, image);
  if (!executable) return fail(std::move(executable).error());
  (void)fs::remove_tree(*folder);
  // This is sent after the work folder's removal, whose failure is ignored; the delay below gives
  // the page time to show it.
  emit_update_progress(context, UpdatePhase::restarting, update->size, update->size);
  context.clock->sleep_for(restart_delay);
  if (auto restarted = context.self->restart(*executable); !restarted)
    return fail(make_error("internal", "The new version couldn't be started: " + restarted.error()));
  return {};
}

}  // namespace pellaro
