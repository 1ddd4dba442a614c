#include "auth/profile.h"

namespace pellaro {

Result<std::filesystem::path> profile_path(const platform::DataDirResolver& data_dir) {
  auto folder = data_dir.app_data_dir();
  if (!folder) return fail(data_dir_error(folder.error()));
  return *folder / "profile.json";
}

std::string profile_to_pretty_json(const Profile& profile) { return json::write_pretty(profile); }

std::string serialize_profile(const Profile& profile) { return json::write_compact(profile); }

std::string serialize_optional_profile(const std::optional<Profile>& profile) {
  return profile ? serialize_profile(*profile) : std::string("null");
}

}  // namespace pellaro
