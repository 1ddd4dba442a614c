#pragma once
// The one HTTP client of a context. Every exchange of the program goes through it, from any
// thread, so that connections and name look-ups are pooled and reused. Building
// one is cheap: the context may make it up front and hand it around.
//
// Settings of every request:
//   User-Agent "PellaroLauncher/<version>"; Accept "*/*" unless the request sets its own;
//   connect time-out 15 s; no whole-request time-out unless the request sets one;
//   HTTP/1.1 only; http and https only, also for redirect targets (file:// and the like fail);
//   redirects followed, at most 10 in a row (the 11th fails); Authorization is not carried to
//   another scheme, host or port; TCP keep-alive every 15 s; pooled connections idle for more
//   than 90 s are not reused; trusted roots are the ones embedded at build time plus the
//   context's extra roots, never the system's store; proxies from the environment (proxy.h).
//
// curl's machinery (global set-up, connection pool, share handle, parsed roots) is made on the
// first request, once, even when several threads send their first request together.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/proxy.h"
#include "api/request.h"
#include "api/service_config.h"
#include "core/error.h"
#include "core/result.h"

namespace pellaro::api {

inline constexpr std::chrono::seconds api_request_timeout{20};
inline constexpr std::chrono::seconds connect_timeout{15};
inline constexpr long max_redirects = 10;
// The most an answer read whole into memory may hold. Those answers are the service's JSON
// records, far smaller than this; a longer body is refused as unreadable instead of being kept.
inline constexpr std::size_t max_buffered_answer = 16u << 20;

struct ClientOptions {
  EnvLookup environment = process_environment();  // where proxy settings are read from
  // For tests only: every time limit a request sets is cut to this, so that a test of an answer
  // that never comes ends at once instead of after the real limit. The launcher leaves it unset.
  std::optional<std::chrono::milliseconds> time_limit_cap = std::nullopt;
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceConfig config, ClientOptions options = {});
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  const ServiceConfig& config() const { return config_; }

  // POST to a JSON endpoint of the service: every leading "/" of `path` is removed and the rest
  // joined to the origin with one "/"; Accept "application/json"; time-out 20 s.
  Request api_post(std::string_view path) const;
  // GET of any URL, with no time-out (set one on the request when wanted).
  Request get(std::string url) const;

  // True when `url` has the same origin (scheme, host, port) as the service.
  bool is_service_origin(std::string_view url) const;

  // See Request::send.
  Result<Response, TransportFailure> send(const Request& request, const BodyFilter& wants_body = nullptr) const;
  Result<StreamEnd, TransportFailure> stream(const Request& request,
                                             const StreamHandlers& handlers) const;

 private:
  struct Machinery;
  // Builds the machinery on first use. A failure there cannot be answered as a value: it
  // throws std::runtime_error("HTTP client: ...") on the thread that asked.
  Machinery& machinery() const;

  ServiceConfig config_;
  ClientOptions options_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Machinery> machinery_;
};

}  // namespace pellaro::api
