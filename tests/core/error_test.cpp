#include "core/error.h"

#include <gtest/gtest.h>

namespace pellaro {
namespace {

TEST(AppErrorTest, SerialisesCodeThenMessageCompactly) {
  EXPECT_EQ(serialize_app_error(make_error("invalid", "Invalid link.")),
            R"({"code":"invalid","message":"Invalid link."})");
  EXPECT_EQ(serialize_app_error(make_error("io", "quote \" and \\ and \n")),
            R"({"code":"io","message":"quote \" and \\ and \n"})");
}

TEST(AppErrorTest, FileErrorsEndWithTheOsErrorNumber) {
  const AppError missing = file_op_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.code, "io");
  EXPECT_EQ(missing.message, "A file operation failed: No such file or directory (os error 2)");
  EXPECT_EQ(file_op_error_errno(EACCES).message,
            "A file operation failed: Permission denied (os error 13)");
}

TEST(AppErrorTest, DamagedFileNamesLineAndColumnWhenKnown) {
  EXPECT_EQ(damaged_file_error({"unexpected end of input", 3, 7}).message,
            "A local data file is damaged: unexpected end of input at line 3 column 7");
  EXPECT_EQ(damaged_file_error({"writer failed", 0, 0}).message,
            "A local data file is damaged: writer failed");
}

TEST(AppErrorTest, TransportFailuresMapToNetworkOrBadResponse) {
  EXPECT_EQ(transport_error(TransportFailure::network),
            make_error("network", "Can't reach Pellaro. Check your internet connection and try again."));
  EXPECT_EQ(transport_error(TransportFailure::decoding),
            make_error("bad_response", "Pellaro sent an unexpected response. Please try again later."));
}

}  // namespace
}  // namespace pellaro
