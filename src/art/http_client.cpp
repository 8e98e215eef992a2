#include "art/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace art {
namespace {

// curl_global_init is not safe to race with other threads' curl calls on
// every build of libcurl; done once, before the first handle.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request;
  std::string body;
  bool too_long = false;
  bool stopped_at_body = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->headers_only) {
    t->stopped_at_body = true;
    return 0;  // Ends the transfer: the URL is all we came for.
  }
  if (t->body.size() + n > t->request->max_body_bytes) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->cancelled && t->request->cancelled() ? 1 : 0;
}

}  // namespace

common::Result<HttpResponse> HttpGet(const HttpRequest& request) {
  InitOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return common::Error::Message(request.url + ": the HTTP library could not start");
  Transfer t{&request, {}, false, false};
  const char* protocols = request.allow_plain_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Time-outs by the clock, not by signals, which a threaded program
  // cannot take.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.headers_only) {
    // A body announced as longer ends the request before it comes.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = curl_easy_perform(c);
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
    response.final_url = final_url;
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_at_body)) {
    if (t.too_long || code == CURLE_FILESIZE_EXCEEDED) {
      return common::Error::Message(request.url + ": the answer is longer than " +
                                    std::to_string(request.max_body_bytes) + " bytes");
    }
    return common::Error::Message(request.url + ": " + curl_easy_strerror(code));
  }
  response.body = std::move(t.body);
  return response;
}

}  // namespace art
