#pragma once
// Where the launcher keeps its files inside the application-data folder. Only the names are
// here; the folder itself comes from the platform's resolver (platform/paths.h).
//
//   installed.json              the installed games' records
//   manifests/<slug>.json       per game: the build's files with their sizes and checksums
//   games/<slug>/               a game's files
//   games/.<slug>.download/     a full download in progress (build.zip, download.json)
//   games/.<slug>.patch/        the file-by-file updater's staged files
//   profile.json                the signed-in account's profile
//   settings.json               the user's settings
//   launcher.lock               held by the one process that works on this folder
//   launcher.socket             where that process takes requests to show its window
#include <filesystem>
#include <string>
#include <string_view>

namespace pellaro::data_layout {

inline constexpr std::string_view download_staging_suffix = ".download";
inline constexpr std::string_view patch_staging_suffix = ".patch";

inline std::filesystem::path installed_file(const std::filesystem::path& data) { return data / "installed.json"; }

inline std::filesystem::path manifest_file(const std::filesystem::path& data, std::string_view slug) {
  return data / "manifests" / (std::string(slug) + ".json");
}

inline std::filesystem::path games_folder(const std::filesystem::path& data) { return data / "games"; }

inline std::filesystem::path game_folder(const std::filesystem::path& data, std::string_view slug) {
  return games_folder(data) / slug;
}

inline std::filesystem::path download_staging(const std::filesystem::path& data, std::string_view slug) {
  return games_folder(data) / ("." + std::string(slug) + std::string(download_staging_suffix));
}

inline std::filesystem::path patch_staging(const std::filesystem::path& data, std::string_view slug) {
  return games_folder(data) / ("." + std::string(slug) + std::string(patch_staging_suffix));
}

inline std::filesystem::path profile_file(const std::filesystem::path& data) { return data / "profile.json"; }

inline std::filesystem::path settings_file(const std::filesystem::path& data) { return data / "settings.json"; }

inline std::filesystem::path instance_lock_file(const std::filesystem::path& data) { return data / "launcher.lock"; }

inline std::filesystem::path instance_socket(const std::filesystem::path& data) { return data / "launcher.socket"; }

}  // namespace pellaro::data_layout
