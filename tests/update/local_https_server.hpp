#pragma once
// A deliberately simple HTTPS server on loopback for the update check tests. It serves one
// request per connection with the certificate made for "localhost" by our test CA, answers what
// the test's handler says, and records the request heads it read. It knows nothing of the update
// service beyond that.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updatetest {

// The test CA (PEM) that signed the server certificate.
std::string CaFile();

struct Reply {
  enum class Kind {
    Answer,   // status, headers and body, then the connection closes
    Silent,   // reads the request and never answers
    Trickle,  // promises a long body, then sends one byte every 100 ms without end
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Reply Json(std::string body) {
    return {Kind::Answer, 200, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static Reply Status(int status, std::string body = "") { return {Kind::Answer, status, {}, std::move(body)}; }
  static Reply Redirect(std::string location) { return {Kind::Answer, 302, {{"Location", std::move(location)}}, ""}; }
  static Reply Silent() { return {Kind::Silent, 0, {}, ""}; }
  static Reply Trickle() { return {Kind::Trickle, 200, {}, ""}; }
};

class LocalHttpsServer {
 public:
  // Called on the server thread with the request target ("/path?query").
  using Handler = std::function<Reply(const std::string& target)>;

  // Listen on 127.0.0.1:`port` (0 picks a free port) and answer with `handler`. With `tls` false
  // the server accepts connections and never says anything, not even its TLS handshake.
  explicit LocalHttpsServer(Handler handler, unsigned short port = 0, bool tls = true);
  ~LocalHttpsServer();  // stops and joins
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  unsigned short Port() const;
  // "https://localhost:<port>" followed by `path`.
  std::string Url(std::string_view path) const;
  // The request heads read so far (request line and headers up to the blank line), in order.
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace updatetest
