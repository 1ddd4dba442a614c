#pragma once
// Which launcher version the service requires, compared with this build's own.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "lib/context.h"
#include "core/any_json.h"
#include "version/pending_update.h"

namespace pellaro {

struct Installer {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};
PELLARO_JSON_RECORD(Installer,
                    field("url", &Installer::url),
                    field("size", &Installer::size),
                    field("sha256", &Installer::sha256));

// The body of the version endpoint. A platform named twice in "downloads" keeps its later entry.
struct RequiredVersion {
  AnyJson latest_version;
  std::map<std::string, Installer> downloads;
};
PELLARO_JSON_RECORD(RequiredVersion,
                    field("latest_version", &RequiredVersion::latest_version),
                    defaulted("downloads", &RequiredVersion::downloads));

struct VersionStatus {
  bool allowed = true;
  std::string latest_version;  // update required: the version text
  bool can_update = false;     // update required: an installer for this computer was found
  bool operator==(const VersionStatus&) const = default;
};
// {"status":"allowed"} or {"status":"update_required","latest_version":…,"can_update":…}
std::string serialize_version_status(const VersionStatus& status);

// A string's content without surrounding Unicode white space; any other value's compact JSON.
std::string version_text(const nlohmann::ordered_json& latest_version);

// Asks the service, compares with `own_version` byte for byte and records the installer for
// "macos" in the context's PendingUpdate. Every failure is `network` "An Internet connection
// is required. Check your connection and try again." and leaves PendingUpdate as it was.
Result<VersionStatus> version_check(const AppContext& context, std::string_view own_version);

}  // namespace pellaro
