/*
 * Turns an update announced by the service into a CheckedUpdate. The service origin is parsed
 * first, so the update's url can be resolved against it and held to that origin. The digest and
 * version are then checked character by character.
 */
#include "updater/checked_update.h"

#include <algorithm>

#include "core/url.h"
#include "updater/errors.h"

namespace pellaro {
namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_file_name_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_'; });
}

Result<CheckedUpdate> check_update(const AvailableUpdate& update, std::string_view origin) {
  auto base = url::parse(origin);
  if (!base) return fail(update_errors::bad_update());
  // A relative url resolves onto the origin. An absolute url pointing elsewhere still parses here,
  // and same_origin turns it away.
  auto resolved = url::parse(update.url, &*base);
  if (!resolved || !url::same_origin(*resolved, *base)) return fail(update_errors::bad_update());
  if (update.sha256.size() != 64 || !std::all_of(update.sha256.begin(), update.sha256.end(), is_hex_digit))
    return fail(update_errors::bad_update());
  if (update.version.empty() || !is_file_name_safe(update.version)) return fail(update_errors::bad_update());
  // The resolved href is kept, not the url as given, so a relative address leaves here absolute.
  return CheckedUpdate{resolved->href(), update.sha256, update.version, update.size};
}

}  // namespace pellaro
