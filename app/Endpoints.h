#pragma once
// Where the program reaches the outside world: the exchange's REST and stream hosts and the
// public IP-lookup service. Production values are built in; only code (tests) can change them,
// there is no command line or environment setting. Safe to use from any thread.

#include <string>

#include "app/Http.h"

namespace zentrova {

struct Endpoints {
  HttpEndpoint rest;       // https api.binance.com:443
  HttpEndpoint stream;     // https (WebSocket over TLS) stream.binance.com:9443
  HttpEndpoint ip_lookup;  // http ip-api.com:80
  std::string stream_path = "/ws";
};

// The production endpoints.
Endpoints DefaultEndpoints();
// A copy of the endpoints in use.
Endpoints GetEndpoints();
void SetEndpoints(const Endpoints& endpoints);

}  // namespace zentrova
