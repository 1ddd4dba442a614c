#pragma once
// Which proxy a request goes through, decided from the environment for every request.
//
// curl reads the proxy variables by itself, but with rules of its own (it never reads an
// upper-case HTTP_PROXY, for one). The client therefore reads them here and hands curl the
// outcome explicitly, so that the rules below are the only ones in force.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellaro::api {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

struct ProxySettings {
  std::string proxy;     // proxy URL; empty: connect directly
  std::string no_proxy;  // hosts reached directly even when `proxy` is set (curl's list syntax)
  bool operator==(const ProxySettings&) const = default;
};

// For a URL of `scheme` ("http" or "https"):
// - the scheme's variable: http_proxy / HTTP_PROXY, or https_proxy / HTTPS_PROXY;
// - failing that, all_proxy / ALL_PROXY;
// - no_proxy / NO_PROXY lists the exceptions (comma-separated host names, domains, addresses,
//   or "*" for every host), matched by curl against every host the request visits.
// Each pair is read lower case first; an empty value counts as unset. HTTP_PROXY in upper case
// is ignored when REQUEST_METHOD is set: under CGI a client's "Proxy:" request header arrives in
// that variable, and must not redirect our traffic.
ProxySettings proxy_settings(std::string_view scheme, const EnvLookup& environment);

}  // namespace pellaro::api
