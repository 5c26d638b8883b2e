#include "modules/streamerbot/parts/deck_health.hpp"

#include <string>

#include "common/json.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/health.hpp"
#include "modules/streamerbot/session.hpp"
#include "modules/streamerbot/tp_ids.hpp"

namespace sb {

namespace {

// The ids of our GetInfo and GetBroadcaster requests.
constexpr std::string_view kGetInfoId = "getInfo";
constexpr std::string_view kGetBroadcasterId = "getBroadcaster";

}  // namespace

HealthPart::HealthPart(Session& session) : m_session(session) {
  m_session.Route(std::string(kGetInfoId), [this](InboundMessage& in, std::string_view) { return infoReply(in); });
  m_session.Route(
      std::string(kGetBroadcasterId),
      [this](InboundMessage& in, std::string_view raw) { return broadcasterReply(in, raw); },
      Session::kReadsDeckReplies);
}

void HealthPart::Subscribed() {
  // Current servers tell their version in the Hello; older ones are asked.
  if (!m_session.HelloVersion().empty()) {
    tp::AppendStateUpdate(m_session.Lines(), ids::kStateVersion, m_session.HelloVersion());
    m_session.Flush();
  } else {
    m_session.Send(common::json::Encode(PlainRequest{"GetInfo", std::string(kGetInfoId)}));
  }
  m_session.Send(common::json::Encode(PlainRequest{"GetBroadcaster", std::string(kGetBroadcasterId)}));
  // A server that never answers does not make every later message read for it; a late reply is
  // still taken.
  m_session.Await(kGetBroadcasterId, m_session.Limits().deckRepliesTimeout);
}

bool HealthPart::infoReply(InboundMessage& in) {
  // What only the deck asks for: a refusal of it is a server that does not know the request.
  // With the deck off such a reply is taken as any other.
  if (!m_session.DeckOn()) return false;
  if (in.Head.Status != "ok" || in.Hello.Info.Version.empty()) return true;
  tp::AppendStateUpdate(m_session.Lines(), ids::kStateVersion, in.Hello.Info.Version);
  m_session.Flush();
  return true;
}

bool HealthPart::broadcasterReply(InboundMessage& in, std::string_view raw) {
  if (!m_session.DeckOn()) return false;
  if (in.Head.Status != "ok") return true;
  // A reply that comes after its wait was not read for: it is read again, alone.
  if (!in.Broadcaster) in = ReadInbound(raw, in.Alerts, false, true);
  if (!in.Broadcaster) return true;
  AppendBroadcasterStates(m_session.Lines(), *in.Broadcaster);
  m_session.Flush();
  return true;
}

}  // namespace sb
