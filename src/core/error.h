#pragma once
// The error record every failing command answers with, its JSON form, the mappings from
// lower-level failures, and the fixed texts of the codes that several modules share.
#include <string>
#include <string_view>
#include <system_error>

namespace pellaro {

struct AppError {
  std::string code;     // short snake_case word the interface acts on
  std::string message;  // the sentence shown to the user
  bool operator==(const AppError&) const = default;
};

inline AppError make_error(std::string_view code, std::string message) {
  return AppError{std::string(code), std::move(message)};
}

// {"code":"…","message":"…"}, compact, code first.
std::string serialize_app_error(const AppError& error);

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

// `io` "A file operation failed: {detail}". The overloads take an operating-system error
// (its text and number) or another failure's own description.
AppError file_op_error(const std::error_code& error);
AppError file_op_error_errno(int error_number);
AppError file_op_error_text(std::string_view detail);

// Where a JSON reader complained; line and column count from 1, 0 when unknown.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // The complaint, followed by " at line L column C" when the position is known.
  std::string describe() const;
  bool operator==(const JsonError&) const = default;
};

// `io` "A local data file is damaged: {complaint}[ at line L column C]".
AppError damaged_file_error(const JsonError& error);

// `internal` with the path resolver's own text, unchanged.
AppError data_dir_error(std::string resolver_text);

// How an exchange with the service failed.
enum class TransportFailure {
  network,   // cannot build or send, no connection, TLS, time-out, too many redirects
  decoding,  // an answer arrived but its body is not the value the caller reads
  body,      // the answer's head arrived, then reading its body failed (cut, broken)
  body_timed_out,  // the answer's head arrived, then its body stopped coming (time-out, stall limit)
};
// A failure after the answer's head: the body broke off or stopped coming.
inline bool is_body_failure(TransportFailure failure) {
  return failure == TransportFailure::body || failure == TransportFailure::body_timed_out;
}
// `bad_response` for `decoding`, `network` otherwise. Where a failure of the body belongs is the
// caller's to say: those that count it as an unreadable answer pass `decoding` instead.
AppError transport_error(TransportFailure failure);

namespace messages {
inline constexpr std::string_view network =
    "Can't reach Pellaro. Check your internet connection and try again.";
inline constexpr std::string_view bad_response =
    "Pellaro sent an unexpected response. Please try again later.";
inline constexpr std::string_view limit_too_high = "Choose a limit up to 10000 Mbps.";
inline constexpr std::string_view invalid_link = "Invalid link.";
inline constexpr std::string_view file_op_prefix = "A file operation failed: ";
inline constexpr std::string_view damaged_file_prefix = "A local data file is damaged: ";
}  // namespace messages

}  // namespace pellaro
