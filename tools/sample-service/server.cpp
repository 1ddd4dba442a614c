#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace pellaro::sample {

namespace {

// Request bodies are small JSON objects and form posts; anything larger is refused unread.
constexpr std::size_t max_body_bytes = 64 * 1024;

Request translate(const httplib::Request& incoming) {
  Request request{incoming.method, incoming.path, {}, incoming.body, std::nullopt};
  for (const auto& [name, value] : incoming.params) request.params.emplace(name, value);
  if (incoming.method == "POST" &&
      incoming.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    httplib::Params form;
    httplib::detail::parse_query_text(incoming.body, form);
    for (const auto& [name, value] : form) request.params.emplace(name, value);
  }
  if (incoming.has_header("Authorization")) request.authorization = incoming.get_header_value("Authorization");
  if (incoming.has_header("Range")) request.range = incoming.get_header_value("Range");
  return request;
}

// A shared slice goes out in pieces of this size straight from the shared content, never
// copied whole.
constexpr std::size_t slice_piece_bytes = 64 * 1024;

// How often a held slice looks whether it may go on. The server calls the provider again
// after an answer that wrote nothing, until the slice is sent or the server stops.
constexpr auto hold_poll_interval = std::chrono::milliseconds(50);

void send_slice(const Reply::Slice& slice, const std::string& content_type, httplib::Response& outgoing) {
  outgoing.set_content_provider(
      slice.length, content_type,
      [slice](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::size_t piece = std::min(length, slice_piece_bytes);
        if (slice.released) {
          if (offset >= slice.held_from && !slice.released()) {
            std::this_thread::sleep_for(hold_poll_interval);
            return true;
          }
          if (offset < slice.held_from) piece = std::min(piece, slice.held_from - offset);
        }
        return sink.write(slice.content->data() + slice.offset + offset, piece);
      });
}

void answer(const Reply& reply, httplib::Response& outgoing) {
  outgoing.status = reply.status;
  for (const auto& [name, value] : reply.headers) outgoing.set_header(name, value);
  if (reply.slice) send_slice(*reply.slice, reply.content_type, outgoing);
  else outgoing.set_content(reply.body, reply.content_type);
}

}  // namespace

Result<std::unique_ptr<Server>, std::string> Server::bind(SampleService& service, const Identity& identity, int port,
                                                          Observer observer) {
  std::unique_ptr<Server> made(new Server());
  // The server takes its own references to the certificate and the key.
  made->server_ = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
  httplib::SSLServer& server = *made->server_;
  if (!server.is_valid()) return fail(std::string("TLS set-up failed"));
  server.set_payload_max_length(max_body_bytes);
  // Without the server library's SO_REUSEPORT, so that a second service on the same port fails
  // to start instead of silently sharing the port (with another authority).
  server.set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A connection a client keeps open holds the server's shutdown for up to this long.
  server.set_keep_alive_timeout(1);
  // The service answers ranges itself (SampleService::handle): the server must not cut an
  // answer a second time.
  server.set_pre_routing_handler([](const httplib::Request& incoming, httplib::Response&) {
    const_cast<httplib::Request&>(incoming).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [&service, observer](const httplib::Request& incoming, httplib::Response& outgoing) {
    const Request request = translate(incoming);
    Reply reply;
    try {
      reply = service.handle(request);
    } catch (const std::exception& error) {
      reply = Reply{500, "text/plain; charset=utf-8", std::string("Internal error: ") + error.what() + "\n", {}};
    }
    answer(reply, outgoing);
    if (observer) observer(request, reply);
  };
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Delete(".*", dispatch);
  server.Patch(".*", dispatch);
  if (port == 0) {
    made->port_ = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    made->port_ = port;
  }
  if (made->port_ <= 0)
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + " (is another service using it?)");
  return made;
}

Server::~Server() { stop(); }

std::string Server::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void Server::run() { server_->listen_after_bind(); }

bool Server::running() const { return server_->is_running(); }

void Server::stop() {
  if (server_) server_->stop();
}

}  // namespace pellaro::sample
