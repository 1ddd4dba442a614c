#pragma once
// Tables of cases name error codes by their words, as the interface reads them.
#include <gtest/gtest.h>

#include <string_view>

#include "core/error.h"

namespace pellaro::testing {

// The code whose word is `word`; a word that names no code fails the test.
inline ErrorCode code_named(std::string_view word) {
  for (std::size_t index = 0; index < error_code_count; ++index) {
    const auto code = static_cast<ErrorCode>(index);
    if (error_code_text(code) == word) return code;
  }
  ADD_FAILURE() << "no error code has the word " << word;
  return ErrorCode::internal;
}

}  // namespace pellaro::testing
