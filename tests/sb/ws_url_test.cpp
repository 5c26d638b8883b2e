// ParseWsUrl: the address the Streamer.bot connection is built from its settings.
#include "modules/streamerbot/transport/ws_url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WsUrlTest, SplitsHostPortAndTarget) {
  struct Case {
    std::string url;
    std::string host, port, target;
  } cases[] = {
      {"ws://127.0.0.1:8080/", "127.0.0.1", "8080", "/"},
      {"ws://localhost", "localhost", "80", "/"},
      {"ws://localhost:", "localhost", "80", "/"},  // an empty port is the default one
      {"ws://h:0", "h", "0", "/"},
      {"ws://h:65535/", "h", "65535", "/"},
      {"ws://h:00080/", "h", "00080", "/"},
      {"ws://h:8080/a/b?x=1&y=2", "h", "8080", "/a/b?x=1&y=2"},
      {"ws://h?x=1", "h", "80", "/?x=1"},
      {"ws://h/path#fragment", "h", "80", "/path"},
      {"ws://h#fragment/x", "h", "80", "/"},
      {"ws://[::1]:8080/", "::1", "8080", "/"},
      {"ws://[fe80::1%25eth0]", "fe80::1%25eth0", "80", "/"},
      // Blanks, control bytes and non-ASCII bytes of the path are percent-encoded.
      {"ws://h/a b\t\x7F", "h", "80", "/a%20b%09%7F"},
      {"ws://h/\xC3\xA9", "h", "80", "/%C3%A9"},
      {std::string("ws://h/\0x", 9), "h", "80", "/%00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    sb::WsUrl url{"stale", "stale", "stale"};
    const common::Status parsed = sb::ParseWsUrl(c.url, url);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Port, c.port);
    EXPECT_EQ(url.Target, c.target);
  }
}

TEST(WsUrlTest, RefusesWhatIsNotAPlainWsUrl) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "unsupported URL scheme"},
      {"wss://h/", "unsupported URL scheme"},
      {"WS://h/", "unsupported URL scheme"},
      {"http://h/", "unsupported URL scheme"},
      {" ws://h/", "unsupported URL scheme"},
      {"ws://", "missing URL host"},
      {"ws:///path", "missing URL host"},
      {"ws://:8080/", "missing URL host"},
      {"ws://[]:8080/", "missing URL host"},
      {"ws://user@h/", "invalid character in URL host"},
      {"ws://h h/", "invalid character in URL host"},
      {std::string("ws://h\0/", 8), "invalid character in URL host"},
      {"ws://h\x7F/", "invalid character in URL host"},
      {"ws://[::1/", "missing ']' in URL host"},
      {"ws://[::1]8080/", "invalid URL host"},
      {"ws://a:b:8080/", "invalid URL host"},
      {"ws://::1/", "invalid URL host"},
      {"ws://h:65536/", "invalid port \":65536\" after host"},
      {"ws://h:123456/", "invalid port \":123456\" after host"},
      {"ws://h:-1/", "invalid port \":-1\" after host"},
      {"ws://h:+80/", "invalid port \":+80\" after host"},
      {"ws://h:http/", "invalid port \":http\" after host"},
      {"ws://[::1]:x/", "invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    sb::WsUrl url{"stale", "stale", "stale"};
    const common::Status parsed = sb::ParseWsUrl(c.url, url);
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
    // A refused address changes nothing.
    EXPECT_EQ(url.Host, "stale");
    EXPECT_EQ(url.Port, "stale");
    EXPECT_EQ(url.Target, "stale");
  }
}

}  // namespace
