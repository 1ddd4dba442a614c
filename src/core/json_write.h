#pragma once
// Writers: values to nlohmann::ordered_json, which keeps records in declaration order and maps in
// their own iteration order (ascending byte order for std::map<std::string, …>).
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "core/json_record.h"

namespace pellaro::json {

template <class T>
nlohmann::ordered_json to_json(const T& value);

namespace detail {

using Members = nlohmann::ordered_json::object_t::Container;

// Appends without the ordered map's look-up for an existing key: the keys written here are
// unique already (record fields, map keys), and the look-up makes large maps quadratic.
inline void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value) {
  static_cast<Members&>(object.get_ref<nlohmann::ordered_json::object_t&>())
      .emplace_back(std::move(key), std::move(value));
}

template <class T>
bool is_empty(const T& value) {
  if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <class Field, class T>
void append_field(nlohmann::ordered_json& object, const Field& field, const T& value);

}  // namespace detail

template <class T>
nlohmann::ordered_json to_json(const T& value) {
  using nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, ordered_json> || std::is_arithmetic_v<T>) {
    return ordered_json(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return ordered_json(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return ordered_json(nullptr);
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? to_json(*value) : ordered_json(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    ordered_json array = ordered_json::array();
    array.get_ref<ordered_json::array_t&>().reserve(value.size());
    for (const auto& element : value) array.push_back(to_json(element));
    return array;
  } else if constexpr (detail::IsTextKeyedMap<T>::value) {
    ordered_json object = ordered_json::object();
    static_cast<detail::Members&>(object.get_ref<ordered_json::object_t&>()).reserve(value.size());
    for (const auto& [key, element] : value) detail::append_member(object, key, to_json(element));
    return object;
  } else if constexpr (detail::IsTuple<T>::value) {
    ordered_json array = ordered_json::array();
    std::apply([&](const auto&... element) { (array.push_back(to_json(element)), ...); }, value);
    return array;
  } else if constexpr (DeclaredRecord<T>) {
    ordered_json object = ordered_json::object();
    std::apply(
        [&](const auto&... field) {
          (detail::append_field(object, field, value.*(field.member)), ...);
        },
        record_declaration<T>.fields);
    return object;
  } else {
    static_assert(DeclaredRecord<T>,
                  "json::to_json: declare this type with PELLARO_JSON_RECORD or use a supported type");
  }
}

namespace detail {

template <class Field, class T>
void append_field(nlohmann::ordered_json& object, const Field& field, const T& value) {
  if (field.omitted_when_empty && is_empty(value)) return;
  append_member(object, std::string(field.key), to_json(value));
}

}  // namespace detail

// No white space at all.
template <class T>
std::string write_compact(const T& value) {
  // replace: text that is not valid UTF-8 is written with U+FFFD instead of throwing.
  return to_json(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Two-space indentation, "key": value, no newline at the end.
template <class T>
std::string write_pretty(const T& value) {
  return to_json(value).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pellaro::json
