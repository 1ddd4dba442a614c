#pragma once
// The error record every failing command answers with, its JSON form, the mappings from
// lower-level failures, and the fixed texts of the codes that several modules share.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

namespace pellaro {

// Every code an error can carry, each named by the word the interface reads. The last three pass
// between modules only and are replaced before a command answers.
#define PELLARO_ERROR_CODES(X)                                                                     \
  X(internal) X(io) X(invalid) X(browser) X(open_failed) X(network) X(bad_response) X(signed_out) \
  X(keychain) X(link_failed) X(link_expired) X(link_cancelled) X(link_blocked) X(rate_limited)    \
  X(session_expired) X(legal_acceptance_required) X(games_unavailable) X(games_failed)             \
  X(not_installed) X(not_available) X(busy) X(already_running) X(game_running) X(missing_files)   \
  X(bad_build) X(launch_failed) X(cancelled) X(corrupted) X(download_failed)                       \
  X(verify_unavailable) X(no_update) X(bad_update) X(manual_update) X(install_failed)             \
  X(delta_unsupported) X(unauthorized) X(permission)

// Code that steers on an outcome compares these values, never the words.
enum class ErrorCode {
#define PELLARO_ERROR_CODE_VALUE(name) name,
  PELLARO_ERROR_CODES(PELLARO_ERROR_CODE_VALUE)
#undef PELLARO_ERROR_CODE_VALUE
};

namespace detail {
inline constexpr std::string_view error_code_words[] = {
#define PELLARO_ERROR_CODE_WORD(name) #name,
    PELLARO_ERROR_CODES(PELLARO_ERROR_CODE_WORD)
#undef PELLARO_ERROR_CODE_WORD
};
}  // namespace detail

inline constexpr std::size_t error_code_count = std::size(detail::error_code_words);

// The code's word on the wire ("session_expired").
constexpr std::string_view error_code_text(ErrorCode code) {
  return detail::error_code_words[static_cast<std::size_t>(code)];
}
std::ostream& operator<<(std::ostream& out, ErrorCode code);

// A code, given as a value or by its word: make_error("busy", …) is ErrorCode::busy, and a word
// that names no code does not compile.
class CodeWord {
 public:
  constexpr CodeWord(ErrorCode code) : code_(code) {}
  template <std::size_t N>
  consteval CodeWord(const char (&word)[N]) : code_(code_of(std::string_view(word, N - 1))) {}
  constexpr ErrorCode code() const { return code_; }

 private:
  static consteval ErrorCode code_of(std::string_view word) {
    for (std::size_t index = 0; index < error_code_count; ++index)
      if (detail::error_code_words[index] == word) return static_cast<ErrorCode>(index);
    throw "no error code has this word";  // reached only while compiling: the build fails
  }
  ErrorCode code_;
};

struct AppError {
  ErrorCode code = ErrorCode::internal;  // the interface acts on its word
  std::string message;                   // the sentence shown to the user
  bool operator==(const AppError&) const = default;
};

inline AppError make_error(CodeWord code, std::string message) {
  return AppError{code.code(), std::move(message)};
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
