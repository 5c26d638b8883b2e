// The Streamer.bot message handling over arbitrary text: the one parse into every record a message
// can be, its classification, and what each kind leads to (the event table's state lines, the
// catalogue's choices, the line for what cannot be classified), the lines written to a Touch
// Portal stand-in that reads and discards them on loopback.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "modules/streamerbot/routing.hpp"
#include "sdk/tp/client.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A Touch Portal stand-in, deliberately simple: it takes one connection and reads until it ends.
class Sink {
 public:
  Sink() : m_acceptor(m_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    m_thread = std::thread([this] {
      tcp::socket socket(m_ioc);
      m_acceptor.accept(socket);
      std::string buffer(64 * 1024, '\0');
      boost::system::error_code ec;
      while (!ec) socket.read_some(asio::buffer(buffer), ec);
    });
  }
  unsigned short Port() const { return m_acceptor.local_endpoint().port(); }

 private:
  asio::io_context m_ioc;
  tcp::acceptor m_acceptor;
  std::thread m_thread;
};

tp::TPClient& TouchPortal() {
  static Sink* sink = new Sink();  // both live as long as the process
  static tp::TPClient* client = [] {
    common::SetLogSink([](std::string_view) {});
    common::SetStdoutSink([](std::string_view) {});
    auto* c = new tp::TPClient("Brindle_StreamerBot", false);
    c->Port = std::to_string(sink->Port());
    if (!c->Connect().ok()) std::abort();
    return c;
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tp::TPClient& tp = TouchPortal();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sb::InboundMessage in = sb::ReadInbound(text);
  switch (in.Type) {
    case sb::MsgType::Event: {
      std::string lines;
      static_cast<void>(sb::HandleEvent(in.Event.Data, text, in.Head.Event.Source, in.Head.Event.Type, lines));
      if (!lines.empty() && lines.back() != '\n') std::abort();
      if (!lines.empty()) static_cast<void>(tp.SendLines(lines));
      break;
    }
    case sb::MsgType::Response:
      if (in.ActionsDecoded.ok()) tp.UpdateChoice("actionList", sb::ChoicesFor(in.Actions.Actions, true).Names);
      break;
    case sb::MsgType::Pairing: break;
    case sb::MsgType::Unclassified: {
      sb::SB_Msg_Check msg;
      static_cast<void>(common::json::Decode(text, msg));
      const std::string line = sb::UnclassifiedLine(msg);
      if (line.empty() || line.back() != '\n') std::abort();
      break;
    }
  }
  return 0;
}
