/*
 * Finds the application-data folder and the paths under it, reads and writes "installed.json"
 * (slug to InstalledGame), and reads and writes each game's manifest. Every path comes from
 * data_dir, which fails when the context has no resolver. Saves and updates of "installed.json"
 * share one process-wide mutex, and update_installed_games holds it across read, change and save
 * so that changes made together keep each other's records; plain reads take no lock. Manifests are
 * written through an fs::Replacement, prepared first and then put in place.
 */
#include "games/installed.h"

#include <mutex>
#include <sys/stat.h>

#include "core/data_layout.h"
#include "core/fs.h"
#include "games/slug.h"
#include "lib/context.h"
#include "platform/paths.h"

namespace pellaro {

namespace stdfs = std::filesystem;

namespace {

// Held from the read to the rename of every change of "installed.json": two tasks that finish
// together would otherwise both read the old map and the later save would drop the other's record.
std::mutex& installed_records_lock() {
  static std::mutex lock;
  return lock;
}

// A missing file yields an empty map, while a file that exists but cannot be parsed returns
// read_record's error. When the result feeds a save, the caller must hold the lock.
Result<InstalledGames> read_installed_unlocked(const stdfs::path& path) {
  struct stat info {};
  // No file (or none reachable) means nothing is installed. stat follows symbolic links.
  if (::stat(path.c_str(), &info) != 0) return InstalledGames{};
  return fs::read_record<InstalledGames>(path);
}

// The parent folder is created first because the data folder may not exist yet before the first
// install.
Result<void> save_installed_unlocked(const stdfs::path& path, const InstalledGames& games) {
  PELLARO_TRY_VOID(fs::create_folders(path.parent_path()));
  return fs::replace_file(path, json::write_pretty(games));
}

}  // namespace

Result<stdfs::path> data_dir(const AppContext& context) {
  // A context built without a resolver (some tools) has no data folder to offer.
  if (context.data_dir == nullptr) return fail(data_dir_error("No application-data folder is configured."));
  return platform::app_data_folder(*context.data_dir);
}

Result<stdfs::path> installed_games_path(const AppContext& context) {
  auto dir = data_dir(context);
  // On failure the same Result is returned, since its type already matches.
  if (!dir) return dir;
  return data_layout::installed_file(*dir);
}

Result<stdfs::path> games_dir(const AppContext& context) {
  auto dir = data_dir(context);
  if (!dir) return dir;
  return data_layout::games_folder(*dir);
}

Result<stdfs::path> game_dir(const AppContext& context, std::string_view slug) {
  auto dir = data_dir(context);
  if (!dir) return dir;
  return data_layout::game_folder(*dir, slug);
}

Result<stdfs::path> manifest_path(const AppContext& context, std::string_view slug) {
  auto dir = data_dir(context);
  if (!dir) return dir;
  return data_layout::manifest_file(*dir, slug);
}

Result<InstalledGames> read_installed_games(const AppContext& context) {
  auto path = installed_games_path(context);
  if (!path) return fail(std::move(path).error());
  return read_installed_unlocked(*path);
}

// Overwrites the whole map without reading it. A change built from read_installed_games and then
// saved here can drop another task's record, so changes belong in update_installed_games.
Result<void> save_installed_games(const AppContext& context, const InstalledGames& games) {
  auto path = installed_games_path(context);
  if (!path) return fail(std::move(path).error());
  std::lock_guard lock(installed_records_lock());
  return save_installed_unlocked(*path, games);
}

Result<void> update_installed_games(const AppContext& context,
                                    const std::function<void(InstalledGames&)>& change) {
  auto path = installed_games_path(context);
  if (!path) return fail(std::move(path).error());
  std::lock_guard lock(installed_records_lock());
  auto games = read_installed_unlocked(*path);
  if (!games) return fail(std::move(games).error());
  // The change runs while the non-recursive mutex is held, so it must not call
  // save_installed_games or update_installed_games, or it would wait on itself forever.
  change(*games);
  return save_installed_unlocked(*path, *games);
}

std::string serialize_installed_game(const InstalledGame& game) { return json::write_compact(game); }

// The slug is checked before any file is read. For example, a valid slug absent from the map
// answers "not_installed", not "invalid". On success the record comes with its game folder.
Result<FoundGame> find_installed_game(const AppContext& context, std::string_view slug) {
  if (!is_valid_slug(slug)) return fail(make_error("invalid", "Unknown game."));
  auto games = read_installed_games(context);
  if (!games) return fail(std::move(games).error());
  auto entry = games->find(std::string(slug));
  if (entry == games->end()) return fail(make_error("not_installed", "This game isn't installed."));
  auto folder = game_dir(context, slug);
  if (!folder) return fail(std::move(folder).error());
  return FoundGame{std::move(entry->second), std::move(folder).value()};
}

Result<std::string> games_installed(const AppContext& context) {
  auto games = read_installed_games(context);
  if (!games) return fail(std::move(games).error());
  return json::write_compact(*games);
}

// Every failure (no data folder, a missing file, an unreadable record) becomes nullopt, so callers
// cannot tell an absent manifest from a broken one.
std::optional<Manifest> read_manifest(const AppContext& context, std::string_view slug) {
  auto path = manifest_path(context, slug);
  if (!path) return std::nullopt;
  auto manifest = fs::read_record<Manifest>(*path);
  if (!manifest) return std::nullopt;
  return std::move(manifest).value();
}

// Builds the replacement without putting it in place, which leaves the moment of the swap to the
// caller; write_manifest swaps it in at once.
Result<fs::Replacement> prepare_manifest(const AppContext& context, std::string_view slug,
                                         const Manifest& manifest) {
  auto path = manifest_path(context, slug);
  if (!path) return fail(std::move(path).error());
  PELLARO_TRY_VOID(fs::create_folders(path->parent_path()));
  return fs::Replacement::prepare(*path, json::write_compact(manifest));
}

Result<void> write_manifest(const AppContext& context, std::string_view slug, const Manifest& manifest) {
  auto prepared = prepare_manifest(context, slug, manifest);
  if (!prepared) return fail(std::move(prepared).error());
  return prepared->put_in_place();
}

}  // namespace pellaro
