/*
 * Asks the service which launcher version is required and reduces it to a text to compare with
 * this build's. When they differ, the macos installer is recorded in PendingUpdate. String
 * versions are trimmed of Unicode white space from both ends by matching UTF-8 sequences.
 */
#include "version/pending_update.h"
#include "version/version_check.h"

#include <chrono>

#include "api/service_client.h"

namespace pellaro {

namespace {

constexpr std::string_view version_path = "/api/apps/pellaro-desktop/version.php";
constexpr std::chrono::seconds version_timeout{15};

AppError offline_error() {
  return make_error("network",
                    "An Internet connection is required. Check your connection and try again.");
}

// Length of the UTF-8 sequence at `at` when it encodes a White_Space character, else 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  // Bytes past the end read as 0, which matches no pattern, so a sequence cut short by the end is
  // not white space.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;                  // U+0085, U+00A0
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                    // U+1680
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                                              // U+2000–200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                    // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                    // U+3000
  return 0;
}

// The length of the UTF-8 sequence that ends just before `end`, when it is White_Space.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // Tries lengths 1 to 3 and takes the first whose sequence at end minus length has exactly that
  // length. For text ending E3 80 80, lengths 1 and 2 start at 0x80 and match nothing; length 3
  // matches U+3000.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length)
    if (white_space_at(text, end - length) == length) return length;
  return 0;
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last) {
    const std::size_t n = white_space_at(text.substr(0, last), first);
    if (n == 0) break;
    first += n;
  }
  while (last > first) {
    // Cutting the text at last makes lookups past it read as 0, so only a sequence lying wholly
    // inside what remains is trimmed.
    const std::size_t n = white_space_before(text.substr(0, last), last);
    if (n == 0) break;
    last -= n;
  }
  return std::string(text.substr(first, last - first));
}

}  // namespace

std::string version_text(const nlohmann::ordered_json& latest_version) {
  if (latest_version.is_string()) return trim_unicode_space(latest_version.get_ref<const std::string&>());
  // Compact dump; invalid UTF-8 is replaced rather than thrown on. A number 2 compares as "2".
  return latest_version.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serialize_version_status(const VersionStatus& status) {
  nlohmann::ordered_json out;
  if (status.allowed) {
    out["status"] = "allowed";
  } else {
    out["status"] = "update_required";
    out["latest_version"] = status.latest_version;
    out["can_update"] = status.can_update;
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<VersionStatus> version_check(const AppContext& context, std::string_view own_version) {
  // With nothing to ask or nowhere to record, this is reported as offline like every other
  // failure.
  if (!context.http || !context.pending_update) return fail(offline_error());
  auto sent = context.http->get(context.service_origin() + std::string(version_path))
                  .header("Accept", "application/json")
                  .header("Cache-Control", "no-cache")
                  .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(version_timeout))
                  .send();
  if (!sent || sent->status < 200 || sent->status > 299) return fail(offline_error());
  auto required = json::read<RequiredVersion>(sent->body);
  if (!required) return fail(offline_error());

  const std::string latest = version_text(required->latest_version.value);
  // Equal versions clear any earlier pending update and answer the default, allowed.
  if (latest == own_version) {
    context.pending_update->replace(std::nullopt);
    return VersionStatus{};
  }
  std::optional<AvailableUpdate> update;
  // Only the macos entry is read. Without it, can_update is false and the stored update is
  // cleared, so a stale installer cannot be installed.
  if (auto installer = required->downloads.find("macos"); installer != required->downloads.end())
    update = AvailableUpdate{latest, installer->second.url, installer->second.sha256, installer->second.size};
  const bool can_update = update.has_value();
  context.pending_update->replace(std::move(update));
  return VersionStatus{false, latest, can_update};
}

}  // namespace pellaro
