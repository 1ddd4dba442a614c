#pragma once
// WebKit's settings for a launcher that shows one page of its own: nothing to cache for later
// pages, drawing buffers handed back after use, and on a machine without a GPU, drawing that
// suits the CPU.
#include <webkit2/webkit2.h>

namespace pellaro::shell::gtk {

// Settings that the web view's helper processes take from the launcher's environment: called
// first thing, before any thread runs.
void tune_web_helper_processes();

// Applied once to the web context, before its first view.
void tune_web_context(WebKitWebContext* context);

// New settings for a view of the app's page (the caller owns the reference).
WebKitSettings* new_web_view_settings();

}  // namespace pellaro::shell::gtk
