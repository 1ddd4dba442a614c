/*
 * Picks a proxy URL and an exception list from environment variables read through a supplied
 * lookup, treating empty values as unset and trying lower-case names first.
 */
#include "api/proxy.h"

#include <cstdlib>

namespace pellaro::api {

namespace {

std::optional<std::string> non_empty(const EnvLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The lower-case variable, then the upper-case one.
std::optional<std::string> either_case(const EnvLookup& environment, std::string_view lower,
                                       std::string_view upper) {
  if (auto value = non_empty(environment, lower)) return value;
  return non_empty(environment, upper);
}

std::optional<std::string> http_proxy(const EnvLookup& environment) {
  if (auto value = non_empty(environment, "http_proxy")) return value;
  // The upper-case HTTP_PROXY is skipped whenever REQUEST_METHOD is set, even to an empty value,
  // since under CGI it may carry a client's Proxy header.
  if (environment("REQUEST_METHOD").has_value()) return std::nullopt;
  return non_empty(environment, "HTTP_PROXY");
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxySettings proxy_settings(std::string_view scheme, const EnvLookup& environment) {
  std::optional<std::string> proxy;
  if (scheme == "http") {
    proxy = http_proxy(environment);
  } else if (scheme == "https") {
    proxy = either_case(environment, "https_proxy", "HTTPS_PROXY");
  }
  // Schemes other than http and https go straight to all_proxy; for example, scheme "ftp" with
  // only ALL_PROXY set uses that value.
  if (!proxy) proxy = either_case(environment, "all_proxy", "ALL_PROXY");
  // With no proxy found the settings stay empty, and no_proxy is not read at all.
  if (!proxy) return {};
  return ProxySettings{*proxy, either_case(environment, "no_proxy", "NO_PROXY").value_or("")};
}

}  // namespace pellaro::api
