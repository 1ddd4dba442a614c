#include "lib/context.h"

#include <string>

namespace pellaro {

AppError missing_layer(std::string_view layer) {
  return make_error("internal", "no " + std::string(layer) + " in this context");
}

}  // namespace pellaro
