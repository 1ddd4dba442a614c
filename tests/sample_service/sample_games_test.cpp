// The sample games: the catalogue as the launcher reads it, the archives' honest ranges behind
// the same session rule, what the archives unpack to, and a whole install through the launcher's
// own commands.
#include "sample_games.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>
#include <set>

#include "core/json.h"
#include "games/archive.h"
#include "games/catalogue.h"
#include "games/library_fixture.h"
#include "core/sha256.h"
#include "games/slug.h"
#include "sample_fixture.h"

namespace pellaro::sample {
namespace {

namespace fs = std::filesystem;

// The digest of the bytes in one pass, as lowercase hex, for comparison with the catalogue's
// sha256.
std::string sha256_of(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return state.hex_digest();
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// both iterators are then at the end.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Only the permission bits and the setuid, setgid and sticky bits are returned. A failed stat
// gives 0, so a missing file fails an expectation of 0755 instead of stopping the test.
unsigned permissions_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Only the paths are kept, so the comparison with the expected set ignores sizes and CRCs.
std::set<std::string> manifest_paths(const Manifest& manifest) {
  std::set<std::string> paths;
  for (const auto& [path, size_and_crc] : manifest.files) paths.insert(path);
  return paths;
}

// What each sample game must look like. The order of expected_games() matches the catalogue's
// order, since the tests compare them index by index.
struct ExpectedGame {
  std::string slug;
  std::string executable;
  std::string top_folder;  // in the archive, before the game's own paths
  std::set<std::string> files;
};

// Sample Quest gets start.sh, its program and sixteen region packs, numbered with two digits: i =
// 5 gives region-05.pak and i = 16 gives region-16.pak. That makes eighteen files. Sample Sprint's
// five files sit at the archive's root, so its top folder is empty.
std::vector<ExpectedGame> expected_games() {
  std::set<std::string> quest = {"start.sh", "bin/sample-quest"};
  for (int i = 1; i <= 16; ++i) quest.insert("assets/region-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".pak");
  return {{"sample-sprint", "sample-sprint", "",
           {"sample-sprint", "README.txt", "levels/level-1.txt", "levels/level-2.txt", "levels/track.dat"}},
          {"sample-quest", "start.sh", "Sample Quest/", quest}};
}

class SampleGamesTest : public SampleServiceTest {
 protected:
  // The games are passed to the base constructor, which runs before SetUp. If making them failed,
  // the service gets an empty list here, and SetUp reports the error.
  SampleGamesTest() : SampleServiceTest(20, made_games() ? *made_games() : std::vector<SampleGame>{}) {}

  void SetUp() override {
    ASSERT_TRUE(made_games()) << made_games().error();
    // Each test starts with a fresh app token from the link flow, and bearer() sends it.
    token_ = signed_in()["app_token"];
  }

  const std::vector<SampleGame>& games() const { return *made_games(); }

  // By default the request asks for the list for macOS.
  Reply catalogue(std::optional<std::string> authorization, const json& body = {{"action", "list"}, {"platform", "macos"}}) {
    return service_.handle({"POST", "/api/app/games.php", {}, body.dump(), std::move(authorization)});
  }
  // The range, when given, travels as the request's Range header.
  Reply download(const SampleGame& game, std::optional<std::string> authorization,
                 std::optional<std::string> range = std::nullopt) {
    return service_.handle({"GET", game.download_path, {}, "", std::move(authorization), std::move(range)});
  }
  std::string bearer() const { return "Bearer " + token_; }

  std::string token_;
};

TEST_F(SampleGamesTest, CatalogueReadsAsTheLaunchersGamesResponse) {
  const Reply reply = catalogue(bearer());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  // The reply is read with the launcher's own GamesResponse reader, so fields it would reject fail
  // here.
  auto read = pellaro::json::read<GamesResponse>(reply.body);
  ASSERT_TRUE(read.ok()) << reply.body;
  EXPECT_TRUE(read->success);
  const auto expected = expected_games();
  ASSERT_EQ(read->games.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Game& game = read->games[i];
    EXPECT_EQ(game.slug, expected[i].slug);
    EXPECT_TRUE(is_valid_slug(game.slug)) << game.slug;
    EXPECT_FALSE(game.name.empty());
    ASSERT_TRUE(game.build) << game.slug;
    EXPECT_EQ(game.build->executable, expected[i].executable);
    EXPECT_EQ(game.build->download_url, games()[i].download_path);
    // The size and digest are those of the bytes the download answers.
    const Reply archive = download(games()[i], bearer());
    ASSERT_EQ(archive.status, 200) << game.slug;
    EXPECT_EQ(game.build->size, archive.payload().size());
    EXPECT_EQ(game.build->sha256, sha256_of(archive.payload()));
    // Pictures that the launcher's page may show: its policy lets it load data addresses, while
    // an address on this service would need a certificate the web view does not trust.
    for (const auto& art : {game.cover_url, game.hero_url}) {
      ASSERT_TRUE(art) << game.slug;
      EXPECT_TRUE(art->starts_with("data:image/svg+xml,")) << *art;
    }
  }

  // Asked for Linux, the same games are listed, but none of them carries a build.
  auto elsewhere = pellaro::json::read<GamesResponse>(catalogue(bearer(), {{"action", "list"}, {"platform", "linux"}}).body);
  ASSERT_TRUE(elsewhere.ok());
  ASSERT_EQ(elsewhere->games.size(), expected.size());
  for (const Game& game : elsewhere->games) EXPECT_FALSE(game.build) << "no build for another platform: " << game.slug;
}

TEST_F(SampleGamesTest, CatalogueAndDownloadsNeedASignedInSession) {
  // This token was valid once and is then signed out, so it must be refused just like an unknown
  // one.
  const std::string signed_out = signed_in()["app_token"];
  api({{"action", "sign_out"}}, "Bearer " + signed_out);
  // The refused cases are no header, an unknown token, a scheme other than Bearer, a Bearer header
  // with no token, and the signed-out token.
  const std::optional<std::string> refused[] = {std::nullopt, "Bearer unknown", "Basic c2FtcGxl", "Bearer ",
                                                "Bearer " + signed_out};
  for (const auto& authorization : refused) {
    const Reply listed = catalogue(authorization);
    EXPECT_EQ(listed.status, 401) << authorization.value_or("(none)");
    EXPECT_EQ(body_of(listed)["error"], "unauthorized");
    EXPECT_EQ(download(games()[0], authorization).status, 401) << authorization.value_or("(none)");
  }

  // These requests all carry a valid bearer. A missing action, a missing platform or a body that
  // is not JSON gives 400, and the wrong method on either path gives 405.
  const struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
  } misuses[] = {
      {"POST", "/api/app/games.php", R"({"platform":"macos"})", 400},
      {"POST", "/api/app/games.php", R"({"action":"list"})", 400},
      {"POST", "/api/app/games.php", "not json", 400},
      {"GET", "/api/app/games.php", "", 405},
      {"POST", games()[0].download_path, "", 405},
  };
  for (const auto& misuse : misuses)
    EXPECT_EQ(service_.handle({misuse.method, misuse.path, {}, misuse.body, bearer()}).status, misuse.status)
        << misuse.method << " " << misuse.path << " " << misuse.body;
}

TEST_F(SampleGamesTest, DownloadsAnswerHonestRanges) {
  const SampleGame& game = games()[0];
  const std::string& whole = *game.archive;
  const std::string size = std::to_string(whole.size());
  const std::uint64_t end = whole.size();
  const struct {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::uint64_t first;
    std::uint64_t length;
  } cases[] = {
      {std::nullopt, 200, std::nullopt, 0, end},
      {"bytes=0-", 206, "bytes 0-" + std::to_string(end - 1) + "/" + size, 0, end},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(end - 1) + "/" + size, 100, end - 100},
      {"bytes=10-19", 206, "bytes 10-19/" + size, 10, 10},
      {"bytes=" + std::to_string(end - 1) + "-", 206, "bytes " + std::to_string(end - 1) + "-" + std::to_string(end - 1) + "/" + size, end - 1, 1},
      {"bytes=5-99999999999", 206, "bytes 5-" + std::to_string(end - 1) + "/" + size, 5, end - 5},
      {"bytes=" + size + "-", 416, "bytes */" + size, 0, 0},
      {"bytes=" + std::to_string(end + 7) + "-", 416, "bytes */" + size, 0, 0},
      {"bytes=-100", 206, "bytes " + std::to_string(end - 100) + "-" + std::to_string(end - 1) + "/" + size, end - 100, 100},
      {"bytes=-99999999999", 206, "bytes 0-" + std::to_string(end - 1) + "/" + size, 0, end},
      // Forms this service does not cut by: the whole archive, as an honest server may answer.
      {"bytes=-0", 200, std::nullopt, 0, end},
      {"bytes=0-1,5-6", 200, std::nullopt, 0, end},
      {"bytes=20-10", 200, std::nullopt, 0, end},
      {"items=0-", 200, std::nullopt, 0, end},
  };
  for (const auto& c : cases) {
    const Reply reply = download(game, bearer(), c.range);
    const std::string label = c.range.value_or("(no range)");
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(header(reply, "Content-Range"), c.content_range) << label;
    // A 416 answer has no archive bytes to check.
    if (c.status == 416) continue;
    EXPECT_EQ(reply.content_type, "application/zip") << label;
    EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes") << label;
    // substr cuts the expected slice out of the whole archive, for comparison with the payload.
    EXPECT_TRUE(reply.payload() == std::string_view(whole).substr(c.first, c.length)) << label;
  }
}

TEST_F(SampleGamesTest, ArchivesUnpackToTheGamesWithTheirModes) {
  const std::string program = read_file(PELLARO_SAMPLE_GAME_PROGRAM);
  const auto expected = expected_games();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].slug);
    // Each game gets its own folder, so the two unpackings cannot mix.
    TemporaryFolder folder;
    const fs::path archive = folder.path() / "build.zip";
    // The archive is written to disk, because both list_archive_files and extract_archive work
    // from a path.
    std::ofstream(archive, std::ios::binary) << *games()[i].archive;

    // The launcher's own reading: the top-folder rule sees through the macOS litter.
    auto manifest = list_archive_files(archive, expected[i].executable, games()[i].version);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    // The manifest lists the game's own paths, with the top folder and the litter beside it
    // already left out.
    EXPECT_EQ(manifest_paths(*manifest), expected[i].files);

    const fs::path unpacked = folder.path() / "unpacked";
    auto written = extract_archive(archive, unpacked);  // checks every entry's CRC-32 as it goes
    ASSERT_TRUE(written.ok()) << written.error().message;
    std::uint64_t listed_bytes = 0;
    // The sum of the sizes the manifest lists, to compare with what extraction wrote.
    for (const auto& [path, size_and_crc] : manifest->files) listed_bytes += size_and_crc.first;
    const fs::path game = unpacked / expected[i].top_folder;
    EXPECT_EQ(permissions_of(game / expected[i].executable), 0755u);
    // A plain data file of each game must come out at 0644.
    EXPECT_EQ(permissions_of(game / (expected[i].top_folder.empty() ? "README.txt" : "assets/region-01.pak")), 0644u);
    // Sprint has no top folder and no litter, so the bytes written equal the listed total. Quest's
    // archive also carries __MACOSX and .DS_Store, which are unpacked but not listed.
    if (expected[i].top_folder.empty()) {
      EXPECT_EQ(*written, listed_bytes);
      // The game's program must be the built sample program, byte for byte.
      EXPECT_TRUE(read_file(game / "sample-sprint") == program);
    } else {
      EXPECT_GT(*written, listed_bytes) << "the litter beside the folder is unpacked too";
      EXPECT_TRUE(fs::exists(unpacked / "__MACOSX"));
      EXPECT_TRUE(fs::exists(unpacked / ".DS_Store"));
      EXPECT_EQ(permissions_of(game / "bin/sample-quest"), 0755u);
      EXPECT_TRUE(read_file(game / "bin/sample-quest") == program);
      // rfind from position 0 returns 0 only when the script begins with the sh line.
      EXPECT_EQ(read_file(game / "start.sh").rfind("#!/bin/sh\n", 0), 0u);
    }
  }
}

TEST_F(SampleGamesTest, ProgramInTheArchiveRunsAndEnds) {
  TemporaryFolder folder;
  const fs::path archive = folder.path() / "build.zip";
  std::ofstream(archive, std::ios::binary) << *games()[0].archive;
  ASSERT_TRUE(extract_archive(archive, folder.path() / "game").ok());
  // A path made here, without blanks or quotes, and no outside input.
  FILE* output = popen(((folder.path() / "game" / "sample-sprint").string() + " 0").c_str(), "r");
  ASSERT_NE(output, nullptr);
  std::string printed;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, output)) printed += buffer;
  // pclose gives 0 only when the program exited with status 0.
  EXPECT_EQ(pclose(output), 0);
  EXPECT_NE(printed.find("sample-sprint is running"), std::string::npos) << printed;
  EXPECT_NE(printed.find("game over"), std::string::npos) << printed;
}

TEST(SampleGameArchives, AreTheSameBytesOnEveryStart) {
  ASSERT_TRUE(made_games()) << made_games().error();
  // The games are made a second time, and every archive digest must match the first making.
  auto again = make_sample_games(PELLARO_SAMPLE_GAME_PROGRAM);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), made_games()->size());
  for (std::size_t i = 0; i < again->size(); ++i)
    EXPECT_EQ((*again)[i].sha256, (*made_games())[i].sha256) << "a kept partial download must still match";
  // Without the program file, making the games must fail.
  EXPECT_FALSE(make_sample_games("/nonexistent/pellaro-sample-game")) << "no program, no games";
}

// The launcher's commands against the sample service: list, install, uninstall.
class SampleGamesThroughTheLauncher : public testing::GameLibraryTest {
 protected:
  // Each game's download path and the catalogue path are routed to the sample service. The
  // launcher is then pointed at the test service. The token comes from the sample service's own
  // link flow; the name is qualified because the fixture's sign_in member hides it.
  void SetUp() override {
    ASSERT_TRUE(made_games()) << made_games().error();
    for (const SampleGame& game : *made_games()) route("GET", game.download_path);
    route("POST", "/api/app/games.php");
    use_service(web);
    sign_in(sample::sign_in(sample)["app_token"]);
  }

  // The test service hands the route's requests to the sample service and its answers back.
  void route(const std::string& method, const std::string& path) {
    // The recorded request becomes a Request with its Authorization and Range headers. The reply's
    // status, payload, content type and headers all go back unchanged.
    web.on(method, path, [this](const testing::Recorded& recorded) {
      Request request{recorded.method, recorded.path, {}, recorded.body, recorded.header("Authorization"),
                      recorded.header("Range")};
      const Reply reply = sample.handle(request);
      testing::Answer answer = testing::Answer::bytes(reply.status, std::string(reply.payload()));
      answer.header("Content-Type", reply.content_type);
      for (const auto& [name, value] : reply.headers) answer.header(name, value);
      return answer;
    });
  }

  // If making the games failed, the service is built with none, and SetUp reports the error.
  SampleService sample{{.required_version = "9.9.9", .games = made_games() ? *made_games() : std::vector<SampleGame>{}}};
  testing::TestService web;
};

TEST_F(SampleGamesThroughTheLauncher, InstallsEachGameAndRemovesIt) {
  const auto listed = run("games_list");
  ASSERT_TRUE(listed.ok) << listed.json;
  for (const ExpectedGame& expected : expected_games()) {
    SCOPED_TRACE(expected.slug);
    const std::string slug_args = json{{"slug", expected.slug}}.dump();
    const auto installed = run("game_install", slug_args);
    ASSERT_TRUE(installed.ok) << installed.json;
    EXPECT_EQ(json::parse(installed.json)["executable"], expected.executable);
    const fs::path folder = data / "games" / expected.slug;
    EXPECT_EQ(permissions_of(folder / expected.executable), 0755u);
    for (const std::string& file : expected.files) EXPECT_TRUE(fs::exists(folder / file)) << file;
    // The archive's top folder is stripped, so no folder with its name appears inside the game
    // folder.
    EXPECT_FALSE(fs::exists(folder / "Sample Quest")) << "the top folder is the game folder";

    const auto removed = run("game_uninstall", slug_args);
    EXPECT_TRUE(removed.ok) << removed.json;
    // Uninstalling removes the whole game folder.
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace pellaro::sample

namespace pellaro::sample {
namespace {

// Sample Quest installed from its first build, then updated to the second and verified, through
// the launcher's commands; the service restarts between the builds and keeps the session.
class SampleQuestUpdate : public testing::GameLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(made_games()) << made_games().error();
    // A further set of games is made with 2 as the second argument, and kept for offer later in
    // the test.
    auto next = make_sample_games(PELLARO_SAMPLE_GAME_PROGRAM, 2);
    ASSERT_TRUE(next) << next.error();
    second_build = std::move(next).value();
    offer(*made_games());
    // The download paths of both sets are routed up front, so a request reaches whichever service
    // is active at that moment.
    for (const std::vector<SampleGame>* games : {&*made_games(), &std::as_const(second_build)})
      for (const SampleGame& game : *games) route("GET", game.download_path);
    route("POST", "/api/app/games.php");
    use_service(web);
    sign_in(sample::sign_in(*current())["app_token"]);
  }

  // A new service is built outside the lock and swapped in under it. Every service is given the
  // same sessions file, which keeps the token from SetUp valid after the swap.
  void offer(const std::vector<SampleGame>& games) {
    auto service = std::make_shared<SampleService>(
        SampleService::Options{.required_version = "9.9.9", .sessions_file = root / "sessions.txt", .games = games});
    std::lock_guard lock(active_mutex);
    active = std::move(service);
  }

  // Unlike the plain route above, current() is read for each request, so a swap takes effect on
  // the next request.
  void route(const std::string& method, const std::string& path) {
    web.on(method, path, [this](const testing::Recorded& recorded) {
      Request request{recorded.method, recorded.path, {}, recorded.body, recorded.header("Authorization"),
                      recorded.header("Range")};
      const Reply reply = current()->handle(request);
      testing::Answer answer = testing::Answer::bytes(reply.status, std::string(reply.payload()));
      answer.header("Content-Type", reply.content_type);
      for (const auto& [name, value] : reply.headers) answer.header(name, value);
      return answer;
    });
  }

  // A copy of the pointer is taken under the lock. The service it points to stays alive while a
  // handler still uses it, even after a swap.
  std::shared_ptr<SampleService> current() {
    std::lock_guard lock(active_mutex);
    return active;
  }

  std::vector<SampleGame> second_build;
  std::mutex active_mutex;  // the web service's threads read `active` while a test swaps it
  std::shared_ptr<SampleService> active;
  testing::TestService web;
};

TEST_F(SampleQuestUpdate, FetchesOnlyTheChangedFilesThenRepairsWhatWasDamaged) {
  const std::string quest = R"({"slug":"sample-quest"})";
  ASSERT_TRUE(run("games_list").ok);
  ASSERT_TRUE(run("game_install", quest).ok);
  const fs::path folder = data / "games" / "sample-quest";
  // region-16.pak exists in the first build. Its absence after the update shows that files the new
  // build lacks are deleted.
  ASSERT_TRUE(fs::exists(folder / "assets" / "region-16.pak"));

  offer(second_build);
  ASSERT_TRUE(run("games_list").ok);
  const auto updated = run("game_install", quest);
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_EQ(json::parse(updated.json)["version"], "2.2.0");
  EXPECT_NE(read_file(folder / "start.sh").find("second build"), std::string::npos);
  EXPECT_EQ(permissions_of(folder / "start.sh"), 0755u);
  EXPECT_TRUE(fs::exists(folder / "assets" / "news.txt"));
  EXPECT_FALSE(fs::exists(folder / "assets" / "region-16.pak"));

  // The tail, then only groups around the changed files: far less than the archive.
  const SampleGame& next_quest = second_build.at(1);
  auto requests = web.requests_to(next_quest.download_path);
  ASSERT_GE(requests.size(), 2u);
  // The first request for the new archive asks for its tail only.
  EXPECT_EQ(requests[0].header("Range"), "bytes=-65557");
  std::uint64_t asked = 0;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    auto range = requests[i].header("Range").value_or("");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    auto dash = range.find('-');
    // Each later request reads "bytes=a-b" and adds b - a + 1. For example, "bytes=100-199" adds
    // 100. The substr from 6 takes the digits between "bytes=" and the dash.
    asked += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
  }
  // All the ranged requests together must come to less than a third of the archive.
  EXPECT_LT(asked, next_quest.archive->size() / 3);

  fs::remove(folder / "assets" / "region-05.pak");
  {
    // Opened for reading and writing, the stream does not truncate, so the file keeps its size
    // while the byte at offset 1000 changes.
    std::fstream damaged(folder / "assets" / "region-07.pak", std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(1000);
    damaged.put('#');
  }
  const std::string repaired_before = read_file(folder / "assets" / "region-07.pak");
  const auto verified = run("game_verify", quest);
  ASSERT_TRUE(verified.ok) << verified.json;
  // Every one of the eighteen files is read, and the deleted file and the damaged file are the two
  // put back.
  EXPECT_EQ(verified.json, R"({"checked":18,"repaired":2})");
  EXPECT_TRUE(fs::exists(folder / "assets" / "region-05.pak"));
  // After the repair, region-07.pak must differ from its damaged copy.
  EXPECT_NE(read_file(folder / "assets" / "region-07.pak"), repaired_before);
}

}  // namespace
}  // namespace pellaro::sample
