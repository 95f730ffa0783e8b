#pragma once
// The web server as the program runs it: its environment comes from the
// application object.

#include "remote/WebServer.h"

class CZorvKelmApp;

namespace zk::web {

// The registry root, run mode, running flag and port of `app`. Each
// successful login stores the user name under the peer's IPv4 address (the
// four bytes in network order, as the connection records keep it) in the
// application's keyed text table, where the connection list finds it.
WebServerEnvironment AppWebServerEnvironment(CZorvKelmApp& app);

} // namespace zk::web
