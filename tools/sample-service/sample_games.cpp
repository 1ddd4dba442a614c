/*
 * Builds the two sample games' ZIP archives in memory from one program file and describes them for
 * the catalogue. make_sample_games reads the program and fills Sample Sprint's archive through an
 * EntryList. It then fills Sample Quest's archive, whose large assets quest_assets deflates in
 * parallel. Last, offered gives each game its download path, SHA-256 and shared archive. Every
 * script and asset is fixed text or comes from a seeded generator, so a given build number yields
 * the same entries in the same order on each start. The first error met stops the making and comes
 * back as text.
 */
#include "sample_games.h"

#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "digest.h"
#include "sample_art.h"
#include "zip_archive.h"

namespace pellaro::sample {

namespace {

// Octal rwxr-xr-x, given to the scripts and programs that the launcher must be able to start.
constexpr std::uint32_t executable_mode = 0755;

// The assets of Sample Quest: pseudo-random text over 64 characters, which deflates to about
// three quarters of its size, like game data that is already packed.
constexpr int asset_count = 16;
// 2 << 20 is 2,097,152 bytes, 2 MiB of text per region before deflating.
constexpr std::size_t asset_bytes = 2 << 20;
// Sample Sprint's one larger file, so that even its download shows some progress.
constexpr std::size_t track_bytes = 384 << 10;

// The cd makes the script's own folder the working folder wherever it is started from, and exec
// replaces the shell with the program, so the launcher's process is the game itself.
constexpr std::string_view quest_script =
    "#!/bin/sh\n"
    "# Sample Quest: says hello, then hands over to the game program, which runs from the game\n"
    "# folder for half a minute so that the launcher sees the game running.\n"
    "cd \"$(dirname \"$0\")\" || exit 1\n"
    "echo \"Sample Quest starts in $(pwd)\"\n"
    "exec ./bin/sample-quest 30\n";
// The next build's script says which build it is.
constexpr std::string_view quest_script_2 =
    "#!/bin/sh\n"
    "# Sample Quest, second build: says hello, then hands over to the game program, which runs\n"
    "# from the game folder for half a minute so that the launcher sees the game running.\n"
    "cd \"$(dirname \"$0\")\" || exit 1\n"
    "echo \"Sample Quest (second build) starts in $(pwd)\"\n"
    "exec ./bin/sample-quest 30\n";

// Reads in binary so the program's bytes go into the archives unchanged. A missing, unreadable or
// empty file gives the same error text.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  if (file) content << file.rdbuf();
  if (!file || content.str().empty()) return fail("cannot read the sample game program " + path.string());
  return content.str();
}

// The same text for the same seed on every start (splitmix64).
std::string asset_text(std::uint64_t seed, std::size_t size) {
  // 64 characters, so the low six bits of a byte pick one of them.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, '\0');
  std::uint64_t state = seed;
  // Each 64-bit mix fills up to eight characters, one per byte of z. For size 10, i = 0 fills
  // characters 0 to 7 and i = 8 fills characters 8 and 9, with the rest of that value unused.
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t j = i; j < std::min(i + 8, size); ++j, z >>= 8) text[j] = alphabet[z & 63];
  }
  return text;
}

// Deflating the assets is most of the start-up time: each is made on a thread of its own. The
// second build changes regions 3 and 9 and drops region 16.
Result<std::vector<ZipEntry>, std::string> quest_assets(const std::string& folder, int build) {
  std::vector<std::future<Result<ZipEntry, std::string>>> pending;
  // Any build other than 1 counts as the second build and leaves out region 16.
  const int count = build == 1 ? asset_count : asset_count - 1;
  for (int i = 1; i <= count; ++i) {
    const bool changed = build != 1 && (i == 3 || i == 9);
    // Changed regions take seeds 103 and 109 instead of 3 and 9, so their text differs while every
    // other region matches build 1.
    const std::uint64_t seed = changed ? 100 + i : i;
    // The lambda holds folder by reference. That is sound only because every future is waited on
    // below before the function returns.
    pending.push_back(std::async(std::launch::async, [&folder, i, seed] {
      // Two digits, so region 3 becomes "region-03.pak" and the names sort in order.
      const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
      // Speed over ratio: the assets are deflated at every start of the service.
      return zip_file(folder + "region-" + number + ".pak", asset_text(seed, asset_bytes), 0644, Deflate::fastest);
    }));
  }
  std::vector<ZipEntry> entries;
  std::optional<std::string> failure;
  // Waits for every thread, even after a failure, and keeps the entries in region order because
  // the futures are read in the order they were started. A later failure replaces an earlier one.
  for (auto& asset : pending) {
    auto entry = asset.get();
    if (!entry) failure = std::move(entry).error();
    else entries.push_back(std::move(entry).value());
  }
  if (failure) return fail(std::move(*failure));
  return entries;
}

// Makes each file entry; the first failure is the answer.
struct EntryList {
  std::vector<ZipEntry> entries;
  std::optional<std::string> failure;

  void folder(std::string name) { entries.push_back(zip_folder(std::move(name))); }
  void file(std::string name, std::string_view content, std::uint32_t permissions = 0644) {
    auto entry = zip_file(std::move(name), content, permissions);
    // value_or keeps an error that is already stored, so the first failing file decides the
    // answer.
    if (!entry) failure = failure.value_or(std::move(entry).error());
    else entries.push_back(std::move(entry).value());
  }
  Result<std::string, std::string> archive() const {
    if (failure) return fail(*failure);
    return zip_archive(entries);
  }
};

// The game lies at the archive's top with no enclosing folder. The "levels/" folder entry comes
// before the files inside it.
Result<std::string, std::string> sprint_archive(const std::string& program) {
  EntryList list;
  list.file("sample-sprint", program, executable_mode);
  list.file("README.txt", "Sample Sprint: a stand-in game of the Pellaro sample service. It counts down and ends.\n");
  list.folder("levels/");
  list.file("levels/level-1.txt", "start -> finish\n");
  list.file("levels/level-2.txt", "start -> hill -> finish\n");
  // Seed 0 differs from every quest region's seed, so the track's text matches none of them.
  list.file("levels/track.dat", asset_text(0, track_bytes));
  return list.archive();
}

Result<std::string, std::string> quest_archive(const std::string& program, int build) {
  const std::string top = "Sample Quest/";
  EntryList list;
  list.folder(top);
  list.file(top + "start.sh", build == 1 ? quest_script : quest_script_2, executable_mode);
  list.folder(top + "bin/");
  list.file(top + "bin/sample-quest", program, executable_mode);
  list.folder(top + "assets/");
  // The assets are added straight to the list after the "assets/" folder entry. A failure here
  // returns at once, before any later entry is made.
  auto assets = quest_assets(top + "assets/", build);
  if (!assets) return fail(std::move(assets).error());
  for (auto& asset : *assets) list.entries.push_back(std::move(asset));
  if (build != 1) list.file(top + "assets/news.txt", "New in the second build: two regions redrawn, one left out.\n");
  // What the Finder and its archiver add: folder settings and AppleDouble resource forks.
  list.file(".DS_Store", std::string(64, '\0'));
  // These entries lie beside "Sample Quest/", not inside it, so the game folder stays "Sample
  // Quest/" while the archive still carries the extra top-level entries.
  list.folder("__MACOSX/");
  list.folder("__MACOSX/Sample Quest/");
  list.file("__MACOSX/Sample Quest/._start.sh", "resource fork of start.sh");
  return list.archive();
}

// An evening track for the sprint, a green valley for the quest.
const ArtColours sprint_colours{"#2b1b4a", "#e0693a", "#ffc65c", "#6b2d5c", "#2a173a"};
const ArtColours quest_colours{"#123a5a", "#6fb3a8", "#f4efd0", "#2f6b55", "#173d33"};

// The digest must be taken before archive is moved into the shared pointer. For slug
// "sample-quest" and version "2.1.0", the path is "/files/sample-quest-2.1.0.zip".
SampleGame offered(SampleGame game, std::string archive) {
  game.download_path = "/files/" + game.slug + "-" + game.version + ".zip";
  game.sha256 = sha256_hex(archive);
  game.archive = std::make_shared<const std::string>(std::move(archive));
  return game;
}

}  // namespace

Result<std::vector<SampleGame>, std::string> make_sample_games(const std::filesystem::path& game_program,
                                                               int quest_build) {
  // The same program bytes go into both archives. An error in any step below returns before any
  // game is made.
  auto program = read_whole_file(game_program);
  if (!program) return fail(std::move(program).error());
  auto sprint = sprint_archive(*program);
  if (!sprint) return fail(std::move(sprint).error());
  auto quest = quest_archive(*program, quest_build);
  if (!quest) return fail(std::move(quest).error());

  std::vector<SampleGame> games;
  games.push_back(offered({.slug = "sample-sprint",
                           .name = "Sample Sprint",
                           .tagline = "A short run from start to finish.",
                           .description = std::nullopt,
                           .age_rating = std::nullopt,
                           .version = "1.0.0",
                           .executable = "sample-sprint",
                           .cover_url = cover_art(sprint_colours),
                           .hero_url = hero_art(sprint_colours)},
                          std::move(sprint).value()));
  // The version follows quest_build: "2.1.0" for build 1 and "2.2.0" for any other, matching the
  // archive built above.
  games.push_back(offered({.slug = "sample-quest",
                           .name = "Sample Quest",
                           .tagline = "A longer journey, packed in a folder.",
                           .description = "Sample Quest comes as an archive made on a Mac: one top folder with a "
                                          "start script, a program and some assets.",
                           .age_rating = "all",
                           .version = quest_build == 1 ? "2.1.0" : "2.2.0",
                           .executable = "start.sh",
                           .cover_url = cover_art(quest_colours),
                           .hero_url = hero_art(quest_colours)},
                          std::move(quest).value()));
  return games;
}

}  // namespace pellaro::sample
