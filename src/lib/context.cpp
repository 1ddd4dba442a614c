/*
 * Implements the origin lookup through the HTTP client and the missing-layer error.
 */
#include "lib/context.h"

#include <string>

#include "api/service_client.h"

namespace pellaro {

const std::string& AppContext::service_origin() const { return http->config().origin; }

AppError missing_layer(std::string_view layer) {
  // For example, missing_layer("events") gives "no events in this context".
  return make_error("internal", "no " + std::string(layer) + " in this context");
}

}  // namespace pellaro
