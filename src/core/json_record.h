#pragma once
// How a struct declares its JSON form: its name and its fields in declaration order. Both the
// reader (core/json_read.h) and the writers (core/json_write.h) work from this one declaration.
#include <string_view>
#include <tuple>

namespace pellaro::json {

template <class T>
struct Tag {};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  // Missing from the object (or from the end of the array form) leaves the value that the
  // record's default constructor gave.
  bool defaulted = false;
  // Left out of the written object when its value is empty (it is then also defaulted).
  bool omitted_when_empty = false;
};

// A field that must be present; a std::optional member may still be missing or null.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, false, false};
}

// A field that takes the record's default value when it is missing.
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
  return {key, member, true, false};
}

// A defaulted field that is not written while its value is empty, so that a record gains it
// without changing the bytes written for every record that leaves it empty.
template <class Record, class Member>
constexpr Field<Record, Member> omitted_when_empty(std::string_view key, Member Record::*member) {
  return {key, member, true, true};
}

template <class Record, class... Fields>
struct RecordDeclaration {
  std::string_view name;  // used in messages: "expected struct {name}"
  std::tuple<Fields...> fields;
};

template <class Record, class... Members>
constexpr RecordDeclaration<Record, Field<Record, Members>...> record(
    std::string_view name, Field<Record, Members>... fields) {
  return {name, {fields...}};
}

// Found by argument-dependent lookup in the record's own namespace; the macro below defines it.
void pellaro_json_record() = delete;

template <class T>
concept DeclaredRecord = requires { pellaro_json_record(Tag<T>{}); };

template <DeclaredRecord T>
inline constexpr auto record_declaration = pellaro_json_record(Tag<T>{});

}  // namespace pellaro::json

// Declares the JSON form of `Type`. Use it in the namespace of `Type`, after the struct, with the
// fields in declaration order: field(key, &Type::member), defaulted(key, &Type::member) or
// omitted_when_empty(key, &Type::member).
#define PELLARO_JSON_RECORD(Type, ...)                                    \
  constexpr auto pellaro_json_record(::pellaro::json::Tag<Type>) {        \
    using ::pellaro::json::field;                                         \
    using ::pellaro::json::defaulted;                                     \
    using ::pellaro::json::omitted_when_empty;                            \
    return ::pellaro::json::record(#Type, __VA_ARGS__);                   \
  }
