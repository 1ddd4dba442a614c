#pragma once
// How the web view should draw on this machine. A machine without a GPU still offers OpenGL,
// through a software rasteriser, and the web view's accelerated paths then cost memory and
// start-up time for nothing: there it draws on the CPU from the start.
#include <filesystem>

namespace pellaro::shell {

enum class Rendering {
  gpu,       // a GPU the web view may accelerate with
  software,  // no GPU: draw with the CPU only
};

// Linux offers a GPU to programs through a DRM render node ("renderD<N>" in /dev/dri). Display-
// only devices ("card<N>" without a render node) and a missing folder mean software rendering.
Rendering rendering_for_devices(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace pellaro::shell
