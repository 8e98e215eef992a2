/*
 * Makes one blocking GET with a libcurl that is opened at run time. HttpGet takes the function
 * table from Library, sets up a fresh handle for each call and gives the callbacks a Transfer on
 * its own stack. OnBody and OnProgress end a transfer through their return values, and the flags
 * OnBody leaves in the Transfer let HttpGet tell a deliberate stop from an error.
 */
#include "art/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <string>
#include <type_traits>

namespace art {
namespace {

// libcurl, loaded when the first request is made. A bridge without
// cover_art never loads it: linked, its 30-odd libraries would triple the
// memory of every bridge.
struct Curl {
  // These types must match libcurl's own declarations: the symbols are cast to them with nothing
  // to check the match.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

// The library, or why it could not be loaded. Loaded, and
// curl_global_init called (which must not race other curl calls), once.
const common::Result<Curl>& Library() {
  // A local static is initialised once even when several threads arrive together. A failed load is
  // kept as well, so later requests return the same error without trying again.
  static const common::Result<Curl> library = []() -> common::Result<Curl> {
    // Never unloaded: its handles may live as long as the process.
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return common::Error::Message(std::string("cannot load ") + kCurlLibrary + " (libcurl4): " +
                                    (why != nullptr ? why : "unknown reason"));
    }
    Curl c{};
    bool all = true;
    auto take = [&](auto& fn, const char* name) {
      void* sym = ::dlsym(lib, name);
      // One missing symbol keeps this false for good, so a single check after the last take is
      // enough.
      all = all && sym != nullptr;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    take(c.global_init, "curl_global_init");
    take(c.easy_init, "curl_easy_init");
    take(c.easy_setopt, "curl_easy_setopt");
    take(c.easy_perform, "curl_easy_perform");
    take(c.easy_getinfo, "curl_easy_getinfo");
    take(c.easy_cleanup, "curl_easy_cleanup");
    take(c.easy_strerror, "curl_easy_strerror");
    if (!all) return common::Error::Message(std::string(kCurlLibrary) + " lacks a function it should have");
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return common::Error::Message(std::string(kCurlLibrary) + " could not start");
    }
    return c;
  }();
  return library;
}

// Shared by HttpGet and the callbacks during one request; it must stay alive until easy_perform
// returns.
struct Transfer {
  const HttpRequest* request;
  std::string body;
  bool too_long = false;
  bool stopped_at_body = false;
};

// Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->headers_only) {
    t->stopped_at_body = true;
    return 0;  // Ends the transfer: the URL is all we came for.
  }
  // Counts the bytes as they arrive, after any decompression, which also covers a body whose
  // length was not announced. A body of exactly max_body_bytes passes.
  if (t->body.size() + n > t->request->max_body_bytes) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result aborts the transfer. An empty cancelled is tested first, since calling an
  // empty std::function throws.
  return t->request->cancelled && t->request->cancelled() ? 1 : 0;
}

}  // namespace

common::Result<HttpResponse> HttpGet(const HttpRequest& request) {
  const common::Result<Curl>& lib = Library();
  if (!lib) return lib.error();
  const Curl& curl_lib = *lib;
  // The handle is released on every return path below.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_lib.easy_init(), curl_lib.easy_cleanup);
  if (!curl) return common::Error::Message(request.url + ": the HTTP library could not start");
  Transfer t{&request, {}, false, false};
  const char* protocols = request.allow_plain_http ? "http,https" : "https";
  CURL* c = curl.get();
  curl_lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects have a setting of their own, so an https request cannot be led to plain http unless
  // that is allowed.
  curl_lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_lib.easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Time-outs by the clock, not by signals, which a threaded program
  // cannot take.
  curl_lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // With headers_only the limit would turn a large image into an error before OnBody could stop
  // the transfer.
  if (!request.headers_only) {
    // A body announced as longer ends the request before it comes.
    curl_lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  }
  curl_lib.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl leaves progress reports off by default; without this OnProgress, and so cancelled,
  // would not be called.
  curl_lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = curl_lib.easy_perform(c);
  HttpResponse response;
  curl_lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  // The text belongs to the handle, so it is copied before the handle is cleaned up.
  if (curl_lib.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
    response.final_url = final_url;
  }
  // A write error is a success only when OnBody stopped on purpose. The status and final URL are
  // already known by then.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_at_body)) {
    // A body cut off by OnBody arrives as a plain write error, so the flag is needed to name the
    // real reason.
    if (t.too_long || code == CURLE_FILESIZE_EXCEEDED) {
      return common::Error::Message(request.url + ": the answer is longer than " +
                                    std::to_string(request.max_body_bytes) + " bytes");
    }
    return common::Error::Message(request.url + ": " + curl_lib.easy_strerror(code));
  }
  response.body = std::move(t.body);
  return response;
}

}  // namespace art
