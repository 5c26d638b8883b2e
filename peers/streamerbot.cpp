// Streamer.bot on loopback: see the header.

#include "peers/streamerbot.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "peers/clock.hpp"
#include "peers/framing.hpp"
#include "peers/run_on_io.hpp"
#ifndef _WIN32
#include "peers/sockets.hpp"
#endif

namespace peers {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

// A guard against a hung test, not a timing assumption.
constexpr auto kSendGuard = std::chrono::seconds(10);
// How long a drop by close frame or FIN waits for the client to close its end.
constexpr auto kDropGrace = std::chrono::seconds(1);

std::string jsonString(std::string_view text) {
  std::string out;
  common::json::WriteString(out, text);
  return out;
}

// What Streamer.bot reports about itself (GetInfo) and the events it offers (GetEvents,
// Subscribe).
const std::string kInfo =
    R"({"instanceId":"a1b2c3d4-e5f6-4789-abcd-ef0123456789","name":"Streamer.bot","version":"0.2.5",)"
    R"("os":"windows","osVersion":"10.0.22631.0","mode":"default","darkMode":true,"source":"websocketServer"})";
const std::string kEvents =
    R"({"Twitch":["Cheer","PollCreated","PollCompleted","PollTerminated","PredictionCreated",)"
    R"("PredictionCompleted","PredictionCanceled","HypeTrainStart","HypeTrainLevelUp","HypeTrainEnd"],)"
    R"("YouTube":["Message"],"Application":["ActionAdded","ActionUpdated","ActionDeleted"],)"
    R"("StreamElements":["Tip"],"Streamlabs":["Donation"],"General":["Custom"]})";

// SHA-256 (FIPS 180-4) and base64 (RFC 4648) written out here, so that the stand-in checks the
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
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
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

const char* DropModeName(DropMode mode) {
  switch (mode) {
    case DropMode::CloseFrame: return "close frame";
    case DropMode::Fin: return "FIN";
    case DropMode::Rst: return "RST";
  }
  return "?";
}

struct StreamerBot::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;

  struct Session;

  // Bytes for one connection, written in queue order.
  struct Outgoing {
    std::string owned;
    std::string_view bytes;   // `owned`, or the caller's bytes while the caller waits
    bool closeAfter = false;  // the answer to the client's close frame: the connection ends after it
    std::weak_ptr<Session> session;
    std::promise<bool> done;
  };

  static std::shared_ptr<Outgoing> Bytes(std::string bytes) {
    auto item = std::make_shared<Outgoing>();
    item->owned = std::move(bytes);
    item->bytes = item->owned;
    return item;
  }

  struct Session : std::enable_shared_from_this<Session> {
    Impl& owner;
    tcp::socket socket;
    beast::flat_buffer handshakeBuffer;
    http::request<http::string_body> request;
    std::unique_ptr<websocket::stream<tcp::socket&>> handshake;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    FrameParser parser;
    std::deque<std::shared_ptr<Outgoing>> outgoing;
    bool writing = false;
    bool open = false;
    // The raw path: a caller writes to the socket itself, and everything else waits for it.
    bool leased = false;
    std::promise<int> leaseRequest;  // the socket's descriptor, once the queue is empty
    bool leaseRequested = false;
    bool closeAfterLease = false;
    std::atomic<bool> othersWaiting{false};
    bool closeSent = false;
    bool stalled = false;            // SetReading(false)
    bool messageSinceStall = false;  // the message that was awaited has come
    bool* seenFlag = nullptr;        // the flag the message being handled sets once recorded
    bool deferring = false;          // answers to the message being handled wait for its recording
    std::vector<std::string> deferred;
    bool parked = false;  // stalled with no read pending
    // This connection's challenge (empty without a password), and whether it was answered right.
    std::string salt, challenge;
    bool authenticated = false;
    // Read by callers waiting on owner.cv.
    std::atomic<bool> ended{false};
    std::atomic<bool> closeAnswered{false};

    Session(Impl& o, tcp::socket s) : owner(o), socket(std::move(s)) {}

    void start() {
      http::async_read(socket, handshakeBuffer, request,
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
      // Beast checks the upgrade request and answers it; the socket stays ours.
      handshake = std::make_unique<websocket::stream<tcp::socket&>>(socket);
      handshake->async_accept(request, [self = shared_from_this()](error_code ec2) { self->onAccept(ec2); });
    }

    void onAccept(error_code ec) {
      if (ec) return;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      open = true;
      owner.current = shared_from_this();
      {
        std::lock_guard lock(owner.mutex);
        ++owner.connections;
        owner.currentOpen = true;
        owner.subscribed = owner.askedForActions = false;
        owner.pongs.clear();
      }
      owner.cv.notify_all();
      if (!owner.options.password.empty()) {
        const std::string n = std::to_string(++owner.challenges);
        salt = base64("salt of connection " + n);
        challenge = base64("challenge of connection " + n);
      }
      if (owner.helloOnConnect) sendText(hello());
      // A client may send its first frames right behind the request.
      const auto early = handshakeBuffer.data();
      if (early.size() > 0 && !feed(static_cast<const char*>(early.data()), early.size())) return;
      readNext();
    }

    std::string hello() const { return salt.empty() ? HelloMessage() : HelloMessage(salt, challenge); }

    void readNext() {
      socket.async_read_some(net::buffer(buffer),
                             [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(error_code ec, std::size_t n) {
      if (ec) {
        finish();
        return;
      }
      if (!feed(buffer.data(), n)) return;
      if (stalled && messageSinceStall) {  // SetReading(false): wait for SetReading(true)
        parked = true;
        return;
      }
      readNext();
    }

    // False when the connection ended on the way.
    bool feed(const char* data, std::size_t size) {
      const bool ok = parser.Feed(data, size, [this](std::uint8_t opcode, std::string_view payload) {
        if (ended) return;
        switch (opcode) {
          case kText:
          case kBinary: onMessage(std::string(payload)); break;
          case kPing: push(Bytes(ServerFrame(kPong, payload))); break;
          case kPong: {
            std::lock_guard lock(owner.mutex);
            owner.pongs.emplace_back(std::string(payload), NowNs());
          }
            owner.cv.notify_all();
            break;
          case kClose: {
            std::lock_guard lock(owner.mutex);
            owner.clientCloses.emplace_back(payload);
          }
            owner.cv.notify_all();
            if (closeSent) {  // the answer to ours: the closing handshake is complete
              closeAnswered = true;
              finish();
            } else {
              closeSent = true;
              auto echo = Bytes(ServerFrame(kClose, payload.substr(0, std::min<std::size_t>(payload.size(), 2))));
              echo->closeAfter = true;
              push(echo);
            }
            break;
          default: break;
        }
      });
      if (!ok) drop();  // not WebSocket as we know it
      return ok && !ended;
    }

    void onMessage(std::string message) {
      const std::int64_t arrived = NowNs();
      if (owner.observer) owner.observer(Direction::FromPlugin, message);
      if (stalled) messageSinceStall = true;
      // The answer is decided before a waiter sees the request, so that a test that changes the
      // answers after taking a request changes those of the requests after it only...
      seenFlag = nullptr;
      deferring = true;
      autoReply(message);
      deferring = false;
      {
        std::lock_guard lock(owner.mutex);
        owner.received.push_back(message);
        owner.arrivals.push_back(arrived);
        if (seenFlag) *seenFlag = true;
      }
      owner.cv.notify_all();
      // ... and sent once it is: whoever waits on the answer finds the request recorded.
      for (auto& reply : deferred) sendText(reply);
      deferred.clear();
    }

    void autoReply(const std::string& message) {
      boost::system::error_code ec;
      const boost::json::value parsed = boost::json::parse(message, ec);
      if (ec || !parsed.is_object()) return;
      // The text of member `key`, or nullopt when there is no such text member.
      const auto text = [&parsed](std::string_view key) -> std::optional<std::string> {
        const auto* member = parsed.get_object().if_contains(key);
        const auto* string = member ? member->if_string() : nullptr;
        if (!string) return std::nullopt;
        return std::string(string->data(), string->size());
      };
      const auto requested = text("request");
      const auto id = text("id");
      if (!requested) return;
      const std::string& name = *requested;
      const std::string idJson = jsonString(id.value_or(""));
      const auto& password = owner.options.password;
      if (name == "Authenticate" && !password.empty()) {
        authenticated = text("authentication") == ExpectedAuthentication(password, salt, challenge);
        sendText(authenticated ? R"({"status":"ok","id":)" + idJson + "}"
                               : R"({"status":"error","id":)" + idJson + R"(,"error":"Authentication failed"})");
        return;
      }
      if (!password.empty() && owner.options.enforceAuthentication && !authenticated) {
        sendText(R"({"status":"error","id":)" + idJson + R"(,"error":"Authentication required"})");
        return;
      }
      // The answer goes out before the request counts as seen: a waiter may then rely on it.
      if (auto members = owner.replyTo(name)) {
        sendText("{" + *members + R"(,"id":)" + idJson + "}");
      } else if (name == "Subscribe") {
        if (owner.answerSubscribe) sendText(R"({"events":)" + kEvents + R"(,"status":"ok","id":)" + idJson + "}");
        seen(owner.subscribed);
      } else if (name == "GetActions") {
        if (owner.serveActions) {
          std::string catalogue;
          {
            std::lock_guard lock(owner.mutex);
            catalogue = owner.actions;
          }
          const boost::json::value list = boost::json::parse(catalogue, ec);
          const std::size_t count = !ec && list.is_array() ? list.get_array().size() : 0;
          sendText(R"({"count":)" + std::to_string(count) + R"(,"actions":)" + catalogue + R"(,"status":"ok","id":)" +
                   idJson + "}");
        }
        seen(owner.askedForActions);
      } else if (name == "GetEvents" && owner.eventsReplyMode() != EventsReply::AsOtherRequests) {
        std::string offered;
        {
          std::lock_guard lock(owner.mutex);
          offered = owner.offeredEvents;
        }
        switch (owner.eventsReplyMode()) {
          case EventsReply::List: sendText(R"({"events":)" + offered + R"(,"status":"ok","id":)" + idJson + "}"); break;
          case EventsReply::Refuse:
            sendText(R"({"status":"error","id":)" + idJson + R"(,"error":"Request not allowed"})");
            break;
          default: break;
        }
      } else if (name == "GetGlobals" && owner.globalsReply()) {
        // The members as they were given: either reply shape, or anything else a test needs.
        sendText("{" + *owner.globalsReply() + R"(,"status":"ok","id":)" + idJson + "}");
      } else if (owner.answerRequests && id) {
        if (name == "GetInfo") {
          sendText(R"({"info":)" + kInfo + R"(,"status":"ok","id":)" + idJson + "}");
        } else if (name == "GetEvents") {
          sendText(R"({"events":)" + kEvents + R"(,"status":"ok","id":)" + idJson + "}");
        } else {
          sendText(R"({"status":"ok","id":)" + idJson + "}");
        }
      }
    }

    // The request counts as seen once it is recorded (see onMessage).
    void seen(bool& flag) {
      if (owner.current.get() == this) seenFlag = &flag;
    }

    void sendText(const std::string& text) {
      if (deferring) return deferred.push_back(text);
      if (owner.observer) owner.observer(Direction::ToPlugin, text);
      push(Bytes(ServerFrame(kText, text)));
    }

    void push(std::shared_ptr<Outgoing> item) {
      if (!open || ended) {
        item->done.set_value(false);
        return;
      }
      item->session = weak_from_this();
      outgoing.push_back(std::move(item));
      if (leased) othersWaiting = true;
      if (!writing) writeNext();
    }

    void writeNext() {
      if (outgoing.empty()) {
        writing = false;
        if (leaseRequested) grantLease();
        return;
      }
      writing = true;
      net::async_write(socket, net::buffer(outgoing.front()->bytes),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         auto item = std::move(self->outgoing.front());
                         self->outgoing.pop_front();
                         item->done.set_value(!ec);
                         if (item->closeAfter) self->finish();
                         self->writeNext();
                       });
    }

    // Hand the socket to a caller of the raw path, once nothing else is being written.
    void requestLease(std::promise<int> granted) {
      if (!open || ended) {
        granted.set_value(-1);
        return;
      }
      leaseRequest = std::move(granted);
      leaseRequested = true;
      if (!writing) grantLease();
    }

    void grantLease() {
      leaseRequested = false;
      leased = writing = true;
      error_code ignored;
      socket.non_blocking(true, ignored);  // the caller's writes wait with poll, up to their deadline
      leaseRequest.set_value(static_cast<int>(socket.native_handle()));
    }

    // The caller is done with the socket: what waited goes out now.
    void endLease() {
      leased = writing = false;
      othersWaiting = false;
      if (closeAfterLease) {
        error_code ignored;
        socket.close(ignored);
      }
      writeNext();
    }

    // The connection is over: close it, and let waiters know. While a caller writes to the
    // socket, closing waits for it, so that the descriptor is not reused under its hands.
    void finish() {
      if (ended) return;
      error_code ignored;
      if (leased) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        closeAfterLease = true;
      } else {
        socket.close(ignored);
      }
      open = false;
      {
        std::lock_guard lock(owner.mutex);
        ended = true;
        if (owner.current.get() == this) owner.currentOpen = false;
      }
      owner.cv.notify_all();
    }

    // Abruptly: SO_LINGER with a zero time makes close send a reset.
    void drop() {
      error_code ignored;
      socket.set_option(net::socket_base::linger(true, 0), ignored);
      finish();
    }
  };

  // I/O thread only.
  std::shared_ptr<Session> current;
  std::vector<std::weak_ptr<Session>> sessions;
  Observer observer;
  std::size_t challenges = 0;

  // Shared with the callers.
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<std::int64_t> arrivals;
  std::size_t nextReceived = 0;
  std::vector<std::string> handshakes;
  std::size_t connections = 0;
  // The most recent connection's.
  bool currentOpen = false;
  bool subscribed = false, askedForActions = false;
  std::vector<std::pair<std::string, std::int64_t>> pongs;
  std::vector<std::string> clientCloses;  // over all connections
  std::string actions = DefaultActions();
  std::atomic<bool> helloOnConnect{true};
  std::atomic<bool> answerSubscribe{true};
  std::atomic<bool> serveActions{true};
  std::atomic<bool> answerRequests{false};
  EventsReply eventsReply = EventsReply::AsOtherRequests;  // with the mutex
  std::string offeredEvents;
  Options options;  // read-only after construction

  std::optional<std::string> globals;  // with the mutex

  std::optional<std::string> globalsReply() {
    std::lock_guard lock(mutex);
    return globals;
  }

  std::map<std::string, std::string, std::less<>> replies;  // with the mutex

  std::optional<std::string> replyTo(std::string_view request) {
    std::lock_guard lock(mutex);
    const auto it = replies.find(request);
    if (it == replies.end()) return std::nullopt;
    return it->second;
  }

  EventsReply eventsReplyMode() {
    std::lock_guard lock(mutex);
    return eventsReply;
  }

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
      std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
      sessions.push_back(session);
      session->start();
      acceptNext();
    });
  }

  void dropCurrent() {
    if (current) current->drop();
    current.reset();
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
  void runOnIo(F&& fn) {
    RunOnIo(ioc, std::forward<F>(fn));
  }

  // The raw path, for callers only: the connection whose socket a caller holds, and its
  // descriptor.
  std::mutex rawMutex;
  std::shared_ptr<Session> rawSession;
  int rawFd = -1;

  // Give the socket back (with rawMutex held).
  void endRaw() {
    if (!rawSession) return;
    rawFd = -1;
    net::post(ioc, [session = std::move(rawSession)] { session->endLease(); });
    rawSession.reset();
  }

  // Before anything else is written: the raw path gives the socket back.
  void endRawPath() {
    std::lock_guard lock(rawMutex);
    endRaw();
  }

  // Queue `item` on the most recent connection; `shown` goes to the observer first.
  std::future<bool> queue(const std::shared_ptr<Outgoing>& item, std::string shown = {}) {
    auto result = item->done.get_future();
    net::post(ioc, [this, item, shown = std::move(shown)] {
      if (!current) {
        item->done.set_value(false);
        return;
      }
      if (observer && !shown.empty()) observer(Direction::ToPlugin, shown);
      current->push(item);
    });
    return result;
  }

  bool send(std::string bytes, std::string shown = {}) {
    endRawPath();
    auto result = queue(Bytes(std::move(bytes)), std::move(shown));
    return result.wait_for(kSendGuard) == std::future_status::ready && result.get();
  }

  // Wait until `session` has ended, or `done` holds, for at most `timeout`.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, done);
  }
};

StreamerBot::StreamerBot() : StreamerBot(Options{}) {}

StreamerBot::StreamerBot(Options options) : m_impl(std::make_shared<Impl>()) {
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

StreamerBot::~StreamerBot() {
  m_impl->endRawPath();
  m_impl->runOnIo([impl = m_impl.get()] { impl->stopOnIo(); });
  m_impl->ioc.stop();
  m_impl->thread.join();
}

void StreamerBot::SetObserver(Observer observer) {
  m_impl->runOnIo([&, impl = m_impl.get()] { impl->observer = std::move(observer); });
}

void StreamerBot::Stop() {
  m_impl->endRawPath();
  m_impl->runOnIo([impl = m_impl.get()] { impl->stopOnIo(); });
}

void StreamerBot::Start() {
  m_impl->runOnIo([impl = m_impl.get()] {
    if (!impl->acceptor.is_open()) impl->listen();
  });
}

bool StreamerBot::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  return m_impl->waitFor(timeout, [&] { return m_impl->connections >= count; });
}

std::size_t StreamerBot::Connections() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->connections;
}

bool StreamerBot::Connected() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->currentOpen;
}

bool StreamerBot::WaitConnected(std::chrono::milliseconds timeout) {
  return m_impl->waitFor(timeout, [&] { return m_impl->currentOpen; });
}

bool StreamerBot::WaitSubscribed(std::chrono::milliseconds timeout) {
  const auto both = [&] { return m_impl->subscribed && m_impl->askedForActions; };
  return m_impl->waitFor(timeout, [&] { return both() || !m_impl->currentOpen; }) && both();
}

std::vector<std::string> StreamerBot::HandshakeRequests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->handshakes;
}

bool StreamerBot::SendText(std::string_view text) { return m_impl->send(ServerFrame(kText, text), std::string(text)); }

bool StreamerBot::SendBinary(std::string_view bytes) {
  return m_impl->send(ServerFrame(kBinary, bytes), std::string(bytes));
}

bool StreamerBot::SendFragmented(std::string_view text, std::size_t pieces) {
  if (pieces == 0) pieces = 1;
  std::string frames;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t begin = text.size() * i / pieces;
    const std::size_t end = text.size() * (i + 1) / pieces;
    frames += ServerFrame(i == 0 ? kText : kCont, text.substr(begin, end - begin), i + 1 == pieces);
  }
  return m_impl->send(std::move(frames), std::string(text));
}

bool StreamerBot::SendHello() {
  std::string hello = HelloMessage();
  m_impl->runOnIo([&hello, impl = m_impl.get()] {
    if (impl->current) hello = impl->current->hello();
  });
  return SendText(hello);
}

bool StreamerBot::SendEvent(std::string_view source, std::string_view type, std::string_view dataJson) {
  std::string message = R"({"timeStamp":"2024-03-09T21:32:04.4588947-05:00","event":{"source":)" + jsonString(source) +
                        R"(,"type":)" + jsonString(type) + "}";
  if (!dataJson.empty()) message += R"(,"data":)" + std::string(dataJson);
  message += "}";
  return SendText(message);
}

bool StreamerBot::SendResponse(std::string_view id, std::string_view status) {
  return SendText(R"({"status":)" + jsonString(status) + R"(,"id":)" + jsonString(id) + "}");
}

#ifndef _WIN32
bool StreamerBot::SendRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::lock_guard lock(m_impl->rawMutex);
  if (m_impl->rawSession && m_impl->rawSession->ended) m_impl->endRaw();
  if (!m_impl->rawSession) {
    std::promise<int> granted;
    auto fd = granted.get_future();
    std::shared_ptr<Impl::Session> session;
    m_impl->runOnIo([&, impl = m_impl.get()] {
      session = impl->current;
      if (session) {
        session->requestLease(std::move(granted));
      } else {
        granted.set_value(-1);
      }
    });
    if (fd.wait_until(deadline) != std::future_status::ready) {
      // Still behind other writes: withdraw the request, or give back what came meanwhile.
      m_impl->runOnIo([&] {
        if (session->leaseRequested) {
          session->leaseRequested = false;
          session->leaseRequest.set_value(-1);
        }
      });
      if (fd.get() >= 0) {
        m_impl->rawSession = std::move(session);
        m_impl->endRaw();
      }
      return false;
    }
    m_impl->rawFd = fd.get();
    if (m_impl->rawFd < 0) return false;
    m_impl->rawSession = std::move(session);
  }
  const bool written = WriteAll(m_impl->rawFd, bytes, deadline);
  // Answers and pongs wait for the socket; they go out between batches.
  if (!written || m_impl->rawSession->othersWaiting) m_impl->endRaw();
  return written;
}
#endif

long StreamerBot::SendSome(std::string_view bytes) {
  m_impl->endRawPath();
  long written = -1;
  m_impl->runOnIo([&, impl = m_impl.get()] {
    const auto& session = impl->current;
    if (!session || !session->open || session->ended) return;
    if (session->writing) {
      written = 0;
      return;
    }
    error_code ec;
    session->socket.non_blocking(true, ec);
    const std::size_t n = session->socket.write_some(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      written = 0;
    } else if (!ec) {
      written = static_cast<long>(n);
    }
  });
  return written;
}

bool StreamerBot::Ping(std::chrono::milliseconds timeout) {
  std::size_t before = 0;
  {
    std::lock_guard lock(m_impl->mutex);
    before = m_impl->pongs.size();
  }
  if (!m_impl->send(ServerFrame(kPing, {}))) return false;
  return m_impl->waitFor(timeout, [&] { return m_impl->pongs.size() > before; });
}

bool StreamerBot::SendClose() {
  m_impl->endRawPath();
  std::shared_ptr<Impl::Session> session;
  std::future<bool> written;
  m_impl->runOnIo([&, impl = m_impl.get()] {
    session = impl->current;
    if (!session || session->closeSent) return;
    session->closeSent = true;
    auto item = Impl::Bytes(ServerFrame(kClose, std::string_view("\x03\xe8", 2)));
    written = item->done.get_future();
    session->push(item);
  });
  if (!written.valid() || written.wait_for(kSendGuard) != std::future_status::ready || !written.get()) return false;
  m_impl->waitFor(kSendGuard, [&] { return session->ended.load(); });
  return session->closeAnswered;
}

void StreamerBot::Drop(DropMode mode) {
  m_impl->endRawPath();
  std::shared_ptr<Impl::Session> session;
  m_impl->runOnIo([&, impl = m_impl.get()] {
    session = impl->current;
    if (!session) return;
    if (mode == DropMode::Rst) {
      impl->dropCurrent();
    } else if (mode == DropMode::Fin) {
      error_code ignored;
      session->socket.shutdown(tcp::socket::shutdown_send, ignored);
    } else if (!session->closeSent) {
      session->closeSent = true;
      session->push(Impl::Bytes(ServerFrame(kClose, std::string_view("\x03\xe9", 2))));  // going away
    }
  });
  if (!session || mode == DropMode::Rst) return;
  // The client answers and closes its end; a client that does not is cut off.
  m_impl->waitFor(kDropGrace, [&] { return session->ended.load(); });
  m_impl->runOnIo([&, impl = m_impl.get()] {
    session->finish();
    if (impl->current == session) impl->current.reset();
  });
}

void StreamerBot::SetReading(bool reading) {
  m_impl->runOnIo([impl = m_impl.get(), reading] {
    if (!impl->current) return;
    auto& session = *impl->current;
    session.stalled = !reading;
    session.messageSinceStall = false;
    if (reading && session.parked) {
      session.parked = false;
      session.readNext();
    }
  });
}

std::optional<std::string> StreamerBot::NextMessage(std::chrono::milliseconds timeout, std::int64_t* arrivedAtNs) {
  std::unique_lock lock(m_impl->mutex);
  if (!m_impl->cv.wait_for(lock, timeout, [&] { return m_impl->nextReceived < m_impl->received.size(); })) {
    return std::nullopt;
  }
  if (arrivedAtNs) *arrivedAtNs = m_impl->arrivals[m_impl->nextReceived];
  return m_impl->received[m_impl->nextReceived++];
}

std::optional<std::string> StreamerBot::WaitForMessage(const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds timeout, std::int64_t* arrivedAtNs) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto message = NextMessage(std::max(left, std::chrono::milliseconds(0)), arrivedAtNs);
    if (!message || match(*message)) return message;
  }
}

std::vector<std::string> StreamerBot::Received() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->received;
}

std::vector<std::pair<std::string, std::int64_t>> StreamerBot::Pongs() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->pongs;
}

std::vector<std::string> StreamerBot::ClientCloses() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->clientCloses;
}

bool StreamerBot::WaitClientCloses(std::size_t count, std::chrono::milliseconds timeout) {
  return m_impl->waitFor(timeout, [&] { return m_impl->clientCloses.size() >= count; });
}

void StreamerBot::SetActions(std::string actionsJsonArray) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->actions = std::move(actionsJsonArray);
}

void StreamerBot::SetServeActions(bool serve) { m_impl->serveActions = serve; }

void StreamerBot::SetAnswerSubscribe(bool answer) { m_impl->answerSubscribe = answer; }

void StreamerBot::SetEventsReply(EventsReply reply, std::string eventsJson) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->eventsReply = reply;
  m_impl->offeredEvents = std::move(eventsJson);
}

void StreamerBot::SetGlobals(std::optional<std::string> replyMembers) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->globals = std::move(replyMembers);
}

void StreamerBot::SetReply(std::string request, std::optional<std::string> replyMembers) {
  std::lock_guard lock(m_impl->mutex);
  if (replyMembers) {
    m_impl->replies[std::move(request)] = std::move(*replyMembers);
  } else {
    m_impl->replies.erase(request);
  }
}

void StreamerBot::SetHelloOnConnect(bool hello) { m_impl->helloOnConnect = hello; }

std::string StreamerBot::HelloMessage() {
  return R"({"timestamp":"2024-03-09T21:32:04.1234567-05:00","session":"6f2c4f8e-3f7b-4d2e-9a57-0c1d2e3f4a5b",)"
         R"("request":"Hello","info":{"instanceId":"a1b2c3d4-e5f6-4789-abcd-ef0123456789","name":"Streamer.bot",)"
         R"("version":"0.2.5","os":"windows","osVersion":"10.0.22631.0","mode":"default","darkMode":true,)"
         R"("source":"websocketServer"}})";
}

std::string StreamerBot::HelloMessage(std::string_view salt, std::string_view challenge) {
  std::string hello = HelloMessage();
  hello.pop_back();
  return hello + R"(,"authentication":{"salt":)" + jsonString(salt) + R"(,"challenge":)" + jsonString(challenge) + "}}";
}

std::string StreamerBot::ExpectedAuthentication(std::string_view password, std::string_view salt,
                                                std::string_view challenge) {
  const std::string secret = base64(sha256(std::string(password) + std::string(salt)));
  return base64(sha256(secret + std::string(challenge)));
}

std::string StreamerBot::DefaultActions() {
  return R"([{"enabled":true,"group":"None","id":"9f5d2c1e-1b2a-4c3d-8e9f-0a1b2c3d4e5f","name":"Shout Out",)"
         R"("subaction_count":4,"trigger_count":1},)"
         R"({"enabled":false,"group":"Scenes","id":"2b7e8f90-3c4d-4e5f-a6b7-c8d9e0f1a2b3","name":"Old Intro",)"
         R"("subaction_count":2,"trigger_count":0},)"
         R"({"enabled":true,"group":"Alerts","id":"5c6d7e8f-9a0b-4c1d-b2e3-f4a5b6c7d8e9","name":"Q&A",)"
         R"("subaction_count":1}])";
}

}  // namespace peers
