// SB_Client's health on the deck and its code triggers. The deck is told Streamer.bot's version,
// the platforms it reports as connected, and every error as the last error with its local time
// and an event; a refused password also raises a notification. Nothing of it reaches either wire
// while both "Alerts" and "Globals" are empty. Code triggers fire in either case.

#include <chrono>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/session.hpp"
#include "modules/streamerbot/transport/connection.hpp"
#include "modules/streamerbot/health.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/tp_ids.hpp"

namespace sb {

bool SB_Client::deckOn() const {
  return m_alertGroups.load(std::memory_order_relaxed) != kNoAlertGroups || m_globalsOn.load(std::memory_order_relaxed);
}

void SB_Client::reportError(std::string_view text) {
  if (!deckOn()) return;
  std::string lines;
  AppendError(lines, text, LocalTimeText(std::chrono::system_clock::now()));
  static_cast<void>(m_tp.SendLines(lines));
}

void SB_Client::reportOutage(std::string_view text) {
  {
    std::lock_guard lock(m_mutex);
    if (m_outage) return;
    m_outage = true;
  }
  reportError(text);
}

void SB_Client::reportPasswordRefused() {
  if (!deckOn()) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_passwordReported) return;
    m_passwordReported = true;
  }
  reportError("StreamerBot did not accept the \"Password\" setting");
  m_tp.SendNotifcation(std::string(ids::kPasswordNotification), "Streamer.bot refused the password",
                       "Set the \"Password\" setting of this plug-in (Settings, Plug-ins) to the password of "
                       "Streamer.bot's WebSocket Server.",
                       {{std::string(ids::kPasswordNotificationOption), "OK"}});
}

void Session::requestDeckInfo() {
  if (!m_client.deckOn()) return;
  // Current servers tell their version in the Hello; older ones are asked.
  if (!m_helloVersion.empty()) {
    tp::AppendStateUpdate(m_lines, ids::kStateVersion, m_helloVersion);
    flushStates();
  } else {
    sendRequest(common::json::Encode(PlainRequest{"GetInfo", std::string(kGetInfoId)}));
  }
  sendRequest(common::json::Encode(PlainRequest{"GetBroadcaster", std::string(kGetBroadcasterId)}));
  sendRequest(common::json::Encode(PlainRequest{"GetCodeTriggers", std::string(kGetCodeTriggersId)}));
  // A server that never answers does not make every later message read for them; a late reply
  // is still taken.
  const auto timeout = m_client.limits().deckRepliesTimeout;
  await(kGetBroadcasterId, timeout);
  await(kGetCodeTriggersId, timeout);
}

bool Session::deckReply(InboundMessage& in, std::string_view raw) {
  // What only the deck asks for: a refusal of it is a server that does not know the request.
  // With the deck off such a reply is taken as any other.
  if (!m_client.deckOn()) return false;
  if (in.Head.Status != "ok") return true;
  const std::string& id = in.Head.ID;
  if (id == kGetInfoId) {
    if (in.Hello.Info.Version.empty()) return true;
    tp::AppendStateUpdate(m_lines, ids::kStateVersion, in.Hello.Info.Version);
  } else {
    // A reply that comes after its wait was not read for: it is read again, alone.
    if (!in.Broadcaster) in = ReadInbound(raw, in.Alerts, false, true);
    if (id == kGetCodeTriggersId) {
      if (in.CodeTriggers) updateCodeTriggers(*in.CodeTriggers, in.CodeTriggersDecoded);
      return true;
    }
    if (!in.Broadcaster) return true;
    AppendBroadcasterStates(m_lines, *in.Broadcaster);
  }
  flushStates();
  return true;
}

void Session::updateCodeTriggers(CodeTriggersReply& reply, const common::json::DecodeResult& decoded) {
  if (!decoded.ok()) {
    // As with the catalogue: a malformed reply keeps the previous list.
    common::Log("Failed to decode code triggers:" + decoded.error());
    return;
  }
  const auto choices = CodeTriggerChoices(reply.Triggers);
  const std::size_t count = reply.Triggers.size();
  m_client.setCodeTriggers(std::move(reply.Triggers));
  m_tp.UpdateChoice(std::string(ids::kChoiceCodeTriggers), choices);
  common::Log("Got " + std::to_string(count) + " SB code triggers ✅");
}

void SB_Client::RunCodeTrigger(const std::string& trigger, std::map<std::string, std::string> args) {
  constexpr const char* failure = "Failed to run a code trigger: ";
  CodeTriggerRequest request;
  if (auto status = NewRequestId(request.ID); !status.ok()) return common::Log(failure + status.error());
  {
    std::lock_guard lock(m_mutex);
    request.TriggerName = CodeTriggerEvent(m_codeTriggers, trigger);
  }
  request.Args = std::move(args);
  queueRequest(common::json::Encode(request) + "\n", failure);
}

}  // namespace sb
