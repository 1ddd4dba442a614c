/*
 * Turns lower-level failures into the AppError values that commands answer with, and writes an
 * AppError as compact JSON. File failures all become `io` with the shared "A file operation
 * failed: " prefix. Where the failure carries an operating-system number, the text is the system's
 * description followed by "(os error N)". JSON complaints become `io` with the damaged-file prefix
 * and position, and transport failures become `bad_response` or `network`.
 */
#include "core/error.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>

namespace pellaro {

std::string serialize_app_error(const AppError& error) {
  // ordered_json keeps "code" before "message"; replace keeps foreign bytes from throwing.
  nlohmann::ordered_json object;
  object["code"] = std::string(error_code_text(error.code));
  object["message"] = error.message;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) { return out << error_code_text(code); }

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

AppError file_op_error(const std::error_code& error) {
  // On POSIX both categories hold errno numbers, so they get the "(os error N)" form; a library's
  // own category keeps its own message.
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return file_op_error_errno(error.value());
  return file_op_error_text(error.message());
}

AppError file_op_error_errno(int error_number) {
  return file_op_error_text(os_error_text(error_number));
}

AppError file_op_error_text(std::string_view detail) {
  return make_error("io", std::string(messages::file_op_prefix) + std::string(detail));
}

std::string JsonError::describe() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

AppError damaged_file_error(const JsonError& error) {
  return make_error("io", std::string(messages::damaged_file_prefix) + error.describe());
}

AppError data_dir_error(std::string resolver_text) {
  return make_error("internal", std::move(resolver_text));
}

AppError transport_error(TransportFailure failure) {
  // `body` and `body_timed_out` fall through to `network` here; a caller that counts them as
  // unreadable passes `decoding`.
  if (failure == TransportFailure::decoding)
    return make_error("bad_response", std::string(messages::bad_response));
  return make_error("network", std::string(messages::network));
}

}  // namespace pellaro
