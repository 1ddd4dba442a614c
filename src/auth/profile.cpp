/*
 * Finds profile.json in the resolver's application-data folder and writes a Profile as JSON:
 * indented for the file, compact for answers.
 */
#include "auth/profile.h"

#include "core/data_layout.h"

namespace pellaro {

Result<std::filesystem::path> profile_path(const platform::DataDirResolver& data_dir) {
  auto folder = platform::app_data_folder(data_dir);
  // The resolver's failure is passed on unchanged.
  if (!folder) return folder;
  return data_layout::profile_file(*folder);
}

std::string profile_to_pretty_json(const Profile& profile) { return json::write_pretty(profile); }

std::string serialize_profile(const Profile& profile) { return json::write_compact(profile); }

std::string serialize_optional_profile(const std::optional<Profile>& profile) {
  // Without a profile, the answer is the JSON literal null.
  return profile ? serialize_profile(*profile) : std::string("null");
}

}  // namespace pellaro
