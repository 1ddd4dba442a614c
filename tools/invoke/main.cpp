// pellaro-invoke: runs launcher commands from the command line through the same dispatcher as
// the launcher (sync commands on this main thread, async ones as tasks) and prints the answers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/startup.h"
#include "catalogue_hint.h"
#include "options.h"
#include "platform/clock.h"
#include "platform/disk_image_commands.h"
#include "platform/folder_moves_linux.h"
#include "platform/instance_lock.h"
#include "platform/keychain_memory.h"
#include "platform/keychain_secret.h"
#include "platform/opener_linux.h"
#include "platform/paths_xdg.h"
#include "platform/processes_linux.h"
#include "platform/self_process_linux.h"
#include "platform/spawn_linux.h"
#include "platform/shell/headless.h"

namespace {

using namespace pellaro;

constexpr int usage_status = 2;

int usage_error(const std::string& complaint) {
  std::cerr << "pellaro-invoke: " << complaint << "\n" << invoke::usage_text;
  return usage_status;
}

Result<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path);
  return content.str();
}

// Prints each event as one line on stderr; events may come from several tasks at once. Nothing
// is kept, so long installs with frequent progress events cost no memory.
class StderrEventSink final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    std::cerr << "event " << event << ' ' << payload_json << std::endl;
  }

 private:
  std::mutex mutex_;
};

// The tool stands for the launcher but must not become it: the update's bundle search starts from
// --exe when given, and the restart is printed as "event restart PATH" (always, with the other
// events when they are printed) before the tool ends with status 0.
class ToolSelfProcess final : public platform::SelfProcess {
 public:
  ToolSelfProcess(std::optional<std::string> exe, StderrEventSink& printer)
      : exe_(std::move(exe)), printer_(printer) {}

  Result<std::filesystem::path, std::string> executable() const override {
    if (exe_) return std::filesystem::path(*exe_);
    return own_.executable();
  }

  Result<void, std::string> restart(const std::filesystem::path& executable) override {
    printer_.emit("restart", executable.string());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }

 private:
  std::optional<std::string> exe_;
  StderrEventSink& printer_;
  platform::ExecSelfProcess own_{{}};
};

// system: the desktop's Secret Service, as the launcher uses. memory: the token lives for the
// commands of this run only.
std::unique_ptr<platform::Keychain> make_keychain(const std::string& kind) {
  if (kind == "memory") return std::make_unique<platform::MemoryKeychain>();
  return std::make_unique<platform::SecretServiceKeychain>();
}

constexpr int failure_status = 1;

}  // namespace

int main(int argc, char** argv) {
  prepare_process();

  auto parsed = invoke::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return usage_error(parsed.error());
  const invoke::Options& options = *parsed;
  if (options.help) {
    std::cout << invoke::usage_text;
    return 0;
  }

  // The same roots as the launcher of this build: a development build trusts its sample service.
  ServiceConfig service = build_service();
  if (options.origin) service.origin = *options.origin;
  if (options.cafile) {
    auto pem = read_file(*options.cafile);
    if (!pem) return usage_error("--cafile: " + pem.error());
    if (!service.extra_roots_pem.empty() && service.extra_roots_pem.back() != '\n')
      service.extra_roots_pem += '\n';
    service.extra_roots_pem += std::move(pem).value();
  }

  std::unique_ptr<platform::DataDirResolver> data_dir;
  if (options.data_dir)
    data_dir = std::make_unique<platform::FixedDataDir>(*options.data_dir);
  else
    data_dir = std::make_unique<platform::XdgDataDir>();
  // A running launcher owns its data folder: commands from here would race its own (a cancel
  // removing its download, a session check clearing its profile).
  std::optional<platform::InstanceLock> folder_lock;
  if (auto folder = data_dir->app_data_dir()) {
    auto lock = platform::InstanceLock::try_take(*folder);
    if (!lock) {
      // Nothing can hold a folder that cannot be locked; the commands report what fails in it.
      std::cerr << "pellaro-invoke: " << lock.error() << "\n";
    } else if (!*lock) {
      std::cerr << "pellaro-invoke: the data folder " << folder->native()
                << " is in use by a running Pellaro launcher (or another pellaro-invoke); close it first,"
                   " or choose another folder with --data-dir\n";
      return failure_status;
    } else {
      folder_lock = std::move(*lock);
    }
  }

  platform::SystemOpener opener(options.opener);
  StderrEventSink printed_events;
  platform::NullEventSink no_events;
  platform::EventSink* events = options.events ? static_cast<platform::EventSink*>(&printed_events) : &no_events;
  ToolSelfProcess self(options.exe, printed_events);
  platform::SystemClock clock;
  platform::ToolDiskImages disk_images(platform::linux_disk_image_commands(platform::find_fusermount()));
  platform::LinuxFolderMoves folder_moves;
  auto keychain = make_keychain(options.keychain);
  platform::ProcFsProcessList processes;
  platform::SystemSpawner spawner;

  // Declared after every layer, so that its destructor (which lets running tasks finish) runs
  // while they still exist.
  App app(PlatformLayers{.data_dir = data_dir.get(),
                         .opener = &opener,
                         .events = events,
                         .keychain = keychain.get(),
                         .processes = &processes,
                         .spawner = &spawner,
                         .clock = &clock,
                         .self = &self,
                         .disk_images = &disk_images,
                         .folder_moves = &folder_moves},
          service);
  app.start();

  platform::HeadlessShell shell(app.call_handler());
  std::vector<std::string> run_as{argc > 0 ? invoke::program_from_any_folder(argv[0]) : "pellaro-invoke"};
  run_as.insert(run_as.end(), options.option_words.begin(), options.option_words.end());
  invoke::CatalogueHint catalogue_hint(std::move(run_as));
  bool all_ok = true;
  for (const invoke::CommandLineCall& call : options.calls) {
    const Answer answer = shell.wait_answer(shell.invoke(call.name, call.args_json));
    std::cout << (answer.ok ? "ok " : "error ") << answer.json << std::endl;
    if (auto hint = catalogue_hint.after(call, answer)) std::cerr << *hint << std::endl;
    all_ok = all_ok && answer.ok;
  }
  return all_ok ? 0 : failure_status;
}
