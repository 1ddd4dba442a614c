#pragma once
// A game library with a test service for the file-by-file engine: builds of the game "moon" are
// offered from /files/moon.zip, the first one installed whole, later ones updated in place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "delta/engine.h"
#include "games/archive.h"
#include "lib/job.h"
#include "games/library_fixture.h"
#include "support/test_bytes.h"
#include "zip/directory.h"
#include "zip/source.h"
#include "zip/zip_writer.h"

namespace pellaro::testing {

namespace stdfs = std::filesystem;

inline constexpr std::string_view archive_path = "/files/moon.zip";
// The start script every sample build carries, and the request for an archive's last bytes.
inline const std::string script = "#!/bin/sh\necho moon\n";
inline const std::string tail_range = "bytes=-65557";

class DeltaTest : public GameLibraryTest {
 protected:
  DeltaTest() {
    use_service(service);
    sign_in("tok-1");
  }

  // Puts the build in the catalogue; serves it honestly unless `serve` is false.
  void offer(const std::string& archive, const std::string& version, bool serve = true,
             const std::string& executable = "run.sh") {
    Game game;
    game.slug = "moon";
    game.name = "Moon";
    game.build = Build{version, std::string(archive_path), archive.size(), sha256_hex(archive), executable};
    library.replace_catalogue(Catalogue{{"moon", game}});
    if (serve) service.serve(std::string(archive_path), archive);
  }
  Build offered() const { return *library.find_game("moon")->build; }

  Reply install() { return run("game_install", R"({"slug":"moon"})"); }
  Reply verify() { return run("game_verify", R"({"slug":"moon"})"); }

  // Installs the archive as version 1.0 by a full download.
  void install_first(const std::string& archive) {
    offer(archive, "1.0");
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.json;
    first_requests = service.requests_to(archive_path).size();
    first_events = events.events().size();
  }

  // The Range headers of the archive requests made since install_first.
  std::vector<std::string> ranges_since_first() const {
    std::vector<std::string> ranges;
    auto requests = service.requests_to(archive_path);
    for (std::size_t i = first_requests; i < requests.size(); ++i)
      ranges.push_back(requests[i].header("Range").value_or("<none>"));
    return ranges;
  }

  // The progress events since install_first.
  std::vector<nlohmann::json> progress() const {
    std::vector<nlohmann::json> found;
    auto all = events.events();
    for (std::size_t i = first_events; i < all.size(); ++i)
      if (all[i].name == "game-progress") found.push_back(nlohmann::json::parse(all[i].payload_json));
    return found;
  }

  // What a folder holds, without following links: path → "file:<content> x<exec bits>" or
  // "link:<text>". Folders show only through what they hold.
  static std::map<std::string, std::string> snapshot(const stdfs::path& root) {
    std::map<std::string, std::string> found;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      auto rel = it->path().lexically_relative(root).string();
      if (it->is_symlink()) {
        found[rel] = "link:" + stdfs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        found[rel] = "file:" + read(it->path()) + " x" + std::to_string(info.st_mode & 0111);
      }
    }
    return found;
  }

  // What a fresh unpacking of the archive gives below `top` ("" for the archive's top).
  std::map<std::string, std::string> fresh(const std::string& archive, const std::string& top,
                                           const std::string& executable = "run.sh") {
    auto folder = root / ("fresh-" + std::to_string(++fresh_count));
    write(folder / "build.zip", archive);
    auto extracted = extract_archive(folder / "build.zip", folder / "files", executable);
    EXPECT_TRUE(extracted.ok());
    return snapshot(folder / "files" / top);
  }

  stdfs::path games() const { return data / "games"; }
  stdfs::path game_folder() const { return games() / "moon"; }
  stdfs::path patch_folder() const { return games() / ".moon.patch"; }

  TestService service;
  std::size_t first_requests = 0;
  std::size_t first_events = 0;
  int fresh_count = 0;
};

// The byte range [local header, data end) of each named entry of an archive, as "first-last".
inline std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> entry_ranges(const std::string& archive) {
  zip::MemorySource source(zip_writer::bytes_of(archive));
  auto directory = zip::read_directory(source);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& entry : directory->entries) ranges[entry.name] = {entry.local_header_offset, entry.data_end};
  return ranges;
}

}  // namespace pellaro::testing
