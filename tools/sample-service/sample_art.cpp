#include "sample_art.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace pellaro::sample {

namespace {

// A polygon's corner list for an SVG path: "M0 68L25 52…".
struct PathText {
  std::string text;
  PathText& to(int x, int y) {
    text += (text.empty() ? "M" : "L") + std::to_string(x) + " " + std::to_string(y);
    return *this;
  }
};

// The picture at `width` × `height` units; the sun sits right of centre, clear of the text that
// the launcher lays over the left of its wide pictures.
std::string landscape(const ArtColours& c, int width, int height) {
  const auto x = [&](double share) { return static_cast<int>(share * width); };
  const auto y = [&](double share) { return static_cast<int>(share * height); };
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  const std::string ground = "V" + h + "H0Z";
  PathText far;
  far.to(0, y(0.68)).to(x(0.25), y(0.52)).to(x(0.52), y(0.66)).to(x(0.8), y(0.47)).to(width, y(0.6));
  PathText near;
  near.to(0, y(0.82)).to(x(0.35), y(0.7)).to(x(0.7), y(0.84)).to(width, y(0.74));
  return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 " + w + " " + h + "'>" +
         "<defs><linearGradient id='sky' x2='0' y2='1'><stop offset='0' stop-color='" + c.sky_top +
         "'/><stop offset='1' stop-color='" + c.sky_bottom + "'/></linearGradient></defs>" +
         "<rect width='" + w + "' height='" + h + "' fill='url(#sky)'/>" +
         "<circle cx='" + std::to_string(x(0.7)) + "' cy='" + std::to_string(y(0.36)) + "' r='" +
         std::to_string(std::min(width, height) / 6) + "' fill='" + c.sun + "'/>" +
         "<path d='" + far.text + ground + "' fill='" + c.far_hills + "'/>" +
         "<path d='" + near.text + ground + "' fill='" + c.near_hills + "'/></svg>";
}

// "data:image/svg+xml," and the picture with every byte outside a small safe set escaped.
std::string svg_address(const std::string& svg) {
  constexpr std::string_view safe = "-._~/:=,";
  std::string address = "data:image/svg+xml,";
  for (unsigned char c : svg) {
    if (std::isalnum(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      address += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      address += escaped;
    }
  }
  return address;
}

}  // namespace

std::string cover_art(const ArtColours& colours) { return svg_address(landscape(colours, 300, 400)); }

std::string hero_art(const ArtColours& colours) { return svg_address(landscape(colours, 1600, 900)); }

}  // namespace pellaro::sample
