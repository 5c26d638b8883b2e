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
      if (owner.helloOnConnect) queue(Outgoing::Kind::Text, HelloMessage());
      readNext();
    }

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
      readNext();
    }

    void autoReply(const std::string& message) {
      auto parsed = common::json::Parse(message);
      if (!parsed) return;
      const auto* name = parsed->Find("request");
      const auto* id = parsed->Find("id");
      if (!name || name->kind != common::json::Value::Kind::String) return;
      if (name->text == "Subscribe" && owner.answerSubscribe) {
        queue(Outgoing::Kind::Text, R"({"events":{},"status":"ok","id":"Subscribe"})");
      } else if (name->text == "GetActions" && owner.serveActions) {
        std::string actions;
        {
          std::lock_guard lock(owner.mutex);
          actions = owner.actions;
        }
        auto list = common::json::Parse(actions);
        const std::size_t count = list ? list->items.size() : 0;
        queue(Outgoing::Kind::Text, R"({"count":)" + std::to_string(count) + R"(,"actions":)" + actions +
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

bool FakeStreamerBot::SendHello() { return SendText(HelloMessage()); }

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

std::string FakeStreamerBot::DefaultActions() {
  return R"([{"enabled":true,"group":"None","id":"9f5d2c1e-1b2a-4c3d-8e9f-0a1b2c3d4e5f","name":"Shout Out",)"
         R"("subaction_count":4,"trigger_count":1},)"
         R"({"enabled":false,"group":"Scenes","id":"2b7e8f90-3c4d-4e5f-a6b7-c8d9e0f1a2b3","name":"Old Intro",)"
         R"("subaction_count":2,"trigger_count":0},)"
         R"({"enabled":true,"group":"Alerts","id":"5c6d7e8f-9a0b-4c1d-b2e3-f4a5b6c7d8e9","name":"Q&A",)"
         R"("subaction_count":1}])";
}

}  // namespace fakes
