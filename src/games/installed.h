#pragma once
// What is installed, kept under the application-data folder: "installed.json" (slug →
// InstalledGame), one manifest per game in "manifests", and the game folders in "games".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/fs.h"
#include "core/json.h"
#include "core/result.h"

namespace pellaro {

struct AppContext;

struct InstalledGame {
  std::string version;
  std::string executable;      // relative to the game folder, "/"-separated
  std::uint64_t size_on_disk = 0;
  bool operator==(const InstalledGame&) const = default;
};
PELLARO_JSON_RECORD(InstalledGame,
                    field("version", &InstalledGame::version),
                    field("executable", &InstalledGame::executable),
                    field("size_on_disk", &InstalledGame::size_on_disk));

using InstalledGames = std::unordered_map<std::string, InstalledGame>;

// The files of one installed game: path → (size, CRC-32), in ascending byte order of the path.
struct Manifest {
  std::string version;
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> files;
  // The links among `files` that were not made because they would lead outside the game, with
  // their texts: nothing stands at their paths, and an update must tell them from a link that
  // was deleted without fetching them. Written only when there are any.
  std::map<std::string, std::string> refused_links;
  bool operator==(const Manifest&) const = default;
};
PELLARO_JSON_RECORD(Manifest,
                    field("version", &Manifest::version),
                    field("files", &Manifest::files),
                    omitted_when_empty("refused_links", &Manifest::refused_links));

// ---- paths; each fails with `internal` when the application-data folder cannot be told ----
Result<std::filesystem::path> data_dir(const AppContext& context);
// data_dir / "installed.json"
Result<std::filesystem::path> installed_games_path(const AppContext& context);
// data_dir / "games"
Result<std::filesystem::path> games_dir(const AppContext& context);
// data_dir / "games" / slug (the slug is used as given)
Result<std::filesystem::path> game_dir(const AppContext& context, std::string_view slug);
// data_dir / "manifests" / (slug + ".json")
Result<std::filesystem::path> manifest_path(const AppContext& context, std::string_view slug);

// ---- installed records ----
// The whole map; no file means an empty map. Failures: `internal`, a file failure, or a damage
// failure for anything that is not an object of InstalledGame records.
Result<InstalledGames> read_installed_games(const AppContext& context);

// Replaces "installed.json" with the whole map (pretty, via "installed.json.tmp" and a rename).
// Prefer update_installed_games: a save without its own read can undo another task's change.
Result<void> save_installed_games(const AppContext& context, const InstalledGames& games);

// The only way to change the records: reads them, lets `change` edit the map and saves it, all
// under one process-wide lock, so that tasks finishing together (an install, an update, an
// uninstall) never lose each other's changes. A read failure is answered before `change` runs.
Result<void> update_installed_games(const AppContext& context,
                                    const std::function<void(InstalledGames&)>& change);

// {"version":…,"executable":…,"size_on_disk":…}, compact.
std::string serialize_installed_game(const InstalledGame& game);

struct FoundGame {
  InstalledGame record;
  std::filesystem::path folder;  // data_dir / "games" / slug; its existence is not tested
};

// The slug's record and folder. Failures in this order: `invalid` "Unknown game." for a slug
// that fails is_valid_slug (nothing is read), the error of read_installed_games, `not_installed`
// "This game isn't installed.", the `internal` error of data_dir.
Result<FoundGame> find_installed_game(const AppContext& context, std::string_view slug);

// The games_installed command: the map as one compact JSON object.
Result<std::string> games_installed(const AppContext& context);

// ---- manifests ----
// Nothing on every failure (no data folder, no file, unreadable, malformed): callers then trust
// no sizes and checksums.
std::optional<Manifest> read_manifest(const AppContext& context, std::string_view slug);
// Compact {"version":…,"files":{path:[size,crc32],…}}, written to a temporary file beside the
// manifest, flushed, and renamed over it (fs::replace_file): a reader finds the old manifest or
// the new one, never a part of either.
Result<void> write_manifest(const AppContext& context, std::string_view slug, const Manifest& manifest);
// write_manifest up to the switch, which the caller makes with put_in_place().
Result<fs::Replacement> prepare_manifest(const AppContext& context, std::string_view slug,
                                         const Manifest& manifest);

}  // namespace pellaro
