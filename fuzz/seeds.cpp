// Writes the starting corpus of every fuzz target into a folder, one subfolder per target,
// from the same builders and sample records the tests use.
// Usage: pellaro-fuzz-seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth/profile.h"
#include "core/json.h"
#include "games/installed.h"
#include "games/partial.h"
#include "settings/settings.h"
#include "support/test_bytes.h"
#include "zip/zip_writer.h"

namespace {

namespace stdfs = std::filesystem;
using namespace pellaro;
using namespace pellaro::zip_writer;

// Makes the folder and any missing parents, then writes each input to its own file named seed-0,
// seed-1 and so on in list order; the ofstream default mode truncates any file of the same name
// left from an earlier run.
void write_corpus(const stdfs::path& folder, const std::vector<std::string>& inputs) {
  stdfs::create_directories(folder);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::ofstream out(folder / ("seed-" + std::to_string(i)), std::ios::binary);
    out << inputs[i];
  }
}

std::vector<std::string> json_seeds() {
  // Two installed games keyed by slug, one with a nested app path and one with a bare script and a
  // zero last field, so both shapes are written and read back.
  InstalledGames installed{{"star-pilot", {"1.2.0", "StarPilot.app/Contents/MacOS/StarPilot", 1234}},
                           {"moon", {"0.9", "moon.sh", 0}}};
  // The manifest also lists a link whose target climbs out with "../../x", so the record reader
  // starts from a link record and not only from files.
  Manifest manifest{"1.2.0", {{"a/b.txt", {5, 0x12345678}}, {"c", {0, 0}}, {"out", {7, 0x9abcdef0}}},
                    {{"out", "../../x"}}};
  return {
      json::write_pretty(Settings{25}),
      json::write_pretty(Profile{-5, "ada", "ada@example.com", std::nullopt, "en"}),
      json::write_pretty(installed),
      json::write_compact(manifest),
      json::write_compact(PartialDownload{"1.2.0", "ab" + std::string(62, '0'), 1000, true}),
      R"({"success":true,"user_code":"AB12cd","device_token":"dev-1","expires_at":"2026-12-15T07:41:37Z"})",
      R"({"success":true,"status":"approved","app_token":"t","account_id":7,"username":"ada","email":null})",
      R"([true,"",null,null,"AB12cd","dev-1","2026-12-15T07:41:37Z",null,null,null,null,null,null])",
      R"({"success":true,"games":[{"slug":"star-pilot","name":"Star Pilot","tagline":null,"platforms":["macos"],)"
      R"("build":{"version":"1.2.0","download_url":"/d/star.zip","size":1000,"sha256":null,"executable":"Star"}}]})",
      R"({"latest_version":"1.1.0","downloads":{"macos":{"url":"/d/p.dmg","size":18446744073709551615,"sha256":"AB"}}})",
      R"({"latest_version":["1.0.9",{"a":true}],"other":{"x":[1,2.5e3]}})",
  };
}

std::vector<std::string> date_seeds() {
  // Each seed is a Date header, a line feed, then an expiry, the order two_texts splits. They
  // range from a plain pair through a named zone, a fraction with an offset and loose lowercase
  // forms, to extremes: year 9999 against year 0000 with second 60.
  return {"Tue, 15 Dec 2026 07:31:37 GMT\n2026-12-15T07:41:37Z",
          "15 Dec 2026 02:31:37 EST\n2026-12-15T08:31:37.900+01:00",
          "tue,15 dec 26 07:31 z\n2026-12-15t07:56:37z",
          "31 Dec 9999 23:59:59 +2359\n0000-01-01 00:00:60-23:59"};
}

std::vector<std::string> url_seeds() {
  // Spans case changes, a port, user info, an IPv6 host, dot segments, relative and
  // scheme-relative forms, other schemes and escaped dots. Two seeds carry a line feed, giving a
  // second text.
  return {"https://pellaro.com/api/link.php",
          "HTTPS://Pellaro.COM:443/a/../b?q=1#f",
          "http://user:pass@[::1]:8080/x",
          "/terms?x\nhttps://pellaro.com/games/",
          "//cdn.example:8443/d/star.zip\nhttps://pellaro.com",
          "file:///C:/a\\b",
          "blob:https://pellaro.com/uuid",
          "mailto:ada@example.com",
          "http://0x7f.1/%2e%2E/a"};
}

std::vector<std::string> archives() {
  // 3000 repeated bytes make a body that deflates well.
  const std::string text(3000, 'x');
  return {
      make_zip({unix_file("a.txt", "alpha"), unix_file("b/c.txt", "gamma", 0755, 0)}),
      make_zip({unix_folder("Game/"), unix_file("Game/run.sh", text), unix_link("Game/link", "run.sh")}),
      make_zip({unix_file("a", "alpha")}, {.zip64_end = true, .comment = "note"}),
      make_zip({Entry{"big", text, 8, 3, 0100644u << 16, 0, std::nullopt, true}}, {.zip64_end = true}),
      make_zip({Entry{"DOS.TXT", "dos", 0, 0, 0x01}, unix_link("up", "../../etc")}, {.prefix = "stub"}),
      make_zip({Entry{"enc", "x", 0, 3, 0100644u << 16, 1}, Entry{"bz", "x", 12}}),
  };
}

// The central directory of an archive as the central_directory target takes it: its archive
// offset in 8 bytes, then its bytes.
std::string directory_of(const std::string& archive) {
  // The size and offset are read at bytes 12 and 16 after the last match, the classic end record's
  // 32-bit fields in the ZIP format.
  const std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
  // Joins four bytes low first: bytes 10 00 00 00 give 16.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at + 3])) << 24;
  };
  const std::uint32_t size = u32(end + 12), offset = u32(end + 16);
  std::string out;
  put64(out, offset);
  return out + archive.substr(offset, size);
}

// From the ZIP64 end record to the end: what the zip64_records target takes.
std::string zip64_tail(const std::string& archive) {
  const std::size_t at = archive.rfind(std::string("PK\x06\x06", 4));
  return at == std::string::npos ? std::string() : archive.substr(at);
}

std::vector<std::string> content_range_seeds() {
  // Covers the unknown total "*", a leading "+", a bare number, 2^64 − 1 which fits and 2^64 which
  // overflows, a second slash, "+-" and a space after the slash.
  return {"bytes 0-99/100", "bytes 0-99/*", "bytes 0-99/+100", "bytes */65557", "1234",
          "bytes 1-2/18446744073709551615", "bytes 1-2/18446744073709551616", "bytes 0-0/1/2",
          "\tbytes 0-9/+-10", "bytes 0-9/ 10"};
}

// Builds of a game as the file-by-file tests make them: a start script, stored and deflated
// files, a deflated link, a file under a new folder, a ZIP64 end record, bytes after the end.
std::vector<std::string> game_builds() {
  // Setting method 8 makes the link's target itself deflated, a case the group parser must inflate
  // before it can stage the link.
  Entry deflated_link = unix_link("Moon/latest", "levels/1.txt");
  deflated_link.method = 8;
  return {
      make_zip({unix_file("Moon/run.sh", "#!/bin/sh\n", 0755), unix_file("Moon/levels/1.txt", "level one", 0600),
                unix_file("Moon/big.bin", testing::noise(20000), 0644, 0), deflated_link}),
      make_zip({unix_file("run.sh", "#!/bin/sh\n"), unix_file("a", "a two"), unix_file("b", testing::noise(5000), 0644, 0),
                unix_file("c", testing::noise(3000, 7), 0644, 0)}),
      make_zip({unix_file("run.sh", "#!/bin/sh\n"), unix_file("new/a", "moved"), unix_link("lib", "new")},
               {.zip64_end = true}) + std::string(30, 'j'),
  };
}

// Four bytes that choose the blocks, then the archive: what the group_stream target takes.
std::vector<std::string> group_stream_seeds() {
  std::vector<std::string> seeds;
  std::uint32_t seed = 1;
  for (const auto& build : game_builds()) {
    std::string input;
    // Bytes go out low first, the order group_stream rebuilds its seed from data[0] to data[3]:
    // seed 1 gives 01 00 00 00.
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>(seed >> (8 * i)));
    seeds.push_back(input + build);
    // Each build gets a different block split: after 1 comes 2654435778, which still fits in 32
    // bits; later values wrap modulo 2^32.
    seed = seed * 2654435761u + 17;
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    // Exit status 2 marks a wrong argument count; no seeds are written.
    return 2;
  }
  const stdfs::path root = argv[1];
  const auto zips = archives();
  std::vector<std::string> directories, zip64_tails;
  for (const auto& archive : zips) {
    // directory_of reads only the classic end record's 32-bit size and offset, so archives holding
    // a ZIP64 end record give no central_directory seed.
    if (archive.find(std::string("PK\x06\x06", 4)) == std::string::npos) directories.push_back(directory_of(archive));
    if (auto tail = zip64_tail(archive); !tail.empty()) zip64_tails.push_back(tail);
  }
  // Each subfolder is named after the target that reads it. The same whole archives start
  // zip_end_record, zip_directory, zip_entries and archive_extract.
  write_corpus(root / "json_records", json_seeds());
  write_corpus(root / "dates", date_seeds());
  write_corpus(root / "url", url_seeds());
  write_corpus(root / "zip_end_record", zips);
  write_corpus(root / "zip64_records", zip64_tails);
  write_corpus(root / "central_directory", directories);
  write_corpus(root / "zip_directory", zips);
  write_corpus(root / "zip_entries", zips);
  write_corpus(root / "archive_extract", zips);
  write_corpus(root / "content_range", content_range_seeds());
  write_corpus(root / "group_stream", group_stream_seeds());
  return 0;
}
