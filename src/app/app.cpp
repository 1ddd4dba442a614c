/*
 * Builds the application from its host's platform layers. The constructor copies each layer
 * pointer into the shared context and points the context at the application's own task pool,
 * service client, library and pending update. Every command reached through handle_call or
 * call_handler therefore sees one context, and start runs the setup hook on that same context.
 */
#include "app/app.h"

#include <utility>

#include "app/startup.h"
#include "build_config.h"

namespace pellaro {

ServiceConfig build_service() {
  return ServiceConfig{std::string(build::service_origin), std::string(build::extra_roots_pem())};
}

App::App(const PlatformLayers& layers, const ServiceConfig& service, CommandTable commands)
    : http_(service), commands_(std::move(commands)) {
  context_.data_dir = layers.data_dir;
  context_.opener = layers.opener;
  context_.events = layers.events;
  context_.keychain = layers.keychain;
  context_.processes = layers.processes;
  context_.spawner = layers.spawner;
  context_.clock = layers.clock;
  context_.self = layers.self;
  context_.disk_images = layers.disk_images;
  context_.folder_moves = layers.folder_moves;
  // The context stores addresses of members, so it stays valid only while the App lives; App
  // cannot be copied, which keeps these addresses from being duplicated into a second object.
  context_.tasks = &tasks_;
  context_.http = &http_;
  context_.library = &library_;
  context_.pending_update = &pending_update_;
}

bool App::handle_call(IpcCall call) { return dispatch_command(commands_, context_, std::move(call)); }

CallHandler App::call_handler() { return command_handler(commands_, context_); }

void App::start() { setup_app(context_); }

}  // namespace pellaro
