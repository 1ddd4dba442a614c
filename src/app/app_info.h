#pragma once
// What the interface learns about the launcher, and opening pages of the service's website.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/opener.h"

namespace pellaro {

struct AppInfo {
  std::string platform;  // always "macos": the wire protocol is the same on every build
  std::string version;   // the launcher's own version
  std::string website;   // the service origin, without a trailing "/"
  bool operator==(const AppInfo&) const = default;
};

AppInfo app_info(std::string_view service_origin);

// {"platform":…,"version":…,"website":…}: keys in ascending order, compact.
std::string serialize_app_info(const AppInfo& info);
void to_json(nlohmann::json& out, const AppInfo& info);

// Joins `path` onto the service origin as a URL reference and opens the result with `opener`.
// `invalid` "Invalid link." when the origin does not parse, the join fails or the result is not
// on the service origin (nothing is opened then); `browser` with the opener's text when opening
// fails.
Result<void> open_website(std::string_view service_origin, platform::Opener& opener,
                          std::string_view path);

}  // namespace pellaro
