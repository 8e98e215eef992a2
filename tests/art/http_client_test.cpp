#include "art/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/fake_http.h"

namespace art {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::FakeHttp;

// /hop/N redirects to /hop/N-1; /hop/0 answers; /big answers 2000 bytes;
// /slow answers after 10 s.
FakeHttp::Response Serve(const FakeHttp& http, const FakeHttp::Request& r) {
  if (r.target.starts_with("/hop/")) {
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) return {200, {}, "end"};
    return {302, {{"Location", http.base() + "/hop/" + std::to_string(n - 1)}}, ""};
  }
  if (r.target == "/big") return {200, {}, std::string(2000, 'b')};
  if (r.target == "/slow") return {200, {}, "late", milliseconds(10000)};
  if (r.target == "/to-file") return {302, {{"Location", "file:///etc/passwd"}}, ""};
  return {404, {}, "no"};
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpRequest Request(const std::string& path) {
    HttpRequest r;
    r.url = http_.base() + path;
    r.user_agent = "tester/1";
    r.allow_plain_http = true;
    return r;
  }
  FakeHttp http_{[this](const FakeHttp::Request& r) { return Serve(http_, r); }};
};

TEST_F(HttpClientTest, FollowsRedirectsWithinTheLimitAndTellsWhereTheyEnded) {
  common::Result<HttpResponse> r = HttpGet(Request("/hop/3"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "end");
  EXPECT_EQ(r->final_url, http_.base() + "/hop/0");
  EXPECT_EQ(http_.requests().at(0).headers.at("user-agent"), "tester/1");
  EXPECT_FALSE(HttpGet(Request("/hop/6")).ok());
  EXPECT_FALSE(HttpGet(Request("/to-file")).ok());
  common::Result<HttpResponse> missing = HttpGet(Request("/nothing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, RefusesWhatItMustNotTake) {
  HttpRequest small = Request("/big");
  small.max_body_bytes = 1000;
  common::Result<HttpResponse> big = HttpGet(small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), small.url + ": the answer is longer than 1000 bytes");
  small.max_body_bytes = 2000;
  EXPECT_TRUE(HttpGet(small).ok());
  // Plain http only when allowed.
  HttpRequest plain = Request("/hop/0");
  plain.allow_plain_http = false;
  EXPECT_FALSE(HttpGet(plain).ok());
  EXPECT_TRUE(http_.requests().size() == 2u) << "the refused one made no request";
}

TEST_F(HttpClientTest, HeadersOnlyStopsAtTheBody) {
  HttpRequest r = Request("/big");
  r.headers_only = true;
  r.max_body_bytes = 10;
  common::Result<HttpResponse> got = HttpGet(r);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
}

TEST_F(HttpClientTest, ASlowServiceEndsInTheTimeOutOrWhenCancelled) {
  HttpRequest r = Request("/slow");
  r.timeout = milliseconds(300);
  auto start = steady_clock::now();
  EXPECT_FALSE(HttpGet(r).ok());
  EXPECT_LT(steady_clock::now() - start, milliseconds(8000));

  std::atomic<bool> cancel{false};
  r.timeout = milliseconds(60000);
  r.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel = true;
  });
  start = steady_clock::now();
  EXPECT_FALSE(HttpGet(r).ok());
  EXPECT_LT(steady_clock::now() - start, milliseconds(8000));
  canceller.join();
}

}  // namespace
}  // namespace art
