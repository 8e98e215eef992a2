#ifndef MPV_PRESENCE_ART_HTTP_CLIENT_H_
#define MPV_PRESENCE_ART_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"

// The small wrapper over libcurl that the art lookups go through: one GET
// at a time, bounded in time, size and redirects.
namespace art {

// The library loaded at the first request (the runtime package libcurl4,
// OpenSSL flavour).
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct HttpRequest {
  std::string url;
  std::string user_agent;
  // Plain http is taken for the first URL and the redirects only when set
  // (the tests' fake services); https with its certificate verified always.
  bool allow_plain_http = false;
  // Redirects followed, at most.
  long max_redirects = 5;
  std::chrono::milliseconds connect_timeout{10000};
  // The whole exchange, redirects included.
  std::chrono::milliseconds timeout{15000};
  // A body longer than this ends the request with an error.
  size_t max_body_bytes = 256 * 1024;
  // Only where the redirects end matters (an image): the body's first bytes
  // end the request, with success.
  bool headers_only = false;
  // Asked about once a second and while bytes come: true ends the request
  // at once with an error.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  // The URL the redirects ended at.
  std::string final_url;
  std::string body;
};

// Makes the request and returns the last response, whatever its status, or
// the error that prevented one ("<url>: <libcurl's reason>"; or that libcurl
// could not be loaded): no answer in
// time, a refused connection or certificate, too many redirects, a body over
// the limit, a scheme other than http(s). The proxy variables
// (https_proxy, http_proxy, no_proxy, ...) are honoured as libcurl does.
// Blocks the calling thread; may be called from several threads at once.
[[nodiscard]] common::Result<HttpResponse> HttpGet(const HttpRequest& request);

}  // namespace art

#endif  // MPV_PRESENCE_ART_HTTP_CLIENT_H_
