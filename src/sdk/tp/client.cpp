#include "sdk/tp/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "common/signal.hpp"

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
void TPClient::OnBroadcast(BroadcastCallback callback) {
  m_impl->setSlot(&Impl::onBroadcast, std::move(callback));
}
void TPClient::OnSettings(SettingsCallback callback) { m_impl->setSlot(&Impl::onSettings, std::move(callback)); }
void TPClient::OnNotificationClicked(NotificationCallback callback) {
  m_impl->setSlot(&Impl::onNotificationClicked, std::move(callback));
}
void TPClient::OnListChange(ListChangeCallback callback) {
  m_impl->setSlot(&Impl::onListChange, std::move(callback));
}

void TPClient::SetSecretSettings(std::vector<std::string> names) { m_impl->secrets = std::move(names); }
void TPClient::SetExitHandler(std::function<void(int)> handler) { m_impl->exitHandler = std::move(handler); }

common::Status TPClient::Connect() {
  boost::system::error_code ec;
  tcp::resolver resolver(m_impl->ioc);
  auto endpoints = resolver.resolve(Host, Port, tcp::resolver::numeric_service, ec);
  if (!ec) asio::connect(m_impl->socket, endpoints, ec);
  if (ec) return common::Status::Fail(ec.message());
  m_impl->connected = true;

  auto sent = Send(common::json::Encode(PairRequest{"pair", PluginID}));
  if (!sent) return sent;

  m_impl->reader = std::thread([this] { listen(); });
  return {};
}

common::Status TPClient::Send(std::string_view payload) {
  std::string framed;
  framed.reserve(payload.size() + 1);
  framed.append(payload);
  framed += '\n';

  boost::system::error_code ec;
  if (!m_impl->connected) {
    ec = asio::error::not_connected;
  } else {
    std::lock_guard lock(m_impl->writeMutex);
    asio::write(m_impl->socket, asio::buffer(framed), ec);
  }
  if (ec) {
    common::Log("There was an error sending payload " + ec.message());
    return common::Status::Fail(ec.message());
  }
  return {};
}

void TPClient::UpdateState(const std::string& state_id, const std::string& value) {
  (void)Send(common::json::Encode(StateUpdatePayload{"stateUpdate", state_id, "", value}));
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

// Touch Portal writes messages back to back and splits long ones over several reads, so the
// stream is framed by line feeds; each complete line is one message.
void TPClient::listen() {
  std::vector<char> chunk(kReadChunk);
  std::string pending;
  bool discarding = false;  // inside a line that grew past kMaxLineBytes
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = m_impl->socket.read_some(asio::buffer(chunk), ec);
    if (ec) {
      if (m_impl->closing) return;
      common::Log("Connection closed: " + ec.message() + "\n");
      common::Done().Send();
      return;
    }
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      auto newline = data.find('\n');
      if (discarding) {
        if (newline == std::string_view::npos) break;
        discarding = false;
        data.remove_prefix(newline + 1);
        continue;
      }
      if (newline == std::string_view::npos) {
        pending.append(data);
        if (pending.size() > kMaxLineBytes) {
          common::Log("Discarding a message from Touch Portal longer than " +
                      std::to_string(kMaxLineBytes) + " bytes");
          pending.clear();
          pending.shrink_to_fit();
          discarding = true;
        }
        break;
      }
      std::string_view line = data.substr(0, newline);
      data.remove_prefix(newline + 1);
      if (!pending.empty()) {
        pending.append(line);
        if (pending.size() > kMaxLineBytes) {
          common::Log("Discarding a message from Touch Portal longer than " +
                      std::to_string(kMaxLineBytes) + " bytes");
        } else {
          handleLine(pending);
        }
        pending.clear();
      } else {
        handleLine(line);
      }
    }
  }
}

void TPClient::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;

  if (Logging) common::Log("TP: " + masked(line) + "\n");

  TypeProbe probe;
  (void)common::json::Decode(line, probe);
  const std::string& type = probe.Type;
  if (type == "info") {
    infoHandler(line);
  } else if (type == "action") {
    actionHandler(line);
  } else if (type == "settings") {
    settingsHandler(line);
  } else if (type == "broadcast") {
    broadcastHandler(line);
  } else if (type == "listChange") {
    listChangeHandler(line);
  } else if (type == "notificationOptionClicked") {
    notificationHandler(line);
  } else if (type == "closePlugin") {
    common::Log("Touch Portal requested to close the plugin");
    m_impl->exitHandler(0);
  }
}

void TPClient::publishSettings(const Raw_TP_Settings& raw) {
  auto settings = std::make_shared<const TP_Settings>(normalizeSettings(raw));
  std::lock_guard lock(m_impl->settingsMutex);
  m_impl->settings = std::move(settings);
}

void TPClient::infoHandler(std::string_view message) {
  TP_Pairing_Response response;
  if (auto result = common::json::Decode(message, response); !result.ok()) {
    common::Log("Failed to parse response as JSON: " + result.error + "\n");
    return;
  }
  if (response.Status != "paired") return;
  common::Log("Paired with Touch Portal ✅");
  m_pluginVersion = response.PluginVersion;
  if (response.Settings) {
    publishSettings(*response.Settings);
    if (Logging) {
      std::string line = "Settings:  map[";
      bool first = true;
      for (const auto& [name, value] : *Settings()) {
        if (!first) line += ' ';
        first = false;
        bool secret = false;
        for (const auto& s : m_impl->secrets) secret = secret || common::json::EqualFold(s, name);
        line += name + ":" + (secret && !value.empty() ? std::string(kMask) : value);
      }
      common::Log(line + "]");
    }
  }
  common::Connected().Send();
}

void TPClient::settingsHandler(std::string_view message) {
  TP_Settings_Message settings;
  if (auto result = common::json::Decode(message, settings); !result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error + "\n");
    return;
  }
  publishSettings(settings.Values);
  common::Log("Plugin Settings Updated");
  if (auto callback = m_impl->slot(&Impl::onSettings)) callback();
}

void TPClient::actionHandler(std::string_view message) {
  TP_Action action;
  if (auto result = common::json::Decode(message, action); !result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error + "\n");
    return;
  }
  if (action.PluginID != PluginID) return;
  if (auto callback = m_impl->slot(&Impl::onAction)) callback(std::move(action));
}

void TPClient::listChangeHandler(std::string_view message) {
  TP_List_Change_Message change;
  if (auto result = common::json::Decode(message, change); !result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error + "\n");
    return;
  }
  if (change.PluginID != PluginID) return;
  if (auto callback = m_impl->slot(&Impl::onListChange)) callback(std::move(change));
}

void TPClient::broadcastHandler(std::string_view message) {
  TP_Broadcast broadcast;
  if (auto result = common::json::Decode(message, broadcast); !result.ok()) {
    common::Log("Failed to parse message as JSON: " + result.error + "\n");
    return;
  }
  if (auto callback = m_impl->slot(&Impl::onBroadcast)) callback(std::move(broadcast));
}

void TPClient::notificationHandler(std::string_view message) {
  NotificationResponse response;
  // A click is worth handling with whatever members had the right type.
  (void)common::json::Decode(message, response);
  if (auto callback = m_impl->slot(&Impl::onNotificationClicked)) callback(std::move(response));
}

namespace {

bool MaskSecrets(common::json::Value& v, const std::vector<std::string>& secrets) {
  bool changed = false;
  for (auto& [key, item] : v.members) {
    bool secret = false;
    for (const auto& s : secrets) secret = secret || common::json::EqualFold(s, key);
    if (secret && item.kind == common::json::Value::Kind::String && !item.text.empty()) {
      item.text = kMask;
      changed = true;
    } else {
      changed = MaskSecrets(item, secrets) || changed;
    }
  }
  for (auto& item : v.items) changed = MaskSecrets(item, secrets) || changed;
  return changed;
}

}  // namespace

// The debug echo of a message, with the values of secret settings masked.
std::string TPClient::masked(std::string_view message) const {
  const auto& secrets = m_impl->secrets;
  if (secrets.empty()) return std::string(message);
  auto tree = common::json::Parse(message);
  if (!tree) {
    // Unparseable text can't be masked member by member; don't echo it if it may hold a secret.
    std::string lower(message);
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (auto s : secrets) {
      for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower.find(s) != std::string::npos) return "(" + std::to_string(message.size()) + " bytes withheld: may hold a secret setting)";
    }
    return std::string(message);
  }
  if (!MaskSecrets(*tree, secrets)) return std::string(message);
  std::string out;
  common::json::WriteValue(out, *tree);
  return out;
}

TP_Settings normalizeSettings(const Raw_TP_Settings& input) {
  TP_Settings settings;
  for (const auto& object : input) {
    for (const auto& [name, value] : object) settings[name] = value;
  }
  return settings;
}

}  // namespace tp
