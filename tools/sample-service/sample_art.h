#pragma once
// Pictures of the sample games for the launcher's library and game pages: a sky, a sun and two
// rows of hills in a game's own colours, drawn as SVG. They travel inside the catalogue as data
// addresses, which the launcher's page may show; an address on this service would need the web
// view to trust the service's own certificate authority, which only the launcher's HTTP client
// does.
#include <string>

namespace pellaro::sample {

struct ArtColours {
  std::string sky_top;
  std::string sky_bottom;
  std::string sun;
  std::string far_hills;
  std::string near_hills;
};

// A tall cover (3:4) for the library's cards.
std::string cover_art(const ArtColours& colours);
// A wide picture for the top of the library and of the game's page.
std::string hero_art(const ArtColours& colours);

}  // namespace pellaro::sample
