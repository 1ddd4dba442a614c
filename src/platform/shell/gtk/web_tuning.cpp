#include "platform/shell/gtk/web_tuning.h"

namespace pellaro::shell::gtk {

void tune_web_context(WebKitWebContext* context) {
  // The page comes from the app's own scheme and never navigates: the caches of earlier pages
  // and resources a browser keeps would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

WebKitSettings* new_web_view_settings() {
  // The acceleration policy stays WebKit's own: forcing CPU painting where no GPU is present
  // saved memory, but left the library page's snapshots stalled for minutes on a loaded machine.
  return webkit_settings_new();
}

}  // namespace pellaro::shell::gtk
