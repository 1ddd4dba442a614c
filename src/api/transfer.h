#pragma once
// One exchange on curl: sets up an easy handle with the client's settings, drives it and hands
// the answer to the callbacks. Used by ServiceClient only.
#include <chrono>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "api/connection_lanes.h"
#include "api/http_types.h"
#include "api/proxy.h"
#include "api/request.h"
#include "core/error.h"
#include "core/result.h"

namespace pellaro::api {

struct TransferSettings {
  CURLSH* share;                  // name look-ups
  ConnectionLanes& lanes;         // pooled connections
  X509_STORE* trusted_roots;      // every root certificate to trust, parsed once
  const EnvLookup& environment;   // proxy variables
  std::optional<std::chrono::milliseconds> time_limit_cap;  // see ClientOptions
};

Result<StreamEnd, TransportFailure> run_transfer(const TransferSettings& settings,
                                                 const Request& request,
                                                 const StreamHandlers& handlers);

}  // namespace pellaro::api
