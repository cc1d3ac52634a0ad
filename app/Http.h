#pragma once
// The program's one HTTP(S) client. Connections are kept open between requests, a few per
// endpoint (scheme, host, port and trust store), each carrying one request at a time; one that
// failed, or whose reply ended it ("Connection: close"), is closed. A new HTTPS connection is
// TLS 1.2 or newer with the peer's certificate chain and host name always verified (against the
// system's trust store, or the endpoint's CA file) and the server name sent (SNI); it offers the
// endpoint's last TLS session, so reconnecting costs an abbreviated handshake. Plain HTTP is for
// the IP lookup only.
//
// A GET (or HEAD) that finds its kept connection closed by the peer before any reply is sent
// once more on a new connection; no other request is ever sent twice.
//
// Safe to call from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Status.h"

struct ssl_st;

namespace zentrova {

struct HttpEndpoint {
  std::string scheme;   // "https" or "http"
  std::string host;     // a DNS name or an IP literal
  uint16_t port = 0;
  std::string ca_file;  // PEM file of trusted roots; empty = the system's trust store
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string target;  // path and query, e.g. "/api/v3/ping"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set by a failed call whose reply's status line and headers had arrived: the failure was in
  // reading its body. status and headers are then the reply's, body as far as it came.
  bool body_failed = false;
};

// Both limits run from the start of the call; connect covers name lookup, TCP connect
// and (for HTTPS) the TLS handshake of every connection the call opens.
struct HttpTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{60000};
};

// Whether the request can be sent to endpoint at all: a known scheme, a host and a port, a
// method that is a token, a target and header fields that cannot end the request line or a
// header early (no blank, line break or other control byte; a tab only inside a value).
// kInvalidArgument naming the first fault; nothing is sent.
Status HttpCheckRequest(const HttpEndpoint& endpoint, const HttpRequest& request);

// Sends one request and reads the whole reply. A reply of any HTTP status is a success:
// callers judge the reply themselves. Fails with kInvalidArgument for a request that
// HttpCheckRequest refuses, with kTimeout when a limit ran out, otherwise with kIOError naming
// what failed (lookup, connect, handshake, verification, write, read); for a request other
// than GET that may have reached the server, the message says so. A failure while reading
// the body of a reply whose head had arrived sets out->body_failed.
Status HttpDo(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out);
Status HttpDo(const HttpEndpoint& endpoint, const HttpRequest& request, HttpResponse* out,
              const HttpTimeouts& timeouts);

// "https://host:port" + target, as log lines show a request.
std::string HttpUrl(const HttpEndpoint& endpoint, std::string_view target);

// Readies a TLS client connection to endpoint before its handshake: the endpoint's trust store
// (loaded into the connection's context), TLS 1.2 or newer, the peer's certificate required and
// verified, and checked for the endpoint's host name, which is also sent as the server name;
// for an IP literal the certificate must name that address and no server name is sent. The
// settings go on the connection's own SSL object: it copied its context's when it was made.
// HttpDo and the stream link use it, so both verify the same way.
Status TlsClientSetup(ssl_st* ssl, const HttpEndpoint& endpoint);

}  // namespace zentrova
