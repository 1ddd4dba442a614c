#include "auth/stored_session.h"

#include <sys/stat.h>

#include "auth/session.h"
#include "core/fs.h"

namespace pellaro {

Result<std::optional<Profile>> load_session(const AppContext& context) {
  if (!context.data_dir) return fail(data_dir_error("no application-data folder in this context"));
  auto path = profile_path(*context.data_dir);
  if (!path) return fail(std::move(path).error());

  // Any failure to examine the file means nobody is signed in; the keychain is left alone.
  struct stat metadata {};
  if (::stat(path->c_str(), &metadata) != 0) return std::optional<Profile>{};

  if (!read_app_token(context)) {
    // A profile without its token is no session; the reason is not the user's concern here.
    (void)fs::remove_file(*path);
    return std::optional<Profile>{};
  }

  auto profile = fs::read_record<Profile>(*path);
  if (!profile) return fail(std::move(profile).error());
  return std::optional<Profile>(std::move(profile).value());
}

Result<std::string> session_get(const AppContext& context) {
  auto session = load_session(context);
  if (!session) return fail(std::move(session).error());
  return serialize_optional_profile(*session);
}

}  // namespace pellaro
