// Archives whose entries meet at one path (a name given twice, a file under a link of the same
// archive, a file where the installed build had a folder or the reverse) and names that only one
// reading of the rules would keep. Each goes through every way a game reaches the disk: a full
// install, an update from a plain first build and two verifications; each time the folder must
// be what unpacking the archive gives, and agree with the manifest.
#include <gtest/gtest.h>

#include <set>

#include "core/path_rules.h"
#include "delta_fixture.h"
#include "support/update_fixtures.h"

namespace pellaro::testing {
namespace {

using zip_writer::Entry;
using zip_writer::unix_file;
using zip_writer::unix_folder;
using zip_writer::unix_link;

// The first build: one entry per name, where later builds put other kinds of things.
std::string plain_first_build() {
  return zip_writer::make_zip({
      unix_file("run.sh", script, 0755), unix_file("x", "x was a file"), unix_file("y/inner.txt", "y held a file"),
      unix_file("sub/keep.txt", "kept"), unix_link("l", "sub"), unix_file("escape", "an old file"),
      unix_file("data//a.txt", "a"), unix_file("x.txt", "x, plainly"), unix_file("y.txt", "y, plainly"),
  });
}

// What every later build holds, under `top` ("" or "Moon/"), before its own entries.
std::vector<Entry> base_entries(const std::string& top = "") {
  return {unix_file(top + "run.sh", script, 0755), unix_file(top + "sub/keep.txt", "kept")};
}

std::string build_with(std::vector<Entry> extra, const std::string& top = "") {
  auto entries = base_entries(top);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return zip_writer::make_zip(entries);
}

// l00 → l01 → … → end.txt: each link is made, though the system would not follow the chain.
std::vector<Entry> link_chain(int links) {
  auto name = [](int i) { return std::string("l") + (i < 10 ? "0" : "") + std::to_string(i); };
  std::vector<Entry> chain;
  for (int i = 0; i < links; ++i) chain.push_back(unix_link(name(i), i + 1 < links ? name(i + 1) : "end.txt"));
  chain.push_back(unix_file("end.txt", "the end"));
  return chain;
}

// The same kind of archive written by Python's zipfile, which writes a repeated name again.
std::string python_archive(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  const std::string program =
      "import sys,zipfile,warnings\n"
      "warnings.simplefilter('ignore')\n"
      "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
      "def put(name,data,mode):\n"
      " i=zipfile.ZipInfo(name); i.create_system=3; i.external_attr=mode<<16; z.writestr(i,data)\n"
      "put('run.sh','#!/bin/sh\\necho moon\\n',0o100755)\n"
      "put('sub/keep.txt','kept',0o100644)\n"
      "put('dup','sub',0o120777)\n"
      "put('dup','a file now',0o100644)\n"
      "put('twice','first',0o100644)\n"
      "put('twice','second',0o100644)\n"
      "z.close()\n";
  const auto archive = folder / "build.zip";
  EXPECT_EQ(std::system(("python3 -c \"" + program + "\" '" + archive.string() + "'").c_str()), 0);
  return read_file(archive);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : "/") + name;
  return text;
}

// Where the folder and the manifest disagree: a file or link on disk that the manifest does not
// list with its size and CRC-32 (of the link's text), or a listed path with nothing there.
// Links that lead outside the game are never made, so their keys may lack a file.
std::vector<std::string> disagreements(const stdfs::path& folder, const Manifest& manifest,
                                       const std::set<std::string>& refused_links) {
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> listed;
  for (const auto& [key, pair] : manifest.files) {
    auto names = path_rules::split_relative(key);
    listed[names ? joined(*names) : "<unsafe key " + key + ">"] = pair;
  }
  std::vector<std::string> found;
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string content;
    if (it->is_symlink()) {
      content = stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      content = read_file(it->path());
    } else {
      continue;
    }
    const auto rel = it->path().lexically_relative(folder).string();
    auto pair = listed.find(rel);
    if (pair == listed.end()) {
      found.push_back("unlisted " + rel);
      continue;
    }
    if (pair->second != std::pair{std::uint64_t{content.size()}, zip_writer::crc_of(content)})
      found.push_back("other content " + rel);
    listed.erase(pair);
  }
  for (const auto& [rel, pair] : listed)
    if (!refused_links.contains(rel)) found.push_back("missing " + rel);
  return found;
}

struct Shape {
  const char* name;
  std::string archive;
  std::string top;                     // the folder of the archive that holds the game
  std::size_t links = 0;               // links among the game's files: a verification fetches each
  std::set<std::string> refused_links = {};
  std::string executable = "run.sh";
};

class EntryShapesTest : public DeltaTest {
 protected:
  void expect_as_unpacked(const Shape& shape, const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(snapshot(game_folder()), fresh(shape.archive, shape.top, shape.executable));
    auto manifest = read_manifest(context, "moon");
    ASSERT_TRUE(manifest);
    write(root / "listed.zip", shape.archive);
    auto listed = list_archive_files(root / "listed.zip", shape.executable, manifest->version);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(manifest->files, listed->files);
    EXPECT_EQ(disagreements(game_folder(), *manifest, shape.refused_links), std::vector<std::string>{});
  }

  void uninstall() { ASSERT_TRUE(run("game_uninstall", R"({"slug":"moon"})").ok); }

  void run_through_every_way(const Shape& shape) {
    offer(shape.archive, "2.0", true, shape.executable);
    auto fresh_install = install();
    ASSERT_TRUE(fresh_install.ok) << fresh_install.json;
    expect_as_unpacked(shape, "full install");
    uninstall();

    install_first(plain_first_build());
    offer(shape.archive, "2.0", true, shape.executable);
    auto updated = install();
    ASSERT_TRUE(updated.ok) << updated.json;
    expect_as_unpacked(shape, "update");
    for (const auto& range : ranges_since_first()) EXPECT_NE(range, "<none>");  // never the whole archive

    // Up to date: only the directory is read, nothing is fetched and nothing waits.
    first_requests = service.requests_to(archive_path).size();
    first_events = events.events().size();
    ASSERT_TRUE(install().ok);
    EXPECT_EQ(ranges_since_first(), std::vector<std::string>{tail_range});
    for (const auto& event : progress()) EXPECT_EQ(event["phase"], "checking");

    const std::string verified = R"({"checked":)" + std::to_string(read_manifest(context, "moon")->files.size()) +
                                 R"(,"repaired":)" + std::to_string(shape.links) + "}";
    for (const char* step : {"first verification", "second verification"}) {
      auto answer = verify();
      EXPECT_EQ(answer.json, verified) << step;
      expect_as_unpacked(shape, step);
    }
  }
};

TEST_F(EntryShapesTest, EveryWayToTheDiskPlacesWhatUnpackingPlaces) {
  const std::string nul_name("X\0y", 3);
  const std::vector<Shape> shapes = {
      {"a file becomes a folder", build_with({unix_file("x/inner.txt", "x is a folder now")}), ""},
      {"a folder becomes a file", build_with({unix_file("y", "y is a file now")}), ""},
      {"a link becomes a folder", build_with({unix_file("l/inner.txt", "l is a folder now")}), ""},
      {"a link, then a file of the same name", build_with({unix_link("dup", "sub"), unix_file("dup", "a file now")}), ""},
      {"a file, then a link of the same name", build_with({unix_file("dup", "a file first"), unix_link("dup", "sub")}), "", 1},
      {"one link twice", build_with({unix_link("dup", "sub"), unix_link("dup", "data")}), "", 1},
      {"one file twice", build_with({unix_file("twice", "first"), unix_file("twice", "second")}), ""},
      {"a path spelled otherwise than in the installed build", build_with({unix_file("data/a.txt", "a")}), ""},
      {"one file under two spellings", build_with({unix_file("data/b.txt", "first"), unix_file("data//b.txt", "second")}), ""},
      {"a file under a link of the archive", build_with({unix_link("d", "sub"), unix_file("d/f", "through")}), "", 1},
      {"a link that leads outside, over an old file", build_with({unix_link("escape", "../../outside")}), "", 1, {"escape"}},
      {"a name with a NUL byte beside the top folder", build_with({unix_file(nul_name, "nul")}, "Moon/"), "Moon"},
      {"a folder named with a trailing backslash", build_with({unix_folder("dir\\")}), ""},
      {"duplicates written by Python's zipfile", python_archive(root / "python"), ""},
      {"names that reach a place in another spelling",
       build_with({unix_file("./x.txt", "x"), unix_file("sub/../y.txt", "y"), unix_file("sub/./z.txt", "z"),
                   unix_file("data//w.txt", "w")}),
       ""},
      {"a plain name, then another spelling of it", build_with({unix_file("b", "first"), unix_file("x/../b", "second")}), ""},
      {"the program only in another spelling",
       zip_writer::make_zip({unix_file("./run.sh", script, 0755), unix_file("sub/keep.txt", "kept")}), ""},
      {"names of the top folder in other spellings",
       zip_writer::make_zip({unix_file("Moon//run.sh", script, 0755), unix_file("Moon/./sub/keep.txt", "kept"),
                             unix_file("Moon/x/../y.txt", "y")}),
       "Moon"},
      {"a refused link beside the top folder", build_with({unix_link("Applications", "/Applications")}, "Moon/"), "Moon"},
      {"a chain of links longer than the system follows", build_with(link_chain(45)), "", 45},
      {"a link that climbs out of the top folder and back in",
       build_with({unix_link("Moon/back", "../Moon/run.sh"), unix_link("Moon/near", "sub/../run.sh")}, "Moon/"), "Moon", 2,
       {"back"}},
      {"a program given with a doubled slash", build_with({unix_file("bin/run", script, 0755)}), "", 0, {}, "bin//run"},
      {"a program folder given with a trailing slash and no folder records",
       build_with({unix_file("Moon/Game.app/run.sh", script, 0755)}, "Moon/"), "Moon", 0, {}, "Game.app/"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    run_through_every_way(shape);
    // A clean start for the next shape, whatever this one left.
    (void)run("game_uninstall", R"({"slug":"moon"})");
    stdfs::remove_all(patch_folder());
  }
}

}  // namespace
}  // namespace pellaro::testing
