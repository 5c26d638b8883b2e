// HttpsGet against a real HTTPS server on loopback.
#include "main/https_client.hpp"

#include <gtest/gtest.h>

#include "update/local_https_server.hpp"

namespace {

using namespace std::chrono_literals;
using updatetest::LocalHttpsServer;
using updatetest::Reply;

const std::string kPath = "/api/check_version/touchportal/streamerbot/latest";

app::HttpsOptions trustingTestCa(std::chrono::milliseconds timeout = app::kHttpsTimeout) {
  return app::HttpsOptions{updatetest::CaFile(), timeout};
}

TEST(HttpsClientTest, ReturnsStatusAndBodyAndSendsNoHeadersOfItsOwn) {
  const std::string body("{\"version\":\"4.1.0\"}\0tail", 24);
  LocalHttpsServer server([&](const std::string&) { return Reply::Status(404, body); });

  const app::HttpsResult result = app::HttpsGet(server.Url(kPath), trustingTestCa());

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().Status, 404);
  EXPECT_EQ(result.value().Body, body);
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET " + kPath + " HTTP/1.1\r\nHost: localhost:" +
                                                        std::to_string(server.Port()) + "\r\nAccept: */*\r\n\r\n"});
}

TEST(HttpsClientTest, TakesBodiesOfAtMostSixteenKibibytes) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{16 * 1024, true}, {16 * 1024 + 1, false}, {8 * 1024 * 1024, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body(c.size, 'b');
    body.front() = '{';
    body.back() = '}';
    LocalHttpsServer server([&](const std::string&) { return Reply::Json(body); });
    const app::HttpsResult result = app::HttpsGet(server.Url(kPath), trustingTestCa());
    if (c.ok) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value().Body, body);
    } else {
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Get \"" + server.Url(kPath) + "\": reply body longer than 16384 bytes");
    }
  }
}

TEST(HttpsClientTest, FollowsAtMostSixteenRedirectsOverHttpsOnly) {
  // "/redirect/<n>" redirects to "/redirect/<n-1>"; "/redirect/0" answers.
  std::string httpTarget;
  LocalHttpsServer server([&](const std::string& target) {
    if (target == "/to-http") return Reply::Redirect(httpTarget);
    const int n = std::stoi(target.substr(target.rfind('/') + 1));
    if (n == 0) return Reply::Json(R"({"version_tp":5})");
    return Reply::Redirect("/redirect/" + std::to_string(n - 1));
  });
  httpTarget = "http://localhost:" + std::to_string(server.Port()) + "/redirect/0";

  struct Case {
    std::string path;
    std::size_t requests;  // how many the server sees
    std::string error;     // empty: a 200 with the final body
  } cases[] = {
      {"/redirect/16", 17, ""},
      {"/redirect/17", 17, "stopped after 16 redirects"},
      {"/to-http", 1, "Protocol \"http\" not supported or disabled in libcurl"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const app::HttpsResult result = app::HttpsGet(server.Url(c.path), trustingTestCa());
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value().Status, 200);
      EXPECT_EQ(result.value().Body, R"({"version_tp":5})");
    } else {
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Get \"" + server.Url(c.path) + "\": " + c.error);
    }
    EXPECT_EQ(server.Requests().size() - seen, c.requests);
    seen = server.Requests().size();
  }
}

TEST(HttpsClientTest, RefusesServersItCannotVerify) {
  LocalHttpsServer server([](const std::string&) { return Reply::Json(R"({"version_tp":5})"); });
  const std::string byAddress = "https://127.0.0.1:" + std::to_string(server.Port()) + kPath;
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    std::string error;
  } cases[] = {
      {"certificate of an unknown CA", server.Url(kPath), "",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"certificate for another name", byAddress, updatetest::CaFile(),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::HttpsResult result = app::HttpsGet(c.url, app::HttpsOptions{c.caFile, app::kHttpsTimeout});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Get \"" + c.url + "\": " + c.error);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpsClientTest, BoundsTheWholeRequest) {
  // Each server stalls at another step; only a bound on the whole request ends the endless body,
  // which never pauses long enough for a per-read limit.
  struct Case {
    const char* name;
    bool tls;
    Reply reply;
  } cases[] = {
      {"no TLS handshake", false, Reply::Silent()},
      {"no reply to the request", true, Reply::Silent()},
      {"a body without end", true, Reply::Trickle()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpsServer server([&](const std::string&) { return c.reply; }, 0, c.tls);
    const app::HttpsResult result = app::HttpsGet(server.Url(kPath), trustingTestCa(2s));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Get \"" + server.Url(kPath) + "\": no complete reply within 2 seconds");
  }
}

}  // namespace
