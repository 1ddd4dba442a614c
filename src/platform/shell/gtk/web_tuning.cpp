#include "platform/shell/gtk/web_tuning.h"

#include "platform/shell/rendering.h"
#include "platform/spawn_settings.h"

namespace pellaro::shell::gtk {

void tune_web_helper_processes() {
  // glibc raises its threshold for serving large blocks from mmap each time such a block is
  // freed, so the web process's drawing buffers (blurred layers of several MB) soon come from
  // the heap and stay there after use: 13 MB at rest on the sign-in page. A fixed threshold
  // hands them back when they are freed.
  platform::set_for_library_helpers("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072");
}

void tune_web_context(WebKitWebContext* context) {
  // The page comes from the app's own scheme and never navigates: the caches of earlier pages
  // and resources a browser keeps would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

WebKitSettings* new_web_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  if (rendering_for_devices() == Rendering::software) {
    // Without a GPU, accelerated compositing runs on a software OpenGL rasteriser: its library
    // and its per-layer buffers cost the page's process memory and its first paint seconds,
    // while painting on the CPU directly draws the same page.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

}  // namespace pellaro::shell::gtk
