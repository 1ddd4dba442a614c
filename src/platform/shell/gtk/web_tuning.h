#pragma once
// WebKit's settings for a launcher that shows one page of its own: nothing to cache for later
// pages, drawing buffers handed back after use, and on a machine without a GPU, drawing that
// suits the CPU with no OpenGL set up in the launcher's own process.
#include <webkit2/webkit2.h>

namespace pellaro::shell::gtk {

// Settings that the web view's helper processes take from the launcher's environment: called
// first thing, before the launcher starts threads of its own.
void tune_web_helper_processes();

// The web context for the app's page (the caller owns the reference). Where there is no GPU it is
// set up without OpenGL in this process, which changes the process environment while it runs:
// call it before the launcher starts threads of its own.
WebKitWebContext* new_tuned_web_context();

// New settings for a view of the app's page (the caller owns the reference).
WebKitSettings* new_web_view_settings();

}  // namespace pellaro::shell::gtk
