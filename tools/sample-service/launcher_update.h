#pragma once
// A launcher update the sample service can offer, so that the launcher's self-update can be
// watched end to end: an installer made at start with mksquashfs (a SquashFS image under the
// macOS installer's ".dmg" name) holding "Pellaro.app", whose program is a small stand-in that
// says which version it is.
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace pellaro::sample {

struct LauncherUpdate {
  std::string version;
  std::string download_path;                     // where the service serves the installer
  std::shared_ptr<const std::string> installer;  // the image's bytes
  std::string sha256;                            // lower-case hexadecimal
};

// True for a version that can stand in a file name and a shell script as it is: ASCII letters
// and digits, ".", "-" and "_", not empty.
bool is_offerable_version(const std::string& version);

// The stand-in program: a shell script that prints "Pellaro {version} …" and, on a display with
// xmessage, shows that text in a window.
std::string stand_in_program(const std::string& version);

// Builds the installer in `folder` (made if missing; its earlier content is replaced). Fails with
// a one-line reason.
Result<LauncherUpdate, std::string> make_launcher_update(const std::string& version,
                                                         const std::filesystem::path& folder);

}  // namespace pellaro::sample
