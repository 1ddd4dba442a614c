/*
 * Accepts a slug only when it is 1 to 40 bytes and every byte passes the test: "a-b_2" passes,
 * "A.b" fails.
 */
#include "games/slug.h"

#include <algorithm>

namespace pellaro {

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 40) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace pellaro
