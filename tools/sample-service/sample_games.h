#pragma once
// The games the sample service offers, with the ZIP archives of their builds, made in memory
// when the service starts (the same bytes on every start, so a launcher's kept partial download
// still matches after a restart):
//
//   "sample-sprint"  the game at the archive's top: the program "sample-sprint" beside a few
//                    small data files; a few hundred KiB.
//   "sample-quest"   everything in one top folder "Sample Quest/": "start.sh", a "#!/bin/sh"
//                    script (mode 0755) that says hello and hands over to the program in "bin/",
//                    and about 24 MiB of assets, so that a paced download can be watched. Beside
//                    the folder lies the litter of an archive made on macOS: "__MACOSX/…" and a
//                    top-level ".DS_Store".
//
// With `quest_build` 2 Sample Quest is offered as its next build, "2.2.0": the start script and
// two assets changed, "assets/news.txt" added and "assets/region-16.pak" removed, so that an
// installed 2.1.0 is updated file by file with only those files fetched.
//
// The program in both is a copy of pellaro-sample-game, which prints, counts down and exits.
// Started from the game folder, it is what a launcher sees running.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace pellaro::sample {

struct SampleGame {
  std::string slug;
  std::string name;
  std::optional<std::string> tagline;
  std::optional<std::string> description;
  std::optional<std::string> age_rating;
  std::string version;
  std::string executable;     // relative to the game folder, "/"-separated
  std::string cover_url;      // the pictures of the library's card and of the pages' tops
  std::string hero_url;
  // Filled in when the archive is made:
  std::string download_path = {};  // where the service serves the archive
  std::shared_ptr<const std::string> archive = {};
  std::string sha256 = {};         // of the archive, lower-case hexadecimal
};

// `game_program` is the built pellaro-sample-game, copied into both archives.
Result<std::vector<SampleGame>, std::string> make_sample_games(const std::filesystem::path& game_program,
                                                               int quest_build = 1);

}  // namespace pellaro::sample
