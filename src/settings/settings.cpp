#include "settings/settings.h"

#include <string>

#include "core/data_layout.h"
#include "core/fs.h"

namespace pellaro {

Result<std::filesystem::path> settings_path(const platform::DataDirResolver& data_dir) {
  auto folder = platform::app_data_folder(data_dir);
  if (!folder) return folder;
  return data_layout::settings_file(*folder);
}

Settings load_settings(const platform::DataDirResolver& data_dir) {
  auto path = settings_path(data_dir);
  if (!path) return Settings{};
  auto settings = fs::read_record<Settings>(*path);
  if (!settings) return Settings{};
  return *settings;
}

Settings settings_get(const platform::DataDirResolver& data_dir) { return load_settings(data_dir); }

Result<Settings> settings_set_download_limit(const platform::DataDirResolver& data_dir,
                                             Throttle& throttle, std::uint32_t mbps) {
  if (mbps > max_download_limit_mbps)
    return fail(make_error("invalid", std::string(messages::limit_too_high)));

  // Read, change, write back: fields added later keep their saved values.
  Settings settings = load_settings(data_dir);
  settings.download_limit_mbps = mbps;

  auto path = settings_path(data_dir);
  if (!path) return fail(std::move(path).error());
  PELLARO_TRY_VOID(fs::create_folders(path->parent_path()));
  // Serialising this record cannot fail, so there is no damaged-file case here.
  PELLARO_TRY_VOID(fs::write_file(*path, json::write_pretty(settings)));

  // Only a saved limit is put in force.
  throttle.set_limit(mbps);
  return settings;
}

void apply_saved_limit(const platform::DataDirResolver& data_dir, Throttle& throttle) {
  throttle.set_limit(load_settings(data_dir).download_limit_mbps);
}

}  // namespace pellaro
