// "serve": the loopback HTTP API. Writes the ready line once the socket accepts connections.
#pragma once

#include <string>

namespace zrd {

// True when a Host header names this server (loopback address or localhost, and our port).
bool host_allowed(const std::string& host, int port);
// True for an absent Origin and for loopback web origins (127.0.0.1, localhost, [::1], any scheme).
bool origin_allowed(const std::string& origin);

int run_serve(int port);

}  // namespace zrd
