/*
 * Answers IP lookups with a fixed JSON object whose "query" is whatever address the test set last.
 */
#include "tests/support/FakeIP.h"

#include <nlohmann/json.hpp>

namespace zentrova {

FakeIP::FakeIP(uint16_t port) : server_(FakeHttpServer::Options{false, "", "", port}) {
  server_.Route("GET", "/json/", [this](const FakeRequest&) {
    std::string ip;
    {
      // The lock covers just the copy, so SetIP never waits while the JSON is built.
      std::lock_guard<std::mutex> lock(mu_);
      ip = ip_;
    }
    FakeResponse r;
    r.body = nlohmann::ordered_json{{"status", "success"},      {"country", "Nowhere"}, {"countryCode", "ZZ"},
                                    {"timezone", "Etc/UTC"},    {"isp", "Loopback"},   {"query", ip}}
                 .dump();
    return r;
  });
}

void FakeIP::SetIP(std::string ip) {
  std::lock_guard<std::mutex> lock(mu_);
  ip_ = std::move(ip);
}

}  // namespace zentrova
