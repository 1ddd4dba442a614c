/*
 * Table-driven tests of proxy_settings. Each case gives an environment map, the request scheme and
 * the expected settings, which are a proxy URL and a no-proxy list. lookup_in turns the map into
 * an EnvLookup. The cases pin down these rules: lowercase variables win over uppercase ones, empty
 * values count as unset, the scheme's own variable wins over ALL_PROXY, and when REQUEST_METHOD is
 * present, even if empty, uppercase HTTP_PROXY is ignored.
 */
#include "api/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace pellaro::api {
namespace {

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> environment;
  const char* scheme;
  ProxySettings expected;
};

EnvLookup lookup_in(const std::map<std::string, std::string>& environment) {
  // The lambda captures the map by reference, so the map must outlive the lookup; the test
  // parameter does.
  return [&environment](std::string_view name) -> std::optional<std::string> {
    auto found = environment.find(std::string(name));
    // A present but empty value is returned as is; treating it as unset is up to proxy_settings,
    // as the empty_value_is_unset case checks.
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

class ProxySettingsTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxySettingsTest, FollowsTheEnvironment) {
  const ProxyCase& c = GetParam();
  // The comparison needs ProxySettings equality.
  EXPECT_EQ(proxy_settings(c.scheme, lookup_in(c.environment)), c.expected);
}

// Each case's name becomes its test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxySettingsTest,
    testing::Values(
        ProxyCase{"nothing_set", {}, "https", {}},
        ProxyCase{"https_upper", {{"HTTPS_PROXY", "http://p:1"}}, "https", {"http://p:1", ""}},
        ProxyCase{"https_lower", {{"https_proxy", "http://p:2"}}, "https", {"http://p:2", ""}},
        ProxyCase{"lower_before_upper", {{"https_proxy", "http://lower"}, {"HTTPS_PROXY", "http://upper"}},
                  "https", {"http://lower", ""}},
        ProxyCase{"https_proxy_not_for_http", {{"HTTPS_PROXY", "http://p:1"}}, "http", {}},
        ProxyCase{"http_upper", {{"HTTP_PROXY", "http://p:3"}}, "http", {"http://p:3", ""}},
        ProxyCase{"http_proxy_not_for_https", {{"http_proxy", "http://p:3"}}, "https", {}},
        ProxyCase{"cgi_ignores_http_upper", {{"HTTP_PROXY", "http://evil"}, {"REQUEST_METHOD", "GET"}}, "http", {}},
        ProxyCase{"cgi_empty_method_still_set", {{"HTTP_PROXY", "http://evil"}, {"REQUEST_METHOD", ""}}, "http", {}},
        ProxyCase{"cgi_keeps_http_lower", {{"http_proxy", "http://p:4"}, {"REQUEST_METHOD", "GET"}}, "http",
                  {"http://p:4", ""}},
        ProxyCase{"cgi_falls_back_to_all", {{"HTTP_PROXY", "http://evil"}, {"ALL_PROXY", "socks5://s:5"},
                                            {"REQUEST_METHOD", "POST"}}, "http", {"socks5://s:5", ""}},
        ProxyCase{"all_upper", {{"ALL_PROXY", "http://all"}}, "https", {"http://all", ""}},
        ProxyCase{"all_lower", {{"all_proxy", "http://all"}}, "http", {"http://all", ""}},
        ProxyCase{"scheme_variable_beats_all", {{"ALL_PROXY", "http://all"}, {"HTTPS_PROXY", "http://s"}},
                  "https", {"http://s", ""}},
        ProxyCase{"empty_value_is_unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper"}}, "https",
                  {"http://upper", ""}},
        ProxyCase{"no_proxy_upper", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "127.0.0.1,.example.com"}},
                  "https", {"http://p", "127.0.0.1,.example.com"}},
        ProxyCase{"no_proxy_lower_first", {{"HTTPS_PROXY", "http://p"}, {"no_proxy", "*"}, {"NO_PROXY", "x"}},
                  "https", {"http://p", "*"}}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellaro::api
