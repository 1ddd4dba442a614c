#pragma once
// URL parsing, joining and serialising by the WHATWG URL Standard (the rules browsers follow),
// and the same-origin rule that decides whether a URL belongs to the service.
//
// Hosts that need international-name processing (non-ASCII text, or labels already in the
// "xn--" form) are refused: the launcher only ever has to recognise its own ASCII origin, so a
// refusal never changes an origin answer, and refusing is safer than guessing at the mapping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellaro::url {

struct Url {
  std::string scheme;                  // lower case, without ":"
  std::string username, password;      // percent-encoded
  std::optional<std::string> host;     // serialised: domain, dotted IPv4, "[v6]", opaque, or ""
  std::optional<std::uint16_t> port;   // none when absent or equal to the scheme's default
  // Serialised path: "/"-separated segments each preceded by "/" (or empty), or the opaque
  // text of a URL such as "mailto:x@y" when `opaque_path` is set.
  std::string path;
  std::string query, fragment;         // percent-encoded, without "?" and "#"
  bool has_query = false;              // "?" present (the query may still be empty)
  bool has_fragment = false;           // "#" present (the fragment may still be empty)
  bool opaque_path = false;

  bool is_special() const;
  // The URL's serialisation ("href").
  std::string href() const;
  // The serialised origin: "scheme://host[:port]" for http, https, ws, wss and ftp (and blob URLs
  // wrapping an http or https URL), otherwise "null".
  std::string origin() const;
};

// Parses `input`, resolved against `base` when given (a reference such as "/terms", "?q" or
// "//host/x"). Refused: no scheme and no usable base, invalid hosts and ports.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Equal schemes, equal hosts (or both without one) and equal ports, taking the scheme's default
// where none is written. User name, password, path, query and fragment are not compared.
bool same_origin(const Url& url, const Url& origin);

// `url` lies on the origin given as text; the origin is parsed on every call and an unparsable
// origin or URL answers false.
bool is_service_origin(const Url& url, std::string_view origin_text);
bool is_service_origin(std::string_view url_text, std::string_view origin_text);

}  // namespace pellaro::url
