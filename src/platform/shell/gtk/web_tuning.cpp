#include "platform/shell/gtk/web_tuning.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/shell/rendering.h"
#include "platform/spawn_settings.h"

namespace pellaro::shell::gtk {

namespace {

// Sets an environment variable until the end of the scope, then puts back what was there.
class TemporaryVariable {
 public:
  TemporaryVariable(const char* name, const char* value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    ::setenv(name, value, 1);
  }
  ~TemporaryVariable() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  TemporaryVariable(const TemporaryVariable&) = delete;
  TemporaryVariable& operator=(const TemporaryVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// The machine's devices do not change while the launcher runs: looked at once.
Rendering machine_rendering() {
  static const Rendering rendering = rendering_for_devices();
  return rendering;
}

}  // namespace

void tune_web_helper_processes() {
  // glibc raises its threshold for serving large blocks from mmap each time such a block is
  // freed, so the web process's drawing buffers (blurred layers of several MB) soon come from
  // the heap and stay there after use: 13 MB at rest on the sign-in page. A fixed threshold
  // hands them back when they are freed.
  platform::set_for_library_helpers("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072");
}

WebKitWebContext* new_tuned_web_context() {
  std::optional<TemporaryVariable> no_gl_vendors;
  if (machine_rendering() == Rendering::software) {
    // Without a GPU, OpenGL is a software rasteriser. WebKit's side in this process sets it up
    // while making the context only to learn whether it could composite: 26 MB (its compiler
    // library, eight rasteriser threads) and 0.3 s before the first paint, for a page drawn on
    // the CPU anyway. An empty vendor list (libglvnd's variable) makes that EGL set-up fail at
    // once; the web process, which needs EGL, starts later with the environment restored.
    no_gl_vendors.emplace("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent");
  }
  WebKitWebContext* context = webkit_web_context_new();
  no_gl_vendors.reset();
  // The page comes from the app's own scheme and never navigates: the caches of earlier pages
  // and resources a browser keeps would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitSettings* new_web_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  if (machine_rendering() == Rendering::software) {
    // Without a GPU, accelerated compositing runs on a software OpenGL rasteriser: its library
    // and its per-layer buffers cost the page's process memory and its first paint time,
    // while painting on the CPU directly draws the same page.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

}  // namespace pellaro::shell::gtk
