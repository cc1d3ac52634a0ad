/*
 * Keeps one process-wide set of endpoints, built from the defaults on first use and copied in and
 * out under one mutex.
 */
#include "app/Endpoints.h"

#include <mutex>

namespace zentrova {

namespace {

std::mutex& EndpointsMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Endpoints& Current() {
  // Never destroyed: requests may still run while the process ends.
  static Endpoints* e = new Endpoints(DefaultEndpoints());
  return *e;
}

}  // namespace

Endpoints DefaultEndpoints() {
  Endpoints e;
  e.rest = HttpEndpoint{"https", "api.binance.com", 443, ""};
  e.stream = HttpEndpoint{"https", "stream.binance.com", 9443, ""};
  e.ip_lookup = HttpEndpoint{"http", "ip-api.com", 80, ""};
  e.stream_path = "/ws";
  return e;
}

Endpoints GetEndpoints() {
  std::lock_guard<std::mutex> lock(EndpointsMutex());
  // The returned copy is complete before the lock is released, so a concurrent SetEndpoints cannot
  // change its strings midway.
  return Current();
}

void SetEndpoints(const Endpoints& endpoints) {
  std::lock_guard<std::mutex> lock(EndpointsMutex());
  // Copies handed out earlier keep their old values.
  Current() = endpoints;
}

}  // namespace zentrova
