#pragma once
// A record member that takes any JSON value as it is (objects, arrays, scalars, null), for the
// one place where the service may send a value of any kind.
#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace pellaro {

struct AnyJson {
  nlohmann::ordered_json value;
};

namespace json::detail {
const Codec& any_json_codec();
template <>
inline const Codec& codec<AnyJson>() {
  return any_json_codec();
}
}  // namespace json::detail

}  // namespace pellaro
