// A deliberately simple Streamer.bot: see the header.

#include "fakes/fake_streamerbot.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.hpp"

namespace fakes {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

// A guard against a hung test, not a timing assumption.
constexpr auto kSendGuard = std::chrono::seconds(10);

std::string jsonString(std::string_view text) {
  std::string out;
  common::json::WriteString(out, text);
  return out;
}

// SHA-256 (FIPS 180-4) and base64 (RFC 4648) written out here, so that the fake checks the
// plugin's answer independently of the crypto library the plugin uses.
std::string sha256(std::string_view message) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string data(message);
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  data += '\x80';
  while (data.size() % 64 != 56) data += '\0';
  for (int i = 7; i >= 0; --i) data += static_cast<char>((bits >> (8 * i)) & 0xff);
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < data.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 4; ++j) {
        w[i] = (w[i] << 8) | static_cast<unsigned char>(data[block + static_cast<std::size_t>(4 * i + j)]);
      }
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string digest;
  for (std::uint32_t word : h) {
    for (int i = 3; i >= 0; --i) digest += static_cast<char>((word >> (8 * i)) & 0xff);
  }
  return digest;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

struct FakeStreamerBot::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;

  struct Outgoing {
    enum class Kind { Text, Binary, Fragmented, Ping, Close } kind;
    std::string payload;
    std::size_t pieces = 1;
    std::promise<bool> done;
  };

  struct Session : std::enable_shared_from_this<Session> {
    Impl& owner;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::deque<std::shared_ptr<Outgoing>> outgoing;
    bool writing = false;
    bool open = false;
    bool stalled = false;  // reading paused
    bool parked = false;   // paused with no read pending
    // This connection's challenge (empty without a password), and whether it was answered right.
    std::string salt, challenge;
    bool authenticated = false;

    Session(Impl& o, tcp::socket socket) : owner(o), ws(std::move(socket)) {}

    void start() {
      http::async_read(ws.next_layer(), buffer, request,
                       [self = shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(error_code ec) {
      if (ec) return;
      std::ostringstream head;
      head << request.base();
      {
        std::lock_guard lock(owner.mutex);
        owner.handshakes.push_back(head.str());
      }
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        {
          std::lock_guard lock(owner.mutex);
          ++owner.pongs;
        }
        owner.cv.notify_all();
      });
      ws.async_accept(request, [self = shared_from_this()](error_code ec2) { self->onAccept(ec2); });
    }

    void onAccept(error_code ec) {
      if (ec) return;
      open = true;
      owner.current = shared_from_this();
      {
        std::lock_guard lock(owner.mutex);
        ++owner.connections;
      }
      owner.cv.notify_all();
      if (!owner.options.password.empty()) {
        const std::string n = std::to_string(++owner.challenges);
        salt = base64("salt of connection " + n);
        challenge = base64("challenge of connection " + n);
      }
      if (owner.helloOnConnect) queue(Outgoing::Kind::Text, hello());
      readNext();
    }

    std::string hello() const { return salt.empty() ? HelloMessage() : HelloMessage(salt, challenge); }

    void readNext() {
      buffer.consume(buffer.size());
      ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec) {
      if (ec) {
        open = false;
        return;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lock(owner.mutex);
        owner.received.push_back(message);
      }
      owner.cv.notify_all();
      autoReply(message);
      if (stalled) {  // SetReading(false): the next read waits for SetReading(true)
        parked = true;
        return;
      }
      readNext();
    }

    void autoReply(const std::string& message) {
      auto parsed = common::json::Parse(message);
      if (!parsed) return;
      const auto* name = parsed->Find("request");
      const auto* id = parsed->Find("id");
      if (!name || name->kind != common::json::Value::Kind::String) return;
      const std::string idText = id && id->kind == common::json::Value::Kind::String ? id->text : "";
      const auto& password = owner.options.password;
      if (name->text == "Authenticate" && !password.empty()) {
        const auto* answer = parsed->Find("authentication");
        authenticated = answer && answer->kind == common::json::Value::Kind::String &&
                        answer->text == ExpectedAuthentication(password, salt, challenge);
        queue(Outgoing::Kind::Text, authenticated ? R"({"status":"ok","id":)" + jsonString(idText) + "}"
                                                  : R"({"status":"error","id":)" + jsonString(idText) +
                                                        R"(,"error":"Authentication failed"})");
        return;
      }
      if (!password.empty() && owner.options.enforceAuthentication && !authenticated) {
        queue(Outgoing::Kind::Text,
              R"({"status":"error","id":)" + jsonString(idText) + R"(,"error":"Authentication required"})");
        return;
      }
      if (name->text == "Subscribe" && owner.answerSubscribe) {
        queue(Outgoing::Kind::Text, R"({"events":{},"status":"ok","id":"Subscribe"})");
      } else if (name->text == "GetActions" && owner.serveActions) {
        std::string catalogue;
        {
          std::lock_guard lock(owner.mutex);
          catalogue = owner.actions;
        }
        auto list = common::json::Parse(catalogue);
        const std::size_t count = list ? list->items.size() : 0;
        queue(Outgoing::Kind::Text, R"({"count":)" + std::to_string(count) + R"(,"actions":)" + catalogue +
                                        R"(,"status":"ok","id":"getActions"})");
      } else if ((name->text == "DoAction" || name->text == "ClearCredits") && owner.answerRequests && id &&
                 id->kind == common::json::Value::Kind::String) {
        queue(Outgoing::Kind::Text, R"({"status":"ok","id":)" + jsonString(id->text) + "}");
      }
    }

    void queue(Outgoing::Kind kind, std::string payload) {
      auto item = std::make_shared<Outgoing>();
      item->kind = kind;
      item->payload = std::move(payload);
      push(std::move(item));
    }

    void push(std::shared_ptr<Outgoing> item) {
      if (!open) {
        item->done.set_value(false);
        return;
      }
      outgoing.push_back(std::move(item));
      if (!writing) writeNext();
    }

    void writeNext() {
      if (outgoing.empty()) {
        writing = false;
        return;
      }
      writing = true;
      auto item = outgoing.front();
      auto done = [self = shared_from_this(), item](error_code ec, std::size_t = 0) {
        item->done.set_value(!ec);
        self->outgoing.pop_front();
        self->writeNext();
      };
      switch (item->kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary:
          ws.binary(item->kind == Outgoing::Kind::Binary);
          ws.async_write(net::buffer(item->payload), done);
          break;
        case Outgoing::Kind::Fragmented:
          ws.binary(false);
          writeFragment(item, 0);
          break;
        case Outgoing::Kind::Ping:
          ws.async_ping({}, [done](error_code ec) { done(ec); });
          break;
        case Outgoing::Kind::Close:
          ws.async_close(websocket::close_code::normal, [done](error_code ec) { done(ec); });
          break;
      }
    }

    void writeFragment(const std::shared_ptr<Outgoing>& item, std::size_t index) {
      const std::size_t size = item->payload.size();
      const std::size_t begin = size * index / item->pieces;
      const std::size_t end = size * (index + 1) / item->pieces;
      const bool last = index + 1 == item->pieces;
      ws.async_write_some(last, net::buffer(item->payload.data() + begin, end - begin),
                          [self = shared_from_this(), item, index, last](error_code ec, std::size_t) {
                            if (ec || last) {
                              item->done.set_value(!ec);
                              self->outgoing.pop_front();
                              self->writeNext();
                              return;
                            }
                            self->writeFragment(item, index + 1);
                          });
    }

    void drop() {
      open = false;
      error_code ignored;
      auto& socket = beast::get_lowest_layer(ws).socket();
      // SO_LINGER with a zero time makes close send a reset.
      socket.set_option(net::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    }
  };

  // I/O thread only.
  std::shared_ptr<Session> current;
  std::vector<std::weak_ptr<Session>> sessions;

  // Shared with the test thread.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> received;
  std::size_t nextReceived = 0;
  std::vector<std::string> handshakes;
  std::size_t connections = 0;
  std::size_t pongs = 0;
  std::string actions = DefaultActions();
  std::atomic<bool> helloOnConnect{true};
  std::atomic<bool> answerSubscribe{true};
  std::atomic<bool> serveActions{true};
  std::atomic<bool> answerRequests{false};
  Options options;             // read-only after construction
  std::size_t challenges = 0;  // I/O thread only

  void listen() {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    acceptNext();
  }

  void acceptNext() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;  // closed by Stop
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions.push_back(session);
      session->start();
      acceptNext();
    });
  }

  void stopOnIo() {
    error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : sessions) {
      if (auto session = weak.lock()) session->drop();
    }
    sessions.clear();
    current.reset();
  }

  // Run `fn` on the I/O thread and wait for it.
  template <class F>
  void runOnIo(F fn) {
    std::promise<void> done;
    net::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  bool send(Outgoing::Kind kind, std::string payload, std::size_t pieces = 1) {
    auto item = std::make_shared<Outgoing>();
    item->kind = kind;
    item->payload = std::move(payload);
    item->pieces = pieces == 0 ? 1 : pieces;
    auto result = item->done.get_future();
    net::post(ioc, [this, item] {
      if (!current) {
        item->done.set_value(false);
        return;
      }
      current->push(item);
    });
    return result.wait_for(kSendGuard) == std::future_status::ready && result.get();
  }
};

FakeStreamerBot::FakeStreamerBot() : FakeStreamerBot(Options{}) {}

FakeStreamerBot::FakeStreamerBot(Options options) : m_impl(std::make_shared<Impl>()) {
  m_impl->port = options.port;
  m_impl->helloOnConnect = options.helloOnConnect;
  m_impl->answerSubscribe = options.answerSubscribe;
  m_impl->serveActions = options.serveActions;
  m_impl->answerRequests = options.answerRequests;
  m_impl->options = options;
  m_impl->listen();
  m_port = m_impl->port;
  Impl* impl = m_impl.get();
  m_impl->thread = std::thread([impl] { impl->ioc.run(); });
}

FakeStreamerBot::~FakeStreamerBot() {
  m_impl->runOnIo([impl = m_impl.get()] { impl->stopOnIo(); });
  m_impl->ioc.stop();
  m_impl->thread.join();
}

void FakeStreamerBot::Stop() {
  m_impl->runOnIo([impl = m_impl.get()] { impl->stopOnIo(); });
}

void FakeStreamerBot::Start() {
  m_impl->runOnIo([impl = m_impl.get()] {
    if (!impl->acceptor.is_open()) impl->listen();
  });
}

bool FakeStreamerBot::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->connections >= count; });
}

std::size_t FakeStreamerBot::Connections() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->connections;
}

std::vector<std::string> FakeStreamerBot::HandshakeRequests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->handshakes;
}

bool FakeStreamerBot::SendText(std::string_view text) { return m_impl->send(Impl::Outgoing::Kind::Text, std::string(text)); }

bool FakeStreamerBot::SendBinary(std::string_view bytes) {
  return m_impl->send(Impl::Outgoing::Kind::Binary, std::string(bytes));
}

bool FakeStreamerBot::SendFragmented(std::string_view text, std::size_t pieces) {
  return m_impl->send(Impl::Outgoing::Kind::Fragmented, std::string(text), pieces);
}

bool FakeStreamerBot::SendHello() {
  std::string hello = HelloMessage();
  m_impl->runOnIo([&hello, impl = m_impl.get()] {
    if (impl->current) hello = impl->current->hello();
  });
  return SendText(hello);
}

bool FakeStreamerBot::SendEvent(std::string_view source, std::string_view type, std::string_view dataJson) {
  std::string message = R"({"timeStamp":"2024-03-09T21:32:04.4588947-05:00","event":{"source":)" +
                        jsonString(source) + R"(,"type":)" + jsonString(type) + "}";
  if (!dataJson.empty()) message += R"(,"data":)" + std::string(dataJson);
  message += "}";
  return SendText(message);
}

bool FakeStreamerBot::SendResponse(std::string_view id, std::string_view status) {
  return SendText(R"({"status":)" + jsonString(status) + R"(,"id":)" + jsonString(id) + "}");
}

bool FakeStreamerBot::Ping(std::chrono::milliseconds timeout) {
  std::size_t before = 0;
  {
    std::lock_guard lock(m_impl->mutex);
    before = m_impl->pongs;
  }
  if (!m_impl->send(Impl::Outgoing::Kind::Ping, {})) return false;
  std::unique_lock lock(m_impl->mutex);
  return m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->pongs > before; });
}

bool FakeStreamerBot::SendClose() { return m_impl->send(Impl::Outgoing::Kind::Close, {}); }

void FakeStreamerBot::SetReading(bool reading) {
  m_impl->runOnIo([impl = m_impl.get(), reading] {
    if (!impl->current) return;
    auto& session = *impl->current;
    session.stalled = !reading;
    if (reading && session.parked) {
      session.parked = false;
      session.readNext();
    }
  });
}

void FakeStreamerBot::Drop() {
  m_impl->runOnIo([impl = m_impl.get()] {
    if (impl->current) impl->current->drop();
    impl->current.reset();
  });
}

std::optional<std::string> FakeStreamerBot::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_impl->mutex);
  if (!m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->nextReceived < m_impl->received.size(); })) {
    return std::nullopt;
  }
  return m_impl->received[m_impl->nextReceived++];
}

std::vector<std::string> FakeStreamerBot::Received() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->received;
}

void FakeStreamerBot::SetActions(std::string actionsJsonArray) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->actions = std::move(actionsJsonArray);
}

void FakeStreamerBot::SetServeActions(bool serve) { m_impl->serveActions = serve; }

void FakeStreamerBot::SetAnswerSubscribe(bool answer) { m_impl->answerSubscribe = answer; }

void FakeStreamerBot::SetHelloOnConnect(bool hello) { m_impl->helloOnConnect = hello; }

std::string FakeStreamerBot::HelloMessage() {
  return R"({"timestamp":"2024-03-09T21:32:04.1234567-05:00","session":"6f2c4f8e-3f7b-4d2e-9a57-0c1d2e3f4a5b",)"
         R"("request":"Hello","info":{"instanceId":"a1b2c3d4-e5f6-4789-abcd-ef0123456789","name":"Streamer.bot",)"
         R"("version":"0.2.5","os":"windows","osVersion":"10.0.22631.0","mode":"default","darkMode":true,)"
         R"("source":"websocketServer"}})";
}

std::string FakeStreamerBot::HelloMessage(std::string_view salt, std::string_view challenge) {
  std::string hello = HelloMessage();
  hello.pop_back();
  return hello + R"(,"authentication":{"salt":)" + jsonString(salt) + R"(,"challenge":)" + jsonString(challenge) +
         "}}";
}

std::string FakeStreamerBot::ExpectedAuthentication(std::string_view password, std::string_view salt,
                                                    std::string_view challenge) {
  const std::string secret = base64(sha256(std::string(password) + std::string(salt)));
  return base64(sha256(secret + std::string(challenge)));
}

std::string FakeStreamerBot::DefaultActions() {
  return R"([{"enabled":true,"group":"None","id":"9f5d2c1e-1b2a-4c3d-8e9f-0a1b2c3d4e5f","name":"Shout Out",)"
         R"("subaction_count":4,"trigger_count":1},)"
         R"({"enabled":false,"group":"Scenes","id":"2b7e8f90-3c4d-4e5f-a6b7-c8d9e0f1a2b3","name":"Old Intro",)"
         R"("subaction_count":2,"trigger_count":0},)"
         R"({"enabled":true,"group":"Alerts","id":"5c6d7e8f-9a0b-4c1d-b2e3-f4a5b6c7d8e9","name":"Q&A",)"
         R"("subaction_count":1}])";
}

}  // namespace fakes
