#pragma once
// The signed-in account as the launcher keeps it in "profile.json" and answers it to the page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/paths.h"

namespace pellaro {

struct Profile {
  std::int64_t account_id = 0;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> profile_picture_url;
  std::optional<std::string> preferred_language;
  bool operator==(const Profile&) const = default;
};
PELLARO_JSON_RECORD(Profile,
                    field("account_id", &Profile::account_id),
                    field("username", &Profile::username),
                    field("email", &Profile::email),
                    field("profile_picture_url", &Profile::profile_picture_url),
                    field("preferred_language", &Profile::preferred_language));

// "profile.json" in the application-data folder, or `internal` with the resolver's text.
Result<std::filesystem::path> profile_path(const platform::DataDirResolver& data_dir);

// The file's text: two-space indentation, no newline at the end.
std::string profile_to_pretty_json(const Profile& profile);
// Compact, as in command answers.
std::string serialize_profile(const Profile& profile);
// The compact profile, or null.
std::string serialize_optional_profile(const std::optional<Profile>& profile);

}  // namespace pellaro
