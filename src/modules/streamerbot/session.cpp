// The session's greeting, authentication, reply table and inbound routing: every message of the
// connection, handled on its I/O thread as it is read. One parse fills the records a message can
// be that the session needs now; its kind picks the one that is used.

#include "modules/streamerbot/session.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/globals.hpp"
#include "modules/streamerbot/parts/action_list.hpp"
#include "modules/streamerbot/parts/chat.hpp"
#include "modules/streamerbot/parts/ad_breaks.hpp"
#include "modules/streamerbot/parts/alert_subscriptions.hpp"
#include "modules/streamerbot/parts/code_triggers.hpp"
#include "modules/streamerbot/parts/deck_health.hpp"
#include "modules/streamerbot/parts/session_counters.hpp"
#include "modules/streamerbot/parts/twitch_moments.hpp"
#include "modules/streamerbot/parts/watched_globals.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "modules/streamerbot/transport/crypto.hpp"

namespace sb {

namespace {

// The id of our GetEvents request.
constexpr std::string_view kGetEventsId = "getEvents";

// State lines of this many bytes are written without waiting for the rest of the batch.
constexpr std::size_t kStatesBatchBytes = 64 * 1024;

// The parts of every session, in the order they are asked: a new feature is one more line.
std::vector<std::unique_ptr<Part>> MakeParts(Session& session) {
  std::vector<std::unique_ptr<Part>> parts;
  parts.push_back(std::make_unique<ActionListPart>(session));
  parts.push_back(std::make_unique<AlertsPart>(session));
  parts.push_back(std::make_unique<GlobalsPart>(session));
  parts.push_back(std::make_unique<HealthPart>(session));
  parts.push_back(std::make_unique<CodeTriggersPart>(session));
  parts.push_back(std::make_unique<MomentsPart>(session));
  parts.push_back(std::make_unique<CountersPart>(session));
  parts.push_back(std::make_unique<ChatPart>(session));
  parts.push_back(std::make_unique<AdBreaksPart>(session));
  return parts;
}

}  // namespace

Session::Session(SB_Client& client, std::shared_ptr<Connection> connection)
    : m_client(client), m_tp(client.m_tp), m_connection(std::move(connection)) {
  // Every reply we know by its id, whenever it comes: the session's own, then the parts'.
  Route("Subscribe", [](InboundMessage& in, std::string_view) {
    if (in.Head.Status != "ok") return false;
    common::Log("Subscribed to SB events ✅");
    return true;
  });
  Route("UnSubscribe", [this](InboundMessage& in, std::string_view) {
    if (in.Head.Status != "ok" || (m_phase != Phase::AskingEvents && m_phase != Phase::Subscribed)) return false;
    common::Log("Unsubscribed from SB events ✅");
    return true;
  });
  Route(
      std::string(kGetEventsId), [this](InboundMessage& in, std::string_view) { return eventsReply(in); },
      kReadsOffered);
  m_parts = MakeParts(*this);
}

Session::~Session() {
  // The connection goes first (see the header): no handler may run while the parts go.
  m_connection.reset();
}

AlertGroups Session::AlertGroupsOn() const { return m_client.m_alertGroups.load(); }
bool Session::GlobalsOn() const { return m_client.m_globalsOn.load(std::memory_order_relaxed); }
bool Session::DeckOn() const { return m_client.deckOn(); }
bool Session::HideDisabled() const { return m_client.Settings().Ignored_Disabled_Actions; }
GlobalsWatch Session::WatchedGlobals() const { return m_client.watchedGlobals(); }
SessionLimits Session::Limits() const { return m_client.limits(); }
GlobalStates& Session::Globals() { return m_client.m_globalStates; }
SessionCounts& Session::Counts() { return m_client.m_sessionCounts; }
AdCountdowns& Session::Ads() { return m_client.m_ads; }
void Session::ShowCodeTriggers(std::vector<CodeTrigger> triggers) { m_client.setCodeTriggers(std::move(triggers)); }

bool Session::on(const Part& part, bool deckOn) {
  // The action list always; the rest while "Alerts" or "Globals" is set.
  return part.Always() || deckOn;
}

void Session::Start() {
  // The log lines of the messages of one read go to the log together, once they are all handled.
  m_connection->Start(
      [this](std::string_view message) {
        common::HoldLogLines();
        message_handler(message);
      },
      [this] {
        common::ReleaseLogLines();
        Flush();
      });
}

void Session::After(std::chrono::milliseconds delay, std::function<void()> task) {
  m_connection->After(delay, std::move(task));
}

// ---- The reply table ----

void Session::Route(std::string id, ReplyHandler onReply, unsigned reads) {
  Pending& pending = m_pending[std::move(id)];
  pending.onReply = std::move(onReply);
  pending.reads = reads;
}

void Session::Await(std::string_view id, std::optional<std::chrono::milliseconds> deadline,
                    std::function<void()> onDeadline) {
  const auto it = m_pending.find(id);
  if (it == m_pending.end()) return;
  Pending& pending = it->second;
  pending.awaited = true;
  const std::uint64_t generation = ++pending.generation;
  m_reads |= pending.reads;
  if (!deadline) return;
  // A server that never answers does not make every later message read for it.
  After(*deadline, [this, &pending, generation, onDeadline = std::move(onDeadline)] {
    if (!pending.awaited || pending.generation != generation) return;
    settled(pending);
    if (onDeadline) onDeadline();
  });
}

void Session::settled(Pending& pending) {
  pending.awaited = false;
  m_reads = kReadsNothing;
  for (const auto& [id, other] : m_pending) {
    if (other.awaited) m_reads |= other.reads;
  }
}

void Session::responseHandler(InboundMessage& in, std::string_view raw) {
  const MessageHead& head = in.Head;
  const bool refused = head.Status != "ok";
  // Otherwise a button whose action Streamer.bot no longer has would fail without a word.
  if (refused) common::Log("StreamerBot refused request " + head.ID + (head.Error.empty() ? "" : ": " + head.Error));
  if (const auto it = m_pending.find(head.ID); it != m_pending.end()) {
    if (it->second.awaited) settled(it->second);
    if (it->second.onReply(in, raw)) return;
  } else if (m_client.deckOn()) {
    for (auto& part : m_parts) part->Replied(in);
  }
  if (refused) {
    m_client.reportError("StreamerBot refused a request" + (head.Error.empty() ? "" : ": " + head.Error));
  } else {
    common::Log("Success ✅");
  }
}

// ---- Inbound ----

void Session::message_handler(std::string_view raw_message) {
  // What alerts read is only taken while a group is on; what a reply needs only while awaited.
  const AlertGroups alerts = m_client.m_alertGroups.load(std::memory_order_relaxed);
  InboundMessage& in = m_inbound;
  ReadInbound(raw_message, in, alerts, (m_reads & kReadsOffered) != 0, (m_reads & kReadsDeckReplies) != 0);
  // The reply to our Authenticate request, whatever else it carries.
  const bool authReply = !m_authRequestId.empty() && in.Head.ID == m_authRequestId;
  // The states of the events before this message go first, ahead of anything it causes.
  if (in.Type != MsgType::Event || authReply) Flush();
  if (authReply) return authenticationReply(in.Head);
  switch (in.Type) {
    case MsgType::Pairing: pairingHandler(in.Hello); break;
    case MsgType::Response: responseHandler(in, raw_message); break;
    case MsgType::Event: eventHandler(in, raw_message); break;
    case MsgType::Unclassified: {
      // Rare enough to read once more: this line shows "data" whole.
      SB_Msg_Check msg;
      static_cast<void>(common::json::Decode(raw_message, msg));
      common::PrintStdout(UnclassifiedLine(msg));
      break;
    }
  }
}

void Session::pairingHandler(const PairResponse& hello) {
  if (hello.Request != "Hello") return;
  m_authRequestId.clear();
  m_helloVersion = hello.Info.Version;
  common::Log("Connected with StreamerBot ✅");
  if (hello.Authentication) {
    const std::string password = m_client.Settings().Password;
    // Subscribe and GetActions wait for the server to accept the password, and so does the
    // "Connected" state: until then no request would succeed.
    if (!password.empty()) return authenticate(password, *hello.Authentication);
    common::Log(
        "StreamerBot asks for authentication but the \"Password\" setting is empty: requests may fail "
        "until it is set");
    m_tp.UpdateState(ids::kStateConnected, "Disconnected");
    return startSession();
  }
  m_tp.UpdateState(ids::kStateConnected, "Connected");
  startSession();
}

void Session::authenticate(const std::string& password, const AuthChallenge& challenge) {
  std::string id;
  auto status = NewRequestId(id);
  auto response = sb::crypto::AuthenticationResponse(password, challenge.Salt, challenge.Challenge);
  if (status.ok() && !response.ok()) status = common::Status::Fail(response.error());
  const auto failed = [this](const std::string& error) {
    // Without an answer to the challenge the connection is of no use: the loss path tries again.
    common::Log("Could not authenticate with StreamerBot: " + error);
    m_authRequestId.clear();
    m_connection->Close();
  };
  if (!status.ok()) return failed(status.error());
  m_authRequestId = id;
  // A failed write may be reported on another thread (see Connection::Send): it logs and closes,
  // and the next connection's greeting starts afresh.
  status = m_connection->Send(common::json::Encode(AuthenticateRequest{.ID = id, .Authentication = response.value()}),
                              [connection = m_connection.get()](const std::string& error) {
                                if (error.empty()) return;
                                common::Log("write: " + error);
                                common::Log("Could not authenticate with StreamerBot: " + error);
                                connection->Close();
                              });
  if (!status.ok()) {
    common::Log("write: " + status.error());
    failed(status.error());
  }
}

void Session::authenticationReply(const MessageHead& reply) {
  m_authRequestId.clear();
  if (reply.Status == "ok") {
    common::Log("Authenticated with StreamerBot ✅");
    m_client.passwordAccepted();
    m_tp.UpdateState(ids::kStateConnected, "Connected");
    startSession();
    return;
  }
  // Trying the same password again cannot help: stay quiet on this connection until it is lost
  // or the setting changes.
  m_client.passwordRefused();
  common::Log(
      "Authentication with StreamerBot failed ❌ The \"Password\" setting must match the password of "
      "StreamerBot's WebSocket server");
  m_tp.UpdateState(ids::kStateConnected, "Disconnected");
  m_client.reportPasswordRefused();
}

void Session::startSession() {
  m_phase = Phase::Started;
  m_offered.reset();
  for (auto& [id, pending] : m_pending) pending.awaited = false;
  m_reads = kReadsNothing;
  // Asking for the catalogue is pointless once the Subscribe could not be written.
  Send(common::json::Encode(SubscribeRequest{}), [this] {
    const bool deckOn = m_client.deckOn();
    for (auto& part : m_parts) {
      if (on(*part, deckOn)) part->Started();
    }
    startSubscription();
  });
}

void Session::Pressed(std::string_view request, const std::string& id) {
  if (!m_client.deckOn()) return;
  for (auto& part : m_parts) part->Pressed(request, id);
}

void Session::SettingsChanged(const SettingsChange& change) {
  // Before the session starts the greeting subscribes; while GetEvents is awaited its answer does.
  if (m_phase == Phase::Greeting) return;
  if (m_phase == Phase::Started) return startSubscription();
  if (m_phase != Phase::Subscribed) return;
  // Every part hears it, on or not: what was turned off is unsubscribed.
  for (auto& part : m_parts) part->SettingsChanged(change);
}

// ---- The deck's subscription ----

void Session::startSubscription() {
  if (m_phase != Phase::Started || !m_client.deckOn()) return;
  m_phase = Phase::AskingEvents;
  Send(common::json::Encode(PlainRequest{"GetEvents", std::string(kGetEventsId)}));
  // A server that never answers still gets the alerts asked for, every one of them.
  const auto timeout = m_client.limits().getEventsTimeout;
  Await(kGetEventsId, timeout, [this, timeout] {
    if (m_phase != Phase::AskingEvents) return;
    common::Log("StreamerBot did not answer GetEvents within " + SecondsText(timeout) +
                " seconds: asking for every alert");
    m_offered.reset();
    subscribe();
  });
}

bool Session::eventsReply(InboundMessage& in) {
  // Taken only while awaited; a refusal of it is never told on the deck.
  if (m_phase != Phase::AskingEvents) return in.Head.Status != "ok";
  // A refusal, or a reply whose list cannot be read, offers no list: every alert is asked for.
  if (in.Head.Status == "ok" && in.Offered && in.OfferedDecoded.ok()) {
    m_offered = std::move(in.Offered->Events);
  } else {
    m_offered.reset();
  }
  subscribe();
  return true;
}

void Session::subscribe() {
  m_phase = Phase::Subscribed;
  // Whether a second Subscribe adds to the first or replaces it is not documented: the union
  // is right either way.
  std::optional<SubscribeRequest> request;
  const OfferedEvents* offered = m_offered ? &*m_offered : nullptr;
  // One reading of the settings for the whole round: a change meanwhile comes as its own call.
  const bool deckOn = m_client.deckOn();
  for (auto& part : m_parts) {
    if (on(*part, deckOn)) part->Subscribing(request, offered);
  }
  if (request) Send(common::json::Encode(*request));
  for (auto& part : m_parts) {
    if (on(*part, deckOn)) part->Subscribed();
  }
}

void Session::Send(std::string text, std::function<void()> then) {
  const auto failed = [connection = m_connection.get()](const std::string& error) {
    // Two lines for one failure, the second without a blank: the log format (see NAMING.md).
    common::Log("write: " + error);
    common::Log("sendWsMessage:" + error);
    // The loss path reconnects and greets again.
    connection->Close();
  };
  auto status = m_connection->Send(std::move(text), [failed, then = std::move(then)](const std::string& error) {
    if (!error.empty()) return failed(error);
    if (then) then();
  });
  if (!status.ok()) failed(status.error());
}

void Session::eventHandler(const InboundMessage& in, std::string_view message) {
  const std::string_view source = in.Head.Event.Source;
  const std::string_view type = in.Head.Event.Type;
  for (auto& part : m_parts) {
    if (!part->Event(in, message)) continue;
    if (m_lines.size() >= kStatesBatchBytes) Flush();
    return;
  }
  const Alert* alert = in.Alert ? FindAlert(in.Alerts, source, type) : nullptr;
  const std::size_t before = m_lines.size();
  EventFollowUp followUp = EventFollowUp::None;
  try {
    // Today's states of the event first, then the alert's "last …" states and its event.
    followUp = HandleEvent(in.Event.Data, message, source, type, m_lines, alert != nullptr);
    if (alert) HandleAlert(*alert, in.Alert->Data, m_lines);
    // What the parts add to an alert comes after it; with every group off they are not asked.
    if (in.Alerts != kNoAlertGroups) {
      for (auto& part : m_parts) part->Handled(in, alert);
    }
  } catch (...) {
    m_lines.resize(before);  // a dropped event leaves no half of its states behind
    throw;
  }
  // The states of events that arrived together leave together: once the last of them is handled
  // (the connection's drained callback), or sooner when they fill kStatesBatchBytes.
  if (m_lines.size() >= kStatesBatchBytes) Flush();
  if (followUp == EventFollowUp::RequestActions) {
    Flush();
    RequestActions(*this);
  }
}

void Session::Flush() {
  if (m_lines.empty()) return;
  static_cast<void>(m_tp.SendLines(m_lines));
  m_lines.clear();
  if (m_lines.capacity() > 2 * kStatesBatchBytes) std::string().swap(m_lines);
}

}  // namespace sb
