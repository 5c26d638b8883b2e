// SB_Client's globals: watched global variables are read after the session's subscription, on
// every connection, and follow Streamer.bot's global-variable events from then on. Nothing of it
// happens while the "Globals" setting is empty.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/transport/connection.hpp"

namespace sb {

GlobalsWatch SB_Client::watchedGlobals() const {
  std::lock_guard lock(m_mutex);
  return m_settings.Globals;
}

void SB_Client::requestGlobals(Connection& connection) {
  sendRequest(connection, R"({"request":"GetGlobals","id":")" + std::string(kGetGlobalsId) + R"(","persisted":true})");
}

void SB_Client::applyGlobals(Connection& connection) {
  // Before the session starts the greeting reads them; while GetEvents is awaited its answer does.
  if (m_sessionConnection != &connection) return;
  if (m_alertsPhase == AlertsPhase::Off) return startAlerts(connection);
  if (m_alertsPhase != AlertsPhase::Subscribed) return;
  const bool on = m_globalsOn.load();
  if (on != m_globalsSubscribed) {
    m_globalsSubscribed = on;
    sendRequest(connection, GlobalEventsRequest(on ? "Subscribe" : "UnSubscribe"));
  }
  // Names added to the list get their states from a fresh reading.
  if (on) requestGlobals(connection);
}

void SB_Client::readGlobals(std::string_view raw_message) {
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(raw_message, ec);
  if (ec) return common::Log("Failed to decode globals: not JSON");
  const GlobalsWatch watch = watchedGlobals();
  std::size_t shown = 0;
  for (const auto& [name, value] : GlobalsOfReply(reply)) {
    if (!watch.Watches(name)) continue;
    ++shown;
    m_globalStates.Set(name, GlobalValueText(*value), m_lines);
  }
  flushStates();
  common::Log("Got " + std::to_string(shown) + " SB globals ✅");
}

void SB_Client::globalEvent(std::string_view type, std::string_view raw_message) {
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
  if (!watchedGlobals().Watches(text)) return;
  if (type == "GlobalVariableDeleted") return m_globalStates.Clear(text, m_lines);
  static const boost::json::value kNull;
  const auto* value = MemberOf(*data, "newValue");
  if (!value) value = MemberOf(*data, "value");
  m_globalStates.Set(text, GlobalValueText(value ? *value : kNull), m_lines);
}

}  // namespace sb
