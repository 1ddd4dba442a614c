#pragma once
// Fixtures of the launcher's own update, made for real: folders laid out as application bundles,
// SquashFS installer images made with mksquashfs, the mount table, a clock the test steps, and a
// stand-in for the running launcher that records its restart.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/self_process.h"

namespace pellaro::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end,
// after detaching any image still attached inside.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "pellaro-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file with `content` and `mode`, making its folders.
void write_file(const std::filesystem::path& path, std::string_view content,
                std::filesystem::perms mode = std::filesystem::perms(0644));
std::string read_file(const std::filesystem::path& path);

// "{folder}/{name}/Contents/MacOS/pellaro" (mode 0755) printing `version`, plus
// "Contents/Resources/version.txt" and a relative symbolic link "Contents/Resources/current"
// to it. Answers the bundle's path.
std::filesystem::path make_bundle(const std::filesystem::path& folder, std::string_view version,
                                  std::string_view name = "Pellaro.app");
// The program's path inside a bundle made by make_bundle.
std::filesystem::path bundle_program(const std::filesystem::path& bundle);

// Packs the folder's content into a SquashFS image with mksquashfs; false when it fails.
bool make_squashfs(const std::filesystem::path& content, const std::filesystem::path& image);

// Why images cannot be attached here (no FUSE device, no squashfuse, no mksquashfs), or nothing.
std::optional<std::string> missing_image_tools();

// Every mount point of this process's mount table at or below `folder`.
std::vector<std::filesystem::path> mounts_under(const std::filesystem::path& folder);

// Takes away write access to a folder: its immutable attribute when running as root (root
// ignores modes), else mode 0555. Restored when the guard ends. `ok()` is false where neither
// works (a file system without the attribute).
class Unwritable {
 public:
  explicit Unwritable(std::filesystem::path folder);
  ~Unwritable();
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  bool immutable_ = false;
  bool ok_ = false;
};

// Time that moves only when told: by `advance`, by every sleep_for, and by `step` on every
// now() read (0 unless set), so that each received chunk can take a known time.
class ManualClock final : public platform::Clock {
 public:
  Instant now() const override;
  void sleep_for(std::chrono::milliseconds duration) const override;

  void advance(std::chrono::milliseconds duration) const;
  void set_step(std::chrono::milliseconds step);
  // The time without advancing it.
  Instant current() const;
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Instant now_{std::chrono::hours(1)};
  std::chrono::milliseconds step_{0};
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// Events with the clock's time when they were sent.
class TimedEventRecorder final : public platform::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    platform::Clock::Instant at;
  };
  explicit TimedEventRecorder(const ManualClock& clock) : clock_(clock) {}
  void emit(std::string_view event, std::string payload_json) override;
  std::vector<Event> events() const;

 private:
  const ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The running launcher as a test sees it: its executable is whatever the test says, and the
// restart is recorded (with the clock's time) and returns.
class RecordingSelfProcess final : public platform::SelfProcess {
 public:
  explicit RecordingSelfProcess(const ManualClock& clock) : clock_(clock) {}
  Result<std::filesystem::path, std::string> executable() const override;
  Result<void, std::string> restart(const std::filesystem::path& executable) override;

  std::filesystem::path executable_path;
  std::vector<std::pair<std::filesystem::path, platform::Clock::Instant>> restarts;

 private:
  const ManualClock& clock_;
};

}  // namespace pellaro::testing
