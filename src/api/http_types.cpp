/*
 * Keeps header fields as an ordered list of name and value pairs searched front to back, and turns
 * a buffered answer's body into JSON without throwing.
 */
#include "api/http_types.h"

#include <algorithm>

namespace pellaro::api {

void HeaderList::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::set(std::string name, std::string value) {
  // Removing first puts the new field at the end of the list, after fields of other names added
  // earlier.
  remove(name);
  add(std::move(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equal_ignoring_ascii_case(field.first, name); });
}

std::optional<std::string> HeaderList::get(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (equal_ignoring_ascii_case(field_name, name)) return value;
  }
  return std::nullopt;
}

Result<nlohmann::json, TransportFailure> json_body(const Response& response) {
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(TransportFailure::decoding);
  return value;
}

}  // namespace pellaro::api
