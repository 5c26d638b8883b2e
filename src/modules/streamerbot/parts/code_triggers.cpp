#include "modules/streamerbot/parts/code_triggers.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/health.hpp"
#include "modules/streamerbot/session.hpp"
#include "modules/streamerbot/tp_ids.hpp"

namespace sb {

namespace {

// The id of our GetCodeTriggers request.
constexpr std::string_view kGetCodeTriggersId = "getCodeTriggers";

}  // namespace

CodeTriggersPart::CodeTriggersPart(Session& session) : m_session(session) {
  m_session.Route(
      std::string(kGetCodeTriggersId), [this](InboundMessage& in, std::string_view raw) { return reply(in, raw); },
      Session::kReadsDeckReplies);
}

void CodeTriggersPart::Subscribed() {
  m_session.Send(common::json::Encode(PlainRequest{"GetCodeTriggers", std::string(kGetCodeTriggersId)}));
  m_session.Await(kGetCodeTriggersId, m_session.Limits().deckRepliesTimeout);
}

bool CodeTriggersPart::reply(InboundMessage& in, std::string_view raw) {
  // As the health part's requests: a refusal is a server that does not know it.
  if (!m_session.DeckOn()) return false;
  if (in.Head.Status != "ok") return true;
  // A reply that comes after its wait was not read for: it is read again, alone.
  if (!in.CodeTriggers) in = ReadInbound(raw, in.Alerts, false, true);
  if (!in.CodeTriggers) return true;
  if (!in.CodeTriggersDecoded.ok()) {
    // As with the catalogue: a malformed reply keeps the previous list.
    common::Log("Failed to decode code triggers:" + in.CodeTriggersDecoded.error());
    return true;
  }
  const auto choices = CodeTriggerChoices(in.CodeTriggers->Triggers);
  const std::size_t count = in.CodeTriggers->Triggers.size();
  m_session.ShowCodeTriggers(std::move(in.CodeTriggers->Triggers));
  m_session.Tp().UpdateChoice(std::string(ids::kChoiceCodeTriggers), choices);
  common::Log("Got " + std::to_string(count) + " SB code triggers ✅");
  return true;
}

}  // namespace sb
