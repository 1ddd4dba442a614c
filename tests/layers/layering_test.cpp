// The layers of src/ in their order: a file may include from its own layer and the layers below
// it, never from above. The build's layer checks catch an upward call at link time; this test
// catches an upward include even when it only uses declarations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

enum class Layer { base, platform, client, runtime, subsystems, app, platform_backend, shell, window };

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

// The layer of a path under src/ ("games/download.cpp"), or nothing for files outside the
// layers (generated configuration, system headers).
std::optional<Layer> layer_of(const std::string& path) {
  using enum Layer;
  const auto folder = path.substr(0, path.find('/'));
  if (folder == path) return std::nullopt;
  if (folder == "core" || folder == "zip" || folder == "throttle") return base;
  if (folder == "api") return client;
  if (folder == "lib") return runtime;
  if (folder == "app") return app;
  for (const char* subsystem : {"settings", "auth", "games", "version", "delta", "updater"})
    if (folder == subsystem) return subsystems;
  if (folder == "platform") {
    if (path.starts_with("platform/shell/gtk/launcher.") || path == "platform/shell/gtk/main.cpp") return window;
    if (path.starts_with("platform/shell/")) return shell;
    static const std::regex backend(R"(platform/[^/]*(_linux|keychain_secret|keychain_memory|paths_xdg)\.(h|cpp)$)");
    return std::regex_match(path, backend) ? platform_backend : platform;
  }
  return std::nullopt;
}

// "from includes to" breaks the layering.
bool breaks_layers(const std::string& from, const std::string& to) {
  auto from_layer = layer_of(from);
  auto to_layer = layer_of(to);
  // Of the runtime, a shell sees the calls alone: never the commands or the context.
  if (from_layer == Layer::shell && to == "lib/ipc_call.h") return false;
  return from_layer && to_layer && !may_include(*from_layer, *to_layer);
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
  };
  for (const Case& c : cases) EXPECT_EQ(breaks_layers(c.from, c.to), c.breaks) << c.from << " -> " << c.to;
}

TEST(LayeringTest, NoFileIncludesFromALayerAboveItsOwn) {
  const stdfs::path root = source_root();
  ASSERT_TRUE(stdfs::is_directory(root)) << "PELLARO_SOURCE_DIR is not set to the project";
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> broken;
  std::size_t files = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    ++files;
    const std::string from = entry.path().lexically_relative(root).generic_string();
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
}

}  // namespace
