// The layers of src/ in their order: a file may include from its own layer and the layers below
// it, never from above. Subsystems are layers in their own order, which the build hands over
// (pellaro_subsystems in src/CMakeLists.txt). The build's layer checks catch an upward call at link time; this test
// catches an upward include even when it only uses declarations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

enum class Layer { base, platform, client, runtime, subsystems, app, platform_backend, shell, window };

// The subsystems, lowest first, as the build links them: each may include from those before it,
// never from those after.
constexpr std::string_view subsystem_order[] = {PELLARO_SUBSYSTEM_ORDER};

// Where a file lies: its layer and, in the subsystems' layer, its subsystem's rank.
struct Place {
  Layer layer;
  std::size_t subsystem = 0;
};

// Which layers each layer may include from (its own included).
bool may_include(Layer from, Layer to) {
  using enum Layer;
  switch (from) {
    case base: return to == base;
    case platform: return to == base || to == platform;
    case client: return to == base || to == client;
    case runtime: return to == base || to == platform || to == client || to == runtime;
    case subsystems: return may_include(runtime, to) || to == subsystems;
    case app: return may_include(subsystems, to) || to == app;
    case platform_backend: return to == base || to == platform || to == platform_backend;
    // A shell knows the application only through its call handler (see breaks_layers).
    case shell: return to == base || to == platform || to == shell;
    case window: return true;  // the window's start-up builds the whole application
  }
  return false;
}

bool may_include(const Place& from, const Place& to) {
  if (from.layer == Layer::subsystems && to.layer == Layer::subsystems) return to.subsystem <= from.subsystem;
  return may_include(from.layer, to.layer);
}

// The place of a path under src/ ("games/download.cpp"), or nothing for files outside the layers
// (generated configuration, system headers, files of a folder that has no layer yet).
std::optional<Place> place_of(const std::string& path) {
  using enum Layer;
  const auto folder = path.substr(0, path.find('/'));
  if (folder == path) return std::nullopt;
  if (folder == "core" || folder == "zip" || folder == "throttle") return Place{base};
  if (folder == "api") return Place{client};
  if (folder == "lib") return Place{runtime};
  if (folder == "app") return Place{app};
  for (std::size_t rank = 0; rank < std::size(subsystem_order); ++rank)
    if (folder == subsystem_order[rank]) return Place{subsystems, rank};
  if (folder == "platform") {
    if (path.starts_with("platform/shell/gtk/launcher.") || path == "platform/shell/gtk/main.cpp") return Place{window};
    if (path.starts_with("platform/shell/")) return Place{shell};
    static const std::regex backend(R"(platform/[^/]*(_linux|keychain_secret|keychain_memory|paths_xdg)\.(h|cpp)$)");
    return Place{std::regex_match(path, backend) ? platform_backend : platform};
  }
  return std::nullopt;
}

// "from includes to" breaks the layering.
bool breaks_layers(const std::string& from, const std::string& to) {
  auto from_place = place_of(from);
  auto to_place = place_of(to);
  // Of the runtime, a shell sees the calls alone: never the commands or the context.
  if (from_place && from_place->layer == Layer::shell && to == "lib/ipc_call.h") return false;
  return from_place && to_place && !may_include(*from_place, *to_place);
}

stdfs::path source_root() {
  const char* root = std::getenv("PELLARO_SOURCE_DIR");
  return root ? stdfs::path(root) / "src" : stdfs::path();
}

TEST(LayeringTest, TheRulesCatchUpwardIncludes) {
  struct Case {
    const char* from;
    const char* to;
    bool breaks;
  };
  const Case cases[] = {
      {"api/service_client.h", "lib/context.h", true},
      {"lib/context.h", "games/library.h", true},
      {"core/fs.cpp", "api/request.h", true},
      {"games/download.cpp", "platform/processes_linux.h", true},
      {"games/launch.cpp", "app/commands.h", true},
      {"platform/keychain.h", "platform/keychain_secret.h", true},
      {"platform/shell/headless.h", "app/commands.h", true},
      {"platform/shell/headless.h", "lib/dispatcher.h", true},
      {"platform/shell/gtk/app_window.cpp", "lib/context.h", true},
      {"platform/shell/gtk/gtk_shell.h", "lib/ipc_call.h", false},
      {"platform/shell/gtk/launcher.cpp", "app/app.h", false},
      {"games/download.cpp", "auth/session.h", false},
      {"games/download.cpp", "lib/job.h", false},
      {"lib/dispatcher.h", "api/service_config.h", false},
      {"app/commands.cpp", "games/commands.h", false},
      {"platform/shell/gtk/launcher.cpp", "app/build.h", false},
      {"api/transfer.cpp", "build_config.h", false},
      // between subsystems
      {"games/install.cpp", "delta/engine.h", true},
      {"games/commands.cpp", "install/commands.h", true},
      {"delta/engine.cpp", "install/verify.h", true},
      {"auth/session.cpp", "games/library.h", true},
      {"version/version_check.cpp", "updater/download.h", true},
      {"delta/engine.cpp", "games/installed.h", false},
      {"install/install.cpp", "delta/engine.h", false},
      {"install/install.cpp", "games/download.h", false},
      {"updater/update_install.cpp", "version/pending_update.h", false},
      {"app/commands.cpp", "install/commands.h", false},
  };
  for (const Case& c : cases) EXPECT_EQ(breaks_layers(c.from, c.to), c.breaks) << c.from << " -> " << c.to;
}

TEST(LayeringTest, NoFileIncludesFromALayerAboveItsOwn) {
  const stdfs::path root = source_root();
  ASSERT_TRUE(stdfs::is_directory(root)) << "PELLARO_SOURCE_DIR is not set to the project";
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> broken;
  std::vector<std::string> unplaced;  // files of a folder that the rules above do not place
  std::size_t files = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    ++files;
    const std::string from = entry.path().lexically_relative(root).generic_string();
    if (from.find('/') != std::string::npos && !place_of(from)) unplaced.push_back(from);
    std::ifstream file(entry.path());
    std::string line;
    std::smatch match;
    while (std::getline(file, line)) {
      if (std::regex_search(line, match, include) && breaks_layers(from, match[1]))
        broken.push_back(from + " includes " + match[1].str());
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
  EXPECT_TRUE(unplaced.empty()) << "folders without a layer here: " << ::testing::PrintToString(unplaced);
}

}  // namespace
