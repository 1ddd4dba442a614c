#pragma once
// Which service a client talks to and whom it trusts there. Plain values: the context, the client
// and the tools all hold one without pulling in the client itself.
#include <string>

namespace pellaro {

struct ServiceConfig {
  std::string origin;              // scheme, host and port; no path, no trailing "/"
  std::string extra_roots_pem;     // roots trusted besides the embedded ones (tests, tools)
};

}  // namespace pellaro
