#pragma once
// The error records of the launcher's own update.
#include <string>
#include <string_view>

#include "core/error.h"

namespace pellaro::update_errors {

inline constexpr std::string_view no_update_message = "No update is available for this computer yet.";
inline constexpr std::string_view bad_update_message =
    "This update is misconfigured on Pellaro. Please try again later.";
inline constexpr std::string_view corrupted_message = "The update download was damaged. Please try again.";
inline constexpr std::string_view no_write_access_message = "No write access to the app folder.";
inline constexpr std::string_view manual_in_folder_message =
    "Pellaro can't update itself in this folder. Drag the new version to your Applications folder to replace it.";
inline constexpr std::string_view manual_no_bundle_message =
    "Drag Pellaro to your Applications folder to finish the update.";
inline constexpr std::string_view manual_from_image_message =
    "Pellaro is running from the disk image. Drag it to your Applications folder, then open it from there.";

inline AppError no_update() { return make_error("no_update", std::string(no_update_message)); }
inline AppError bad_update() { return make_error("bad_update", std::string(bad_update_message)); }
inline AppError corrupted() { return make_error("corrupted", std::string(corrupted_message)); }
// "The update couldn't be downloaded (error 404)."
inline AppError download_failed(long status) {
  return make_error("download_failed", "The update couldn't be downloaded (error " + std::to_string(status) + ").");
}
// The copy or the move was refused; turned into a manual update before it reaches the user.
inline AppError no_write_access() { return make_error("permission", std::string(no_write_access_message)); }
inline AppError manual_update(std::string_view message) { return make_error("manual_update", std::string(message)); }
// "The update couldn't be installed: {reason}."
inline AppError install_failed(std::string_view reason) {
  return make_error("install_failed", "The update couldn't be installed: " + std::string(reason) + ".");
}

}  // namespace pellaro::update_errors
