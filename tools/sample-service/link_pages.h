#pragma once
// The sample service's web pages for a person: plain HTML with one inline stylesheet, no script.
#include <string>
#include <string_view>

#include "sample_service.h"

namespace pellaro::sample {

// `text` with the characters that HTML gives a meaning to written as references.
std::string escape_html(std::string_view text);

// A form asking for a code (GET /link), with an optional notice above it.
std::string code_entry_page(std::string_view notice);

// The code and the account it would sign in, with Link Account and Cancel buttons that post
// code=…&action=approve|cancel to /link.
std::string confirm_page(std::string_view code, const Account& account);

// A page that says how things ended.
std::string outcome_page(std::string_view title, std::string_view text);

}  // namespace pellaro::sample
