/*
 * Describes the launcher to the interface as compact JSON, and opens pages of the service.
 * open_website parses the origin, resolves the path against it as a URL reference, and opens the
 * result only when it is still on the service origin.
 */
#include "app/app_info.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/url.h"

namespace pellaro {

AppInfo app_info(std::string_view service_origin) {
  return AppInfo{"macos", std::string(build::version), std::string(service_origin)};
}

void to_json(nlohmann::json& out, const AppInfo& info) {
  // nlohmann::json keeps object members sorted by key, which is the order the answer needs.
  out = nlohmann::json{
      {"platform", info.platform}, {"version", info.version}, {"website", info.website}};
}

std::string serialize_app_info(const AppInfo& info) {
  // An indent of -1 gives compact output; the replace handler puts a replacement character where
  // the text is not valid UTF-8 instead of throwing.
  return nlohmann::json(info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> open_website(std::string_view service_origin, platform::Opener& opener,
                          std::string_view path) {
  auto invalid = [] { return fail(make_error("invalid", std::string(messages::invalid_link))); };
  auto origin = url::parse(service_origin);
  if (!origin) return invalid();
  // A reference can name another host or scheme, so the joined URL must pass the origin check
  // before anything is opened.
  auto joined = url::parse(path, &*origin);
  if (!joined || !url::is_service_origin(*joined, service_origin)) return invalid();

  auto opened = opener.open(joined->href());
  if (!opened) return fail(make_error("browser", opened.error()));
  return {};
}

}  // namespace pellaro
