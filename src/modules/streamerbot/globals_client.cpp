// SB_Client's globals: watched global variables are read after the session's subscription, on
// every connection, and follow Streamer.bot's global-variable events from then on. Nothing of it
// happens while the "Globals" setting is empty.

#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/connection.hpp"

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
  const auto reply = common::json::Parse(raw_message);
  if (!reply) return common::Log("Failed to decode globals: not JSON");
  const GlobalsWatch watch = watchedGlobals();
  std::size_t shown = 0;
  for (const auto& [name, value] : GlobalsOfReply(*reply)) {
    if (!watch.Watches(name)) continue;
    ++shown;
    m_globalStates.Set(name, GlobalValueText(*value), m_lines);
  }
  flushStates();
  common::Log("Got " + std::to_string(shown) + " SB globals ✅");
}

void SB_Client::globalEvent(std::string_view type, std::string_view raw_message) {
  const auto envelope = common::json::Parse(raw_message);
  const auto* data = envelope ? envelope->Find("data") : nullptr;
  if (!data || data->kind != common::json::Value::Kind::Object) return;
  // Temporary globals are not shown.
  if (const auto* persisted = data->Find("persisted");
      persisted && persisted->kind == common::json::Value::Kind::Bool && !persisted->boolean) {
    return;
  }
  const auto* name = data->Find("name");
  if (!name || name->kind != common::json::Value::Kind::String || name->text.empty()) return;
  if (!watchedGlobals().Watches(name->text)) return;
  if (type == "GlobalVariableDeleted") return m_globalStates.Clear(name->text, m_lines);
  static const common::json::Value kNull;
  const auto* value = data->Find("newValue");
  if (!value) value = data->Find("value");
  m_globalStates.Set(name->text, GlobalValueText(value ? *value : kNull), m_lines);
}

}  // namespace sb
