// The session's globals: watched global variables are read after the session's subscription, on
// every connection, and follow Streamer.bot's global-variable events from then on. Nothing of it
// happens while the "Globals" setting is empty.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/session.hpp"

namespace sb {

void Session::requestGlobals() {
  sendRequest(R"({"request":"GetGlobals","id":")" + std::string(kGetGlobalsId) + R"(","persisted":true})");
}

void Session::ApplyGlobals() {
  // Before the session starts the greeting reads them; while GetEvents is awaited its answer does.
  if (!m_started) return;
  if (m_alertsPhase == AlertsPhase::Off) return startAlerts();
  if (m_alertsPhase != AlertsPhase::Subscribed) return;
  const bool on = m_client.m_globalsOn.load();
  if (on != m_globalsSubscribed) {
    m_globalsSubscribed = on;
    sendRequest(GlobalEventsRequest(on ? "Subscribe" : "UnSubscribe"));
  }
  // Names added to the list get their states from a fresh reading.
  if (on) requestGlobals();
}

bool Session::globalsReply(InboundMessage& in, std::string_view raw_message) {
  // Read only while globals are watched; a refusal is logged as any other.
  if (in.Head.Status != "ok" || !m_client.m_globalsOn.load(std::memory_order_relaxed)) return false;
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(raw_message, ec);
  if (ec) {
    common::Log("Failed to decode globals: not JSON");
    return true;
  }
  const GlobalsWatch watch = m_client.watchedGlobals();
  std::size_t shown = 0;
  for (const auto& [name, value] : GlobalsOfReply(reply)) {
    if (!watch.Watches(name)) continue;
    ++shown;
    m_client.m_globalStates.Set(name, GlobalValueText(*value), m_lines);
  }
  flushStates();
  common::Log("Got " + std::to_string(shown) + " SB globals ✅");
  return true;
}

void Session::globalEvent(std::string_view type, std::string_view raw_message) {
  boost::system::error_code ec;
  const boost::json::value envelope = boost::json::parse(raw_message, ec);
  if (ec) return;
  const auto* data = MemberOf(envelope, "data");
  if (!data || !data->is_object()) return;
  // Temporary globals are not shown.
  if (const auto* persisted = MemberOf(*data, "persisted");
      persisted && persisted->is_bool() && !persisted->get_bool()) {
    return;
  }
  const auto* name = MemberOf(*data, "name");
  if (!name || !name->is_string() || name->get_string().empty()) return;
  const std::string text(name->get_string());
  if (!m_client.watchedGlobals().Watches(text)) return;
  if (type == "GlobalVariableDeleted") return m_client.m_globalStates.Clear(text, m_lines);
  static const boost::json::value kNull;
  const auto* value = MemberOf(*data, "newValue");
  if (!value) value = MemberOf(*data, "value");
  m_client.m_globalStates.Set(text, GlobalValueText(value ? *value : kNull), m_lines);
}

}  // namespace sb
