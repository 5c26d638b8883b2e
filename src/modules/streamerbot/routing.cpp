// SB_Client's inbound side: every message of the connection, handled on its I/O thread as it is
// read. One parse fills every record a message can be; its kind picks the one that is used.

#include <string>
#include <utility>

#include "modules/streamerbot/tp_ids.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/client.hpp"

namespace sb {

// ---- Classification and the pieces that need no connection ----

MsgType classify(std::string_view request, std::string_view id, std::string_view status, const EventInfo& event) {
  if (!request.empty()) return MsgType::Pairing;
  if (!id.empty() && !status.empty()) return MsgType::Response;
  if (!event.Type.empty() && !event.Source.empty()) return MsgType::Event;
  return MsgType::Unclassified;
}

std::string UnclassifiedLine(const SB_Msg_Check& msg) {
  return "{" + msg.Request + " " + msg.ID + " " + msg.Status + " {" + msg.Event.Source + " " + msg.Event.Type + "} " +
         common::TextOf(msg.Data) + " " + msg.Timestamp + "}\n";
}

CatalogueChoices ChoicesFor(const std::vector<StreamerBotAction>& actions, bool hideDisabled) {
  CatalogueChoices choices;
  for (const auto& action : actions) {
    if (!action.Enabled) ++choices.Disabled;
    if (action.Enabled || !hideDisabled) choices.Names.push_back(action.Name);
  }
  return choices;
}

InboundMessage ReadInbound(std::string_view raw_message, AlertGroups alerts, bool offeredEvents, bool deckReplies) {
  InboundMessage in;
  in.Alerts = alerts;
  if (deckReplies) {
    auto decoded = common::json::DecodeEach(raw_message, in.Head, in.Event, in.Hello, in.Actions, in.Alert.emplace(),
                                            in.Offered.emplace(), in.Broadcaster.emplace(), in.CodeTriggers.emplace());
    in.ActionsDecoded = std::move(decoded[3]);
    in.OfferedDecoded = std::move(decoded[5]);
    in.CodeTriggersDecoded = std::move(decoded[7]);
  } else if (alerts != kNoAlertGroups || offeredEvents) {
    auto decoded = common::json::DecodeEach(raw_message, in.Head, in.Event, in.Hello, in.Actions, in.Alert.emplace(),
                                            in.Offered.emplace());
    in.ActionsDecoded = std::move(decoded[3]);
    in.OfferedDecoded = std::move(decoded[5]);
  } else {
    auto decoded = common::json::DecodeEach(raw_message, in.Head, in.Event, in.Hello, in.Actions);
    in.ActionsDecoded = std::move(decoded[3]);
  }
  in.Type = classify(in.Head.Request, in.Head.ID, in.Head.Status, in.Head.Event);
  return in;
}

// ---- SB_Client's inbound side ----

void SB_Client::message_handler(Connection& connection, std::string_view raw_message) {
  // What alerts read is only taken while a group is on; a GetEvents reply only while awaited.
  const AlertGroups alerts = m_alertGroups.load(std::memory_order_relaxed);
  const bool askingEvents = m_alertsPhase == AlertsPhase::AskingEvents;
  InboundMessage in = ReadInbound(raw_message, alerts, askingEvents, m_awaitingBroadcaster || m_awaitingCodeTriggers);
  // A broadcaster or code-trigger reply that comes after they are no longer looked for in every
  // message is read again, alone.
  if (in.Type == MsgType::Response && !in.Broadcaster &&
      (in.Head.ID == kGetBroadcasterId || in.Head.ID == kGetCodeTriggersId) && deckOn()) {
    in = ReadInbound(raw_message, alerts, askingEvents, true);
  }
  // The reply to our Authenticate request, whatever else it carries.
  const bool authReply = !m_authRequestId.empty() && in.Head.ID == m_authRequestId;
  // The states of the events before this message go first, ahead of anything it causes.
  if (in.Type != MsgType::Event || authReply) flushStates();
  if (authReply) return authenticationReply(connection, in.Head);
  switch (in.Type) {
    case MsgType::Pairing: pairingHandler(connection, in.Hello); break;
    case MsgType::Response:
      // Read only while globals are watched; a refusal is logged as any other.
      if (in.Head.ID == kGetGlobalsId && in.Head.Status == "ok" && m_globalsOn.load(std::memory_order_relaxed)) {
        readGlobals(raw_message);
        break;
      }
      responseHandler(connection, in);
      break;
    case MsgType::Event: eventHandler(connection, in, raw_message); break;
    case MsgType::Unclassified: {
      // Rare enough to read once more: this line shows "data" whole.
      SB_Msg_Check msg;
      static_cast<void>(common::json::Decode(raw_message, msg));
      common::PrintStdout(UnclassifiedLine(msg));
      break;
    }
  }
}

void SB_Client::pairingHandler(Connection& connection, const PairResponse& hello) {
  if (hello.Request != "Hello") return;
  m_authRequestId.clear();
  m_helloVersion = hello.Info.Version;
  common::Log("Connected with StreamerBot ✅");
  if (hello.Authentication) {
    std::string password;
    {
      std::lock_guard lock(m_mutex);
      password = m_settings.Password;
    }
    // Subscribe and GetActions wait for the server to accept the password, and so does the
    // "Connected" state: until then no request would succeed.
    if (!password.empty()) return authenticate(connection, password, *hello.Authentication);
    common::Log(
        "StreamerBot asks for authentication but the \"Password\" setting is empty: requests may fail "
        "until it is set");
    m_tp.UpdateState(ids::kStateConnected, "Disconnected");
    return startSession(connection);
  }
  m_tp.UpdateState(ids::kStateConnected, "Connected");
  startSession(connection);
}

void SB_Client::authenticationReply(Connection& connection, const MessageHead& reply) {
  m_authRequestId.clear();
  if (reply.Status == "ok") {
    common::Log("Authenticated with StreamerBot ✅");
    {
      std::lock_guard lock(m_mutex);
      m_authenticated = true;
      m_passwordReported = false;
    }
    m_tp.UpdateState(ids::kStateConnected, "Connected");
    startSession(connection);
    return;
  }
  // Trying the same password again cannot help: stay quiet on this connection until it is lost
  // or the setting changes.
  {
    std::lock_guard lock(m_mutex);
    m_authRefused = true;
  }
  common::Log(
      "Authentication with StreamerBot failed ❌ The \"Password\" setting must match the password of "
      "StreamerBot's WebSocket server");
  m_tp.UpdateState(ids::kStateConnected, "Disconnected");
  reportPasswordRefused();
}

void SB_Client::responseHandler(Connection& connection, InboundMessage& in) {
  const MessageHead& head = in.Head;
  const bool offeredEvents = head.ID == kGetEventsId && m_alertsPhase == AlertsPhase::AskingEvents;
  // What only the deck asks for: a refusal of it is a server that does not know the request.
  // With the deck off such a reply is taken as any other.
  const bool deckRequest =
      deckOn() && (head.ID == kGetInfoId || head.ID == kGetBroadcasterId || head.ID == kGetCodeTriggersId);
  if (deckRequest) deckReply(in);
  if (head.Status != "ok") {
    // Otherwise a button whose action Streamer.bot no longer has would fail without a word.
    common::Log("StreamerBot refused request " + head.ID + (head.Error.empty() ? "" : ": " + head.Error));
    if (!deckRequest && head.ID != kGetEventsId) {
      reportError("StreamerBot refused a request" + (head.Error.empty() ? "" : ": " + head.Error));
    }
  } else if (deckRequest) {
    // Read above.
  } else if (head.ID == "getActions") {
    updateActions(in.Actions, in.ActionsDecoded);
  } else if (head.ID == "Subscribe") {
    common::Log("Subscribed to SB events ✅");
  } else if (head.ID == "UnSubscribe" && m_alertsPhase != AlertsPhase::Off) {
    common::Log("Unsubscribed from SB events ✅");
  } else if (!offeredEvents) {
    common::Log("Success ✅");
  }
  if (!offeredEvents) return;
  // A refusal, or a reply whose list cannot be read, offers no list: every alert is asked for.
  if (head.Status == "ok" && in.Offered && in.OfferedDecoded.ok()) {
    m_offered = std::move(in.Offered->Events);
  } else {
    m_offered.reset();
  }
  subscribeAlerts(connection);
}

void SB_Client::updateActions(ActionsReply& reply, const common::json::DecodeResult& decoded) {
  if (!decoded.ok()) {
    // A malformed reply must not end the plugin: keep the previous catalogue and choice list.
    common::Log("Failed to decode actions:" + decoded.error());
    return;
  }
  bool hideDisabled = false;
  {
    std::lock_guard lock(m_mutex);
    hideDisabled = m_settings.Ignored_Disabled_Actions;
  }
  m_actions = std::move(reply.Actions);
  auto choices = ChoicesFor(m_actions, hideDisabled);
  m_disabledActions = choices.Disabled;
  m_tp.UpdateChoice(std::string(ids::kChoiceActionList), choices.Names);
  common::Log("Got " + std::to_string(m_actions.size()) + " SB Actions ✅ (" + std::to_string(m_disabledActions) +
              " Disabled)\n");
}

void SB_Client::eventHandler(Connection& connection, const InboundMessage& in, std::string_view message) {
  const std::string_view source = in.Head.Event.Source;
  const std::string_view type = in.Head.Event.Type;
  if (source == "Misc" && m_globalsOn.load(std::memory_order_relaxed) &&
      (type == "GlobalVariableUpdated" || type == "GlobalVariableCreated" || type == "GlobalVariableDeleted")) {
    globalEvent(type, message);
    if (m_lines.size() >= kStatesBatchBytes) flushStates();
    return;
  }
  const Alert* alert = in.Alert ? FindAlert(in.Alerts, source, type) : nullptr;
  const std::size_t before = m_lines.size();
  EventFollowUp followUp = EventFollowUp::None;
  try {
    // Today's states of the event first, then the alert's "last …" states and its event.
    followUp = HandleEvent(in.Event.Data, message, source, type, m_lines, alert != nullptr);
    if (alert) HandleAlert(*alert, in.Alert->Data, m_lines);
  } catch (...) {
    m_lines.resize(before);  // a dropped event leaves no half of its states behind
    throw;
  }
  // The states of events that arrived together leave together: once the last of them is handled
  // (the connection's drained callback), or sooner when they fill kStatesBatchBytes.
  if (m_lines.size() >= kStatesBatchBytes) flushStates();
  if (followUp == EventFollowUp::RequestActions) {
    flushStates();
    requestActions(connection);
  }
}

void SB_Client::flushStates() {
  if (m_lines.empty()) return;
  static_cast<void>(m_tp.SendLines(m_lines));
  m_lines.clear();
  if (m_lines.capacity() > 2 * kStatesBatchBytes) std::string().swap(m_lines);
}

}  // namespace sb
