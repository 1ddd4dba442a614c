/*
 * Checks how application errors become the compact JSON the interface reads, and how the helpers
 * build file, damaged-file and transport errors. Each test compares the whole serialised text or
 * message, so the exact wording is fixed here. The code-word test walks every ErrorCode value from
 * zero up to error_code_count, so a new code also needs its word in the set there.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellaro {
namespace {

// Code comes before message with no spaces, and quote, backslash and newline in the message come
// out as JSON escapes; the raw string keeps those backslashes literal.
TEST(AppErrorTest, SerialisesCodeThenMessageCompactly) {
  EXPECT_EQ(serialize_app_error(make_error("invalid", "Invalid link.")),
            R"({"code":"invalid","message":"Invalid link."})");
  EXPECT_EQ(serialize_app_error(make_error("io", "quote \" and \\ and \n")),
            R"({"code":"io","message":"quote \" and \\ and \n"})");
}

// The words the interface and the modules read: each code is sent as its own, and no other exists.
TEST(AppErrorTest, EveryCodeIsSentAsItsOwnWord) {
  const std::set<std::string> words = {
      "internal", "io", "invalid", "browser", "open_failed", "network", "bad_response", "signed_out",
      "keychain", "link_failed", "link_expired", "link_cancelled", "link_blocked", "rate_limited",
      "session_expired", "legal_acceptance_required", "games_unavailable", "games_failed",
      "not_installed", "not_available", "busy", "already_running", "game_running", "missing_files",
      "bad_build", "launch_failed", "cancelled", "corrupted", "download_failed", "verify_unavailable",
      "no_update", "bad_update", "manual_update", "install_failed", "delta_unsupported",
      "unauthorized", "permission"};
  std::set<std::string> sent;
  // Casting each index assumes the enumerators run densely from 0 to error_code_count - 1.
  for (std::size_t index = 0; index < error_code_count; ++index) {
    const auto code = static_cast<ErrorCode>(index);
    const std::string word(error_code_text(code));
    EXPECT_EQ(serialize_app_error(AppError{code, "m"}), R"({"code":")" + word + R"(","message":"m"})");
    sent.insert(word);
  }
  // Equality with the list means no word is missing or extra; a set collapses duplicates, so the
  // size check below is still needed.
  EXPECT_EQ(sent, words);
  EXPECT_EQ(sent.size(), error_code_count);  // no two codes share a word
}

// Both the error_code form and the raw errno form give the same shape: a prefix, the system's
// text, then the number in parentheses (2 and 13 for ENOENT and EACCES here).
TEST(AppErrorTest, FileErrorsEndWithTheOsErrorNumber) {
  const AppError missing = file_op_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.code, ErrorCode::io);
  EXPECT_EQ(missing.message, "A file operation failed: No such file or directory (os error 2)");
  EXPECT_EQ(file_op_error_errno(EACCES).message,
            "A file operation failed: Permission denied (os error 13)");
}

// Line and column of zero mean the position is unknown, so the " at line … column …" suffix is
// left off.
TEST(AppErrorTest, DamagedFileNamesLineAndColumnWhenKnown) {
  EXPECT_EQ(damaged_file_error({"unexpected end of input", 3, 7}).message,
            "A local data file is damaged: unexpected end of input at line 3 column 7");
  EXPECT_EQ(damaged_file_error({"writer failed", 0, 0}).message,
            "A local data file is damaged: writer failed");
}

// The two transport failures map to two distinct codes, each with a fixed text for the user.
TEST(AppErrorTest, TransportFailuresMapToNetworkOrBadResponse) {
  EXPECT_EQ(transport_error(TransportFailure::network),
            make_error("network", "Can't reach Pellaro. Check your internet connection and try again."));
  EXPECT_EQ(transport_error(TransportFailure::decoding),
            make_error("bad_response", "Pellaro sent an unexpected response. Please try again later."));
}

}  // namespace
}  // namespace pellaro
