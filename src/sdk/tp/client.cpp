// The Touch Portal client: pairing, the reader thread, the handlers and the outbound messages.

#include "sdk/tp/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <unordered_map>

#include "common/log.hpp"
#include "common/signal.hpp"
#include "common/text.hpp"
#include "sdk/tp/line_framer.hpp"

namespace tp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kMask = "********";

}  // namespace

struct TPClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  bool connected = false;  // set once by Connect, before the reader starts
  std::mutex writeMutex;   // held for exactly one whole message
  std::thread reader;
  std::atomic<bool> closing{false};

  mutable std::mutex settingsMutex;
  std::shared_ptr<const TP_Settings> settings = std::make_shared<const TP_Settings>();

  std::mutex slotMutex;
  ActionCallback onAction;
  BroadcastCallback onBroadcast;
  SettingsCallback onSettings;
  NotificationCallback onNotificationClicked;
  ListChangeCallback onListChange;

  std::function<void(int)> exitHandler = [](int status) { common::ExitProcess(status); };
  std::vector<std::string> secrets;

  // Copy the slot under the lock so the callback runs unlocked.
  template <class F>
  F slot(F Impl::*member) {
    std::lock_guard lock(slotMutex);
    return this->*member;
  }
  template <class F>
  void setSlot(F Impl::*member, F callback) {
    std::lock_guard lock(slotMutex);
    this->*member = std::move(callback);
  }
};

TPClient::TPClient(std::string pluginId, bool logging)
    : PluginID(std::move(pluginId)), Logging(logging), m_impl(std::make_unique<Impl>()) {}

TPClient::~TPClient() { Close(); }

std::unique_ptr<TPClient> NewClient(std::string pluginId, bool logging) {
  return std::make_unique<TPClient>(std::move(pluginId), logging);
}

std::shared_ptr<const TP_Settings> TPClient::Settings() const {
  std::lock_guard lock(m_impl->settingsMutex);
  return m_impl->settings;
}

std::string TPClient::Setting(const std::string& name) const {
  auto settings = Settings();
  auto it = settings->find(name);
  return it == settings->end() ? std::string() : it->second;
}

void TPClient::OnAction(ActionCallback callback) { m_impl->setSlot(&Impl::onAction, std::move(callback)); }
void TPClient::OnBroadcast(BroadcastCallback callback) { m_impl->setSlot(&Impl::onBroadcast, std::move(callback)); }
void TPClient::OnSettings(SettingsCallback callback) { m_impl->setSlot(&Impl::onSettings, std::move(callback)); }
void TPClient::OnNotificationClicked(NotificationCallback callback) {
  m_impl->setSlot(&Impl::onNotificationClicked, std::move(callback));
}
void TPClient::OnListChange(ListChangeCallback callback) { m_impl->setSlot(&Impl::onListChange, std::move(callback)); }

void TPClient::SetSecretSettings(std::vector<std::string> names) { m_impl->secrets = std::move(names); }
void TPClient::SetExitHandler(std::function<void(int)> handler) { m_impl->exitHandler = std::move(handler); }

common::Status TPClient::Connect() {
  boost::system::error_code ec;
  tcp::resolver resolver(m_impl->ioc);
  auto endpoints = resolver.resolve(Host, Port, tcp::resolver::numeric_service, ec);
  if (!ec) asio::connect(m_impl->socket, endpoints, ec);
  if (ec) return common::Status::Fail(ec.message());
  // Every write is whole messages: a small one must not wait for the acknowledgement of the one
  // before it (Nagle's algorithm against Touch Portal's delayed acknowledgements costs up to
  // 40 ms per state).
  boost::system::error_code ignored;
  m_impl->socket.set_option(tcp::no_delay(true), ignored);
  m_impl->connected = true;

  auto sent = Send(common::json::Encode(PairRequest{"pair", PluginID}));
  if (!sent) return sent;

  m_impl->reader = std::thread([this] { listen(); });
  return {};
}

common::Status TPClient::Send(std::string_view payload) {
  // The payload and its line feed leave in one system call.
  const std::array<asio::const_buffer, 2> framed = {asio::buffer(payload), asio::buffer("\n", 1)};
  return write(framed);
}

common::Status TPClient::SendLines(std::string_view lines) {
  return write(std::array<asio::const_buffer, 1>{asio::buffer(lines)});
}

template <class Buffers>
common::Status TPClient::write(const Buffers& buffers) {
  boost::system::error_code ec;
  if (!m_impl->connected) {
    ec = asio::error::not_connected;
  } else {
    std::lock_guard lock(m_impl->writeMutex);
    asio::write(m_impl->socket, buffers, ec);
  }
  if (ec) {
    common::Log("There was an error sending payload " + ec.message());
    return common::Status::Fail(ec.message());
  }
  return {};
}

void TPClient::UpdateState(std::string_view state_id, std::string_view value) {
  std::string line;
  AppendStateUpdate(line, state_id, value);
  (void)SendLines(line);
}

void AppendStateUpdate(std::string& out, std::string_view state_id, std::string_view value) {
  // The bytes of StateUpdatePayload's encoding, written without building the record.
  out += R"({"type":"stateUpdate","id":)";
  common::json::WriteString(out, state_id);
  out += R"(,"name":"","value":)";
  common::json::WriteString(out, value);
  out += "}\n";
}

void AppendTriggerEvent(std::string& out, std::string_view event_id, std::span<const LocalState> states) {
  out += R"({"type":"triggerEvent","eventId":)";
  common::json::WriteString(out, event_id);
  out += R"(,"states":{)";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out += ',';
    common::json::WriteString(out, states[i].id);
    out += ':';
    common::json::WriteString(out, states[i].value);
  }
  out += "}}\n";
}

void TPClient::UpdateChoice(const std::string& choice_list_id, const std::vector<std::string>& value) {
  (void)Send(common::json::Encode(ChoiceUpdatePayload{"choiceUpdate", choice_list_id, "", value}));
}

void TPClient::SendNotifcation(const std::string& id, const std::string& title, const std::string& msg,
                               const std::vector<Notification_Option>& options) {
  (void)Send(common::json::Encode(Notification{"showNotification", id, title, msg, options}));
}

void TPClient::Close() {
  if (!m_impl || !m_impl->reader.joinable()) return;
  m_impl->closing = true;
  // Shutting down wakes the blocked read without touching the socket object the reader uses.
  boost::system::error_code ignored;
  m_impl->socket.shutdown(tcp::socket::shutdown_both, ignored);
  m_impl->reader.join();
  m_impl->socket.close(ignored);
}

void TPClient::listen() {
  std::vector<char> chunk(kReadChunk);
  LineFramer framer(kMaxLineBytes);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = m_impl->socket.read_some(asio::buffer(chunk), ec);
    if (ec) {
      if (m_impl->closing) return;
      common::Log("Connection closed: " + ec.message() + "\n");
      common::Done().Send();
      return;
    }
    framer.Feed(
        std::string_view(chunk.data(), n),
        [this](std::string_view line) {
          // One message that cannot be handled (out of memory, a failing callback) must not end
          // the reader: the next one may well be closePlugin.
          try {
            handleLine(line);
          } catch (const std::exception& e) {
            common::Log(std::string("Dropped a message from Touch Portal: ") + e.what());
          } catch (...) {
            common::Log("Dropped a message from Touch Portal: unknown error");
          }
        },
        [] {
          common::Log("Discarding a message from Touch Portal longer than " + std::to_string(kMaxLineBytes) + " bytes");
        });
  }
}

// Every record a message can be, filled from one parse; the handler of the message's type reads
// its own.
struct TPClient::Inbound {
  TypeProbe probe;
  TP_Pairing_Response info;
  TP_Settings_Message settings;
  TP_Action action;
  TP_Broadcast broadcast;
  TP_List_Change_Message listChange;
  NotificationResponse click;
  std::array<common::json::DecodeResult, 7> results;

  explicit Inbound(std::string_view line)
      : results(common::json::DecodeEach(line, probe, info, settings, action, broadcast, listChange, click)) {}
};

void TPClient::handleLine(std::string_view line) {
  if (Logging) common::Log("TP: " + masked(line) + "\n");

  using Handler = void (*)(TPClient & client, Inbound & in);
  static const std::unordered_map<std::string_view, Handler> kHandlers = {
      // Pairing and settings
      {"info", [](TPClient& c, Inbound& in) { c.infoHandler(in.info, in.results[1]); }},
      {"settings", [](TPClient& c, Inbound& in) { c.settingsHandler(in.settings, in.results[2]); }},
      // What the user does on a deck
      {"action", [](TPClient& c, Inbound& in) { c.actionHandler(in.action, in.results[3]); }},
      {"broadcast", [](TPClient& c, Inbound& in) { c.broadcastHandler(in.broadcast, in.results[4]); }},
      {"listChange", [](TPClient& c, Inbound& in) { c.listChangeHandler(in.listChange, in.results[5]); }},
      {"notificationOptionClicked", [](TPClient& c, Inbound& in) { c.notificationHandler(in.click, in.results[6]); }},
      // The end
      {"closePlugin", [](TPClient& c, Inbound&) { c.closeHandler(); }},
  };

  Inbound in(line);
  // A line that is not one JSON value has no type and is dropped; so are unknown types.
  if (const auto it = kHandlers.find(in.probe.Type); it != kHandlers.end()) it->second(*this, in);
}

void TPClient::closeHandler() {
  common::Log("Touch Portal requested to close the plugin");
  m_impl->exitHandler(0);
}

void TPClient::publishSettings(const Raw_TP_Settings& raw) {
  auto settings = std::make_shared<const TP_Settings>(normalizeSettings(raw));
  std::lock_guard lock(m_impl->settingsMutex);
  m_impl->settings = std::move(settings);
}

void TPClient::infoHandler(TP_Pairing_Response& response, const common::json::DecodeResult& result) {
  if (!result.ok()) {
    common::Log("Failed to parse response as JSON: " + result.error() + "\n");
    return;
  }
  if (response.Status != "paired") return;
  common::Log("Paired with Touch Portal ✅");
  m_pluginVersion = response.PluginVersion;
  if (response.Settings) {
    publishSettings(*response.Settings);
    if (Logging) {
      // Two blanks and "map[": the settings line's fixed format (kept on purpose, see NAMING.md).
      std::string line = "Settings:  map[";
      bool first = true;
      for (const auto& [name, value] : *Settings()) {
        if (!first) line += ' ';
        first = false;
        bool secret = false;
        for (const auto& s : m_impl->secrets) secret = secret || common::EqualFold(s, name);
        line += name + ":" + (secret && !value.empty() ? std::string(kMask) : value);
      }
      common::Log(line + "]");
    }
  }
  common::Connected().Send();
}

void TPClient::settingsHandler(TP_Settings_Message& settings, const common::json::DecodeResult& result) {
  if (!result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error() + "\n");
    return;
  }
  publishSettings(settings.Values);
  common::Log("Plugin Settings Updated");
  if (auto callback = m_impl->slot(&Impl::onSettings)) callback();
}

void TPClient::actionHandler(TP_Action& action, const common::json::DecodeResult& result) {
  if (!result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error() + "\n");
    return;
  }
  if (action.PluginID != PluginID) return;
  if (auto callback = m_impl->slot(&Impl::onAction)) callback(std::move(action));
}

void TPClient::listChangeHandler(TP_List_Change_Message& change, const common::json::DecodeResult& result) {
  if (!result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error() + "\n");
    return;
  }
  if (change.PluginID != PluginID) return;
  if (auto callback = m_impl->slot(&Impl::onListChange)) callback(std::move(change));
}

void TPClient::broadcastHandler(TP_Broadcast& broadcast, const common::json::DecodeResult& result) {
  if (!result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error() + "\n");
    return;
  }
  if (auto callback = m_impl->slot(&Impl::onBroadcast)) callback(std::move(broadcast));
}

void TPClient::notificationHandler(NotificationResponse& response, const common::json::DecodeResult&) {
  // A click is worth handling with whatever members had the right type.
  if (auto callback = m_impl->slot(&Impl::onNotificationClicked)) callback(std::move(response));
}

namespace {

bool IsSecret(std::string_view key, const void* context) {
  for (const auto& name : *static_cast<const std::vector<std::string>*>(context)) {
    if (common::EqualFold(name, key)) return true;
  }
  return false;
}

}  // namespace

// The debug echo of a message, with the values of secret settings masked.
std::string TPClient::masked(std::string_view message) const {
  const auto& secrets = m_impl->secrets;
  bool mayHoldSecret = false;
  for (const auto& name : secrets) mayHoldSecret = mayHoldSecret || common::ContainsFold(message, name);
  // Most messages never name a secret setting: echo them without parsing.
  if (!mayHoldSecret) return std::string(message);
  std::string out;
  if (common::json::MaskMembers(message, &IsSecret, &secrets, kMask, out)) return out;
  // Unparseable text can't be masked member by member; don't echo it if it may hold a secret.
  if (!common::json::IsValid(message)) {
    return "(" + std::to_string(message.size()) + " bytes withheld: may hold a secret setting)";
  }
  return std::string(message);
}

TP_Settings normalizeSettings(const Raw_TP_Settings& input) {
  TP_Settings settings;
  for (const auto& object : input) {
    for (const auto& [name, value] : object) settings[name] = value;
  }
  return settings;
}

}  // namespace tp
