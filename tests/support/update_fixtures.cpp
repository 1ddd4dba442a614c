/*
 * Filesystem and timing helpers for tests of updates: temporary folders that are removed with any
 * disk images still attached inside, small fake program bundles, squashfs images built with
 * mksquashfs, folders made unwritable for a while, and a manual clock. ManualClock is the shared
 * time source: TimedEventRecorder and RecordingSelfProcess stamp what they record with
 * clock_.current(), which never advances it, while now() adds the step on every call. Each clock
 * method locks the same mutex, so the clock can be used from several threads.
 */
#include "support/update_fixtures.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/disk_image_commands.h"

namespace pellaro::testing {

namespace stdfs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
  std::string pattern = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself and creates the folder, so the
  // filled-in pattern is the path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // A test that failed may have left an image attached inside.
  platform::ToolDiskImages(platform::linux_disk_image_commands(platform::find_fusermount())).detach_all_under(path_);
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  stdfs::remove_all(path_, ignored);
}

void write_file(const stdfs::path& path, std::string_view content, stdfs::perms mode) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The mode is set after writing, so a read-only mode such as 0444 does not block the write
  // itself.
  stdfs::permissions(path, mode);
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

stdfs::path make_bundle(const stdfs::path& folder, std::string_view version, std::string_view name) {
  const stdfs::path bundle = folder / name;
  // The program is a shell script that prints the version it was made with.
  write_file(bundle_program(bundle), "#!/bin/sh\necho " + std::string(version) + "\n", stdfs::perms(0755));
  write_file(bundle / "Contents/Resources/version.txt", version);
  // A relative link resolving within Resources; std::filesystem::create_symlink throws if the link
  // exists, so a bundle is made once per folder and name.
  stdfs::create_symlink("version.txt", bundle / "Contents/Resources/current");
  return bundle;
}

stdfs::path bundle_program(const stdfs::path& bundle) { return bundle / "Contents/MacOS/pellaro"; }

bool make_squashfs(const stdfs::path& content, const stdfs::path& image) {
  // -noappend makes mksquashfs overwrite an existing image instead of adding to it.
  return platform::run_tool({"/usr/bin/mksquashfs", content.string(), image.string(), "-noappend",
                             "-no-progress", "-quiet"})
      .ok();
}

// Returns the first reason found, or nullopt when the tools and FUSE are usable.
std::optional<std::string> missing_image_tools() {
  for (const char* tool : {"/usr/bin/mksquashfs", "/usr/bin/squashfuse"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  // Opening /dev/fuse read-write checks that this process may use FUSE, not just that the device
  // exists.
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("/dev/fuse cannot be opened");
  ::close(fuse);
  return std::nullopt;
}

std::vector<stdfs::path> mounts_under(const stdfs::path& folder) { return platform::linux_mounts_under(folder); }

Unwritable::Unwritable(stdfs::path folder) : folder_(std::move(folder)) {
  // As root the permission bits are ignored, so the folder is made immutable with chattr instead;
  // ok_ is true only if that succeeded.
  if (::geteuid() == 0) {
    immutable_ = platform::run_tool({"/usr/bin/chattr", "+i", folder_.string()}).ok();
    ok_ = immutable_;
  } else {
    std::error_code error;
    stdfs::permissions(folder_, stdfs::perms(0555), error);
    ok_ = !error;
  }
}

Unwritable::~Unwritable() {
  if (immutable_) {
    (void)platform::run_tool({"/usr/bin/chattr", "-i", folder_.string()});
  } else {
    std::error_code ignored;
    stdfs::permissions(folder_, stdfs::perms(0755), ignored);
  }
}

ManualClock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  // Each call advances by the step before returning, so two calls differ by one step; with a zero
  // step the time stands still.
  now_ += step_;
  return now_;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) const {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  // Nothing sleeps: the duration is logged and added to the time at once.
  now_ += duration;
}

void ManualClock::advance(std::chrono::milliseconds duration) const {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

void ManualClock::set_step(std::chrono::milliseconds step) {
  std::lock_guard lock(mutex_);
  step_ = step;
}

ManualClock::Instant ManualClock::current() const {
  std::lock_guard lock(mutex_);
  // Reads the time without adding the step.
  return now_;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void TimedEventRecorder::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload_json), clock_.current()});
}

std::vector<TimedEventRecorder::Event> TimedEventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Result<stdfs::path, std::string> RecordingSelfProcess::executable() const { return executable_path; }

Result<void, std::string> RecordingSelfProcess::restart(const stdfs::path& executable) {
  // Records the executable and the clock time, and reports success without restarting anything.
  restarts.emplace_back(executable, clock_.current());
  return {};
}

}  // namespace pellaro::testing
