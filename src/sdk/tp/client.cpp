// The Touch Portal client: pairing, the reader thread, the handlers and the outbound messages.

#include "sdk/tp/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/signal.hpp"
#include "common/text.hpp"
#include "sdk/tp/line_framer.hpp"

#ifndef _WIN32
#include <cerrno>
#include <sys/socket.h>
#endif

namespace tp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kMask = "********";
// How long closing waits for the queued messages to be written.
constexpr std::chrono::milliseconds kFlushBound{500};

// Every text value goes out through here: cut to kMaxValueBytes, then written as a JSON string.
void WriteValue(std::string& out, std::string_view text) { common::json::WriteString(out, BoundedValue(text)); }

// `member` (the comma, the quoted key and the colon) and then `text` as a value.
void WriteValueMember(std::string& out, std::string_view member, std::string_view text) {
  out += member;
  WriteValue(out, text);
}

// Make room for `size` more bytes at the end of `out`; where they start.
char* Grow(std::string& out, std::size_t size) {
  const std::size_t at = out.size();
  // Growing by at least half keeps a batch of many lines from being copied once per line.
  if (at + size > out.capacity()) out.reserve(std::max(at + size, out.capacity() + out.capacity() / 2));
  out.resize(at + size);
  return out.data() + at;
}

// Copy `piece` to `at`; after it. A piece known when compiled is copied without a call.
char* Put(char* at, std::string_view piece) {
  std::memcpy(at, piece.data(), piece.size());
  return at + piece.size();
}

// `before` and then `text` as a JSON string; a text that needs no escaping is copied whole.
template <std::size_t N>
void AppendQuoted(std::string& out, const char (&before)[N], std::string_view text) {
  if (common::json::IsPlainString(text)) {
    char* at = Put(Grow(out, N - 1 + text.size() + 2), std::string_view(before, N - 1));
    *at = '"';
    *Put(at + 1, text) = '"';
    return;
  }
  out.append(before, N - 1);
  common::json::WriteString(out, text);
}

}  // namespace

std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view BoundedValue(std::string_view text) { return CutAtCharacter(text, kMaxValueBytes); }

struct TPClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  bool connected = false;  // set once by Connect, before the reader and writer start
  std::thread reader;
  std::atomic<bool> closing{false};

  // The outbound queue: whole messages, written in order by the writer thread alone.
  std::mutex queueMutex;
  std::condition_variable wake;      // the writer: messages wait, or stopping
  std::condition_variable progress;  // senders and flushes: the writer finished a write
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;  // queued or being written, not yet written
  bool writing = false;         // a write to the socket is under way: the writer's or a sender's own
  bool stopping = false;        // Close: the writer ends once the queue is empty
  bool stalled = false;         // a sender waited out the wait: senders drop until a write is done
  bool dropLogged = false;      // the drops since the last finished write have been told
  std::thread::id readerId;     // the reader thread, whose sends never wait
  std::thread writer;

  mutable std::mutex settingsMutex;
  std::shared_ptr<const TP_Settings> settings = std::make_shared<const TP_Settings>();

  std::mutex slotMutex;
  ActionCallback onAction;
  BroadcastCallback onBroadcast;
  SettingsCallback onSettings;
  NotificationCallback onNotificationClicked;
  ConnectorCallback onConnectorChange;

  // Touch Portal's short ids of our connectors, by long id.
  mutable std::mutex shortIdMutex;
  std::map<std::string, std::string, std::less<>> shortIds;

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

void TPClient::OnConnectorChange(ConnectorCallback callback) {
  m_impl->setSlot(&Impl::onConnectorChange, std::move(callback));
}

std::string TPClient::ShortConnectorIdOf(std::string_view connectorId) const {
  std::lock_guard lock(m_impl->shortIdMutex);
  const auto it = m_impl->shortIds.find(connectorId);
  return it == m_impl->shortIds.end() ? std::string() : it->second;
}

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

  m_impl->writer = std::thread([this] { writeLoop(); });
  auto sent = Send(common::json::Encode(PairRequest{"pair", PluginID}));
  if (!sent) return sent;

  m_impl->reader = std::thread([this] { listen(); });
  return {};
}

common::Status TPClient::Send(std::string_view payload) {
  std::string line;
  line.reserve(payload.size() + 1);
  line.append(payload);
  line += '\n';
  return enqueue(line, &line);
}

common::Status TPClient::SendLines(std::string_view lines) { return enqueue(lines, nullptr); }

common::Status TPClient::enqueue(std::string_view lines, std::string* owned) {
  const auto fail = [](const std::string& description) {
    common::Log("There was an error sending payload " + description);
    return common::Status::Fail(description);
  };
  if (!m_impl->connected) return fail(boost::system::error_code(asio::error::not_connected).message());
  if (lines.empty()) return {};
  auto& q = *m_impl;
  std::unique_lock lock(q.queueMutex);
  // One message longer than the bound still goes out when nothing else waits.
  const auto fits = [&] { return q.queuedBytes == 0 || q.queuedBytes + lines.size() <= MaxQueuedBytes; };
  if (!fits() && !q.stopping) {
    // The reader must go on reading (closePlugin may be next), and once one sender has waited
    // out the wait, the others do not wait for the same stalled Touch Portal again.
    const bool wait = std::this_thread::get_id() != q.readerId && !q.stalled;
    if (!wait || !q.progress.wait_for(lock, SendWait, [&] { return fits() || q.stopping; })) {
      q.stalled = q.stalled || wait;
      const bool told = std::exchange(q.dropLogged, true);
      lock.unlock();
      const std::string description =
          "(dropped): Touch Portal took no data for " + std::to_string(SendWait.count()) + " ms and its queue is full";
      if (!told) common::Log("There was an error sending payload " + description);
      return common::Status::Fail(description);
    }
  }
  if (q.stopping) {
    lock.unlock();
    return fail("(dropped): the connection to Touch Portal is closing");
  }
#ifndef _WIN32
  // Nothing waits and nothing is being written: the sender writes the lines itself, sparing them
  // the hop to the writer thread, as far as the socket takes them at once; what it does not take
  // goes to the head of the queue. (Windows has no send that never blocks on a blocking socket:
  // there every message goes through the writer thread.)
  if (q.queue.empty() && !q.writing) return sendNow(lines, lock);
#endif
  q.queuedBytes += lines.size();
  // Only what waits is copied, unless it can be taken over.
  q.queue.push_back(owned ? std::move(*owned) : std::string(lines));
  lock.unlock();
  q.wake.notify_one();
  return {};
}

#ifndef _WIN32
common::Status TPClient::sendNow(std::string_view lines, std::unique_lock<std::mutex>& lock) {
  auto& q = *m_impl;
  q.writing = true;
  q.queuedBytes += lines.size();
  lock.unlock();
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  constexpr int kFlags = MSG_DONTWAIT;  // SIGPIPE is ignored (common::StartOutput)
#endif
  std::size_t sent = 0;
  int error = 0;
  while (sent < lines.size()) {
    const ssize_t n = ::send(q.socket.native_handle(), lines.data() + sent, lines.size() - sent, kFlags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      break;
    }
  }
  if (error && !q.closing) {
    common::Log("There was an error sending payload " +
                boost::system::error_code(error, boost::system::system_category()).message());
  }
  lock.lock();
  q.writing = false;
  if (sent < lines.size() && !error) {
    // The rest goes before whatever other senders queued meanwhile, which came later.
    q.queuedBytes -= sent;
    q.queue.push_front(std::string(lines.substr(sent)));
  } else {
    q.queuedBytes -= lines.size();
    q.stalled = false;
    q.dropLogged = false;
  }
  const bool wake = !q.queue.empty() || q.stopping;
  lock.unlock();
  q.progress.notify_all();
  if (wake) q.wake.notify_one();
  return {};
}
#endif

void TPClient::writeLoop() {
  auto& q = *m_impl;
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  std::unique_lock lock(q.queueMutex);
  for (;;) {
    // A sender's own write finishes first: its rest may still come to the head of the queue.
    q.wake.wait(lock, [&] { return !q.writing && (!q.queue.empty() || q.stopping); });
    if (q.queue.empty()) return;  // stopping, and everything written
    // Whatever waits leaves in one write: each message whole, in the order queued.
    std::size_t bytes = 0;
    while (!q.queue.empty()) {
      bytes += q.queue.front().size();
      batch.push_back(std::move(q.queue.front()));
      q.queue.pop_front();
    }
    q.writing = true;
    lock.unlock();
    buffers.clear();
    for (const auto& lines : batch) buffers.push_back(asio::buffer(lines));
    boost::system::error_code ec;
    asio::write(q.socket, buffers, ec);
    batch.clear();
    if (ec && !q.closing) common::Log("There was an error sending payload " + ec.message());
    lock.lock();
    q.writing = false;
    q.queuedBytes -= bytes;
    q.stalled = false;
    q.dropLogged = false;
    q.progress.notify_all();
  }
}

void TPClient::flush(std::chrono::milliseconds bound) {
  auto& q = *m_impl;
  std::unique_lock lock(q.queueMutex);
  q.progress.wait_for(lock, bound, [&] { return q.queuedBytes == 0; });
}

void TPClient::UpdateState(std::string_view state_id, std::string_view value) {
  std::string line;
  AppendStateUpdate(line, state_id, value);
  (void)SendLines(line);
}

void AppendStateUpdate(std::string& out, std::string_view state_id, std::string_view value) {
  // The bytes of StateUpdatePayload's encoding, written without building the record.
  value = BoundedValue(value);
  // Ids and most values need no escaping: the line is then its fixed pieces and theirs, copied
  // whole after one check of the room.
  if (common::json::IsPlainString(state_id) && common::json::IsPlainString(value)) {
    static constexpr std::string_view kHead = R"({"type":"stateUpdate","id":")";
    static constexpr std::string_view kMiddle = R"(","name":"","value":")";
    static constexpr std::string_view kTail = "\"}\n";
    char* at = Grow(out, kHead.size() + state_id.size() + kMiddle.size() + value.size() + kTail.size());
    Put(Put(Put(Put(Put(at, kHead), state_id), kMiddle), value), kTail);
    return;
  }
  out += R"({"type":"stateUpdate","id":)";
  common::json::WriteString(out, state_id);
  out += R"(,"name":"","value":)";
  common::json::WriteString(out, value);
  out += "}\n";
}

void AppendTriggerEvent(std::string& out, std::string_view event_id, std::span<const LocalState> states) {
  AppendQuoted(out, R"({"type":"triggerEvent","eventId":)", event_id);
  out += R"(,"states":{)";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out += ',';
    AppendQuoted(out, "", states[i].id);
    AppendQuoted(out, ":", BoundedValue(states[i].value));
  }
  out += "}}\n";
}

void AppendChoiceUpdate(std::string& out, std::string_view list_id, std::span<const std::string> choices) {
  // The bytes of ChoiceUpdatePayload's encoding, except that no choices are an empty list: Touch
  // Portal requires a list, and one that refuses the line keeps showing the old choices.
  out += R"({"type":"choiceUpdate","id":)";
  common::json::WriteString(out, list_id);
  out += R"(,"name":"","value":[)";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ',';
    WriteValue(out, choices[i]);
  }
  out += "]}\n";
}

void AppendNotification(std::string& out, std::string_view id, std::string_view title, std::string_view msg,
                        std::span<const Notification_Option> options) {
  // The bytes of Notification's encoding, with no options as an empty list.
  out += R"({"type":"showNotification","notificationId":)";
  common::json::WriteString(out, id);
  WriteValueMember(out, R"(,"title":)", title);
  WriteValueMember(out, R"(,"msg":)", msg);
  out += R"(,"options":[)";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    common::json::WriteString(out, options[i].ID);
    WriteValueMember(out, R"(,"title":)", options[i].Title);
    out += '}';
  }
  out += "]}\n";
}

void AppendCreateState(std::string& out, std::string_view state_id, std::string_view desc,
                       std::string_view default_value, std::string_view parent_group) {
  out += R"({"type":"createState","id":)";
  common::json::WriteString(out, state_id);
  WriteValueMember(out, R"(,"desc":)", desc);
  WriteValueMember(out, R"(,"defaultValue":)", default_value);
  WriteValueMember(out, R"(,"parentGroup":)", parent_group);
  out += "}\n";
}

void TPClient::UpdateChoice(const std::string& choice_list_id, const std::vector<std::string>& value) {
  std::string line;
  AppendChoiceUpdate(line, choice_list_id, value);
  (void)SendLines(line);
}

void TPClient::SendNotifcation(const std::string& id, const std::string& title, const std::string& msg,
                               const std::vector<Notification_Option>& options) {
  std::string line;
  AppendNotification(line, id, title, msg, options);
  (void)SendLines(line);
}

void TPClient::Close() {
  if (!m_impl || !m_impl->writer.joinable()) return;
  // What was sent before goes out first, unless Touch Portal takes nothing.
  flush(kFlushBound);
  {
    std::lock_guard lock(m_impl->queueMutex);
    m_impl->stopping = true;
  }
  m_impl->wake.notify_all();
  m_impl->progress.notify_all();
  m_impl->closing = true;
  // Shutting down wakes the blocked read and write without touching the socket object the
  // threads use.
  boost::system::error_code ignored;
  m_impl->socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (m_impl->reader.joinable()) m_impl->reader.join();
  m_impl->writer.join();
  m_impl->socket.close(ignored);
}

void TPClient::listen() {
  {
    std::lock_guard lock(m_impl->queueMutex);
    m_impl->readerId = std::this_thread::get_id();
  }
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
  NotificationResponse click;
  ConnectorChange connector;
  ShortConnectorId shortId;
  std::array<common::json::DecodeResult, 8> results;

  explicit Inbound(std::string_view line)
      : results(common::json::DecodeEach(line, probe, info, settings, action, broadcast, click, connector, shortId)) {}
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
      {"notificationOptionClicked", [](TPClient& c, Inbound& in) { c.notificationHandler(in.click, in.results[5]); }},
      {"connectorChange", [](TPClient& c, Inbound& in) { c.connectorHandler(in.connector); }},
      {"shortConnectorIdNotification", [](TPClient& c, Inbound& in) { c.shortIdHandler(in.shortId); }},
      // The end
      {"closePlugin", [](TPClient& c, Inbound&) { c.closeHandler(); }},
  };

  Inbound in(line);
  // A line that is not one JSON value has no type and is dropped; so are unknown types.
  if (const auto it = kHandlers.find(in.probe.Type); it != kHandlers.end()) it->second(*this, in);
}

void TPClient::closeHandler() {
  common::Log("Touch Portal requested to close the plugin");
  // The messages sent before the request go out before the process ends, within a bound.
  flush(kFlushBound);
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

void TPClient::connectorHandler(ConnectorChange& change) {
  // A move is worth handling with whatever members had the right type: the value is read by its
  // receiver, as a number or as a text.
  if (change.PluginID != PluginID) return;
  if (auto callback = m_impl->slot(&Impl::onConnectorChange)) callback(std::move(change));
}

void TPClient::shortIdHandler(ShortConnectorId& notification) {
  if (notification.PluginID != PluginID || notification.ConnectorID.empty()) return;
  std::lock_guard lock(m_impl->shortIdMutex);
  auto& ids = m_impl->shortIds;
  if (const auto it = ids.find(notification.ConnectorID); it != ids.end()) {
    it->second = std::move(notification.ShortID);
  } else if (ids.size() < kMaxShortConnectorIds) {
    ids.emplace(std::move(notification.ConnectorID), std::move(notification.ShortID));
  }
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
