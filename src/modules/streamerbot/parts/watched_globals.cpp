/*
 * Mirrors the watched global variables of Streamer.bot into the session's global states. The
 * constructor routes the GetGlobals reply, Subscribing decides whether the global events join the
 * subscription, and Subscribed then asks for a full reading. After that, Event applies single
 * changes, while SettingsChanged adjusts the subscription and reads again. Both paths filter by
 * the watched names and write into the session's shared Lines().
 */
#include "modules/streamerbot/parts/watched_globals.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "modules/streamerbot/globals.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/session.hpp"

namespace sb {

namespace {

// The GetGlobals request: the persisted globals only.
struct GetGlobalsRequest {
  std::string Request = "GetGlobals";
  // The same id is the route key in the constructor, which is how the answer finds reply.
  std::string ID = std::string(kGetGlobalsId);
  bool Persisted = true;
};

}  // namespace

}  // namespace sb

namespace common::json {
// Must come before request(), whose Encode call needs this binding; hence namespace sb is closed
// and reopened around it.
template <>
struct Fields<sb::GetGlobalsRequest> {
  using R = sb::GetGlobalsRequest;
  static constexpr auto list =
      std::make_tuple(Field{"request", &R::Request}, Field{"id", &R::ID}, Field{"persisted", &R::Persisted});
};
}  // namespace common::json

namespace sb {

GlobalsPart::GlobalsPart(Session& session) : m_session(session) {
  m_session.Route(std::string(kGetGlobalsId),
                  [this](InboundMessage& in, std::string_view raw) { return reply(in, raw); });
}

void GlobalsPart::request() { m_session.Send(common::json::Encode(GetGlobalsRequest{})); }

void GlobalsPart::Subscribing(std::optional<SubscribeRequest>& request, const OfferedEvents*) {
  // Watched globals add their events, then are read: a change made after the reading arrives.
  m_subscribed = m_session.GlobalsOn();
  if (!m_subscribed) return;
  // With no alert group on, the default events are asked for again with them.
  if (!request) request.emplace();
  AddGlobalEvents(request->Events);
}

void GlobalsPart::Subscribed() {
  // Follows the choice made in Subscribing, so a reading is asked for only when the events were
  // added.
  if (m_subscribed) request();
}

void GlobalsPart::SettingsChanged(const SettingsChange& change) {
  if (!change.globals) return;
  const bool on = m_session.GlobalsOn();
  if (on != m_subscribed) {
    m_subscribed = on;
    // Sent before the reading, so a change made in between still arrives as an event. When only
    // the names changed, m_subscribed already equals on and just the reading is sent.
    m_session.Send(GlobalEventsRequest(on ? "Subscribe" : "UnSubscribe"));
  }
  // Names added to the list get their states from a fresh reading.
  if (on) request();
}

bool GlobalsPart::reply(InboundMessage& in, std::string_view raw) {
  // Read only while globals are watched; a refusal is logged as any other.
  if (in.Head.Status != "ok" || !m_session.GlobalsOn()) return false;
  // With an error code, parse reports malformed text here instead of throwing.
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(raw, ec);
  if (ec) {
    common::Log("Failed to decode globals: not JSON");
    return true;
  }
  const GlobalsWatch watch = m_session.WatchedGlobals();
  std::string& lines = m_session.Lines();
  // Counts watched globals only: a reply with five, two of them watched, logs 2.
  std::size_t shown = 0;
  for (const auto& [name, value] : GlobalsOfReply(reply)) {
    if (!watch.Watches(name)) continue;
    ++shown;
    m_session.Globals().Set(name, GlobalValueText(*value), lines);
  }
  m_session.Flush();
  common::Log("Got " + std::to_string(shown) + " SB globals ✅");
  return true;
}

// Once the source, type and setting match, every path returns true, so an unreadable or unwatched
// global event goes no further. Changes stay in Lines(); unlike reply, nothing is flushed here.
bool GlobalsPart::Event(const InboundMessage& in, std::string_view raw) {
  const std::string_view source = in.Head.Event.Source;
  const std::string_view type = in.Head.Event.Type;
  if (source != "Misc" || !m_session.GlobalsOn() ||
      (type != "GlobalVariableUpdated" && type != "GlobalVariableCreated" && type != "GlobalVariableDeleted")) {
    return false;
  }
  boost::system::error_code ec;
  const boost::json::value envelope = boost::json::parse(raw, ec);
  if (ec) return true;
  // Only an explicit persisted false drops the event below; a missing or non-boolean member lets
  // it through.
  const auto* data = MemberOf(envelope, "data");
  if (!data || !data->is_object()) return true;
  // Temporary globals are not shown.
  if (const auto* persisted = MemberOf(*data, "persisted");
      persisted && persisted->is_bool() && !persisted->get_bool()) {
    return true;
  }
  const auto* name = MemberOf(*data, "name");
  if (!name || !name->is_string() || name->get_string().empty()) return true;
  const std::string text(name->get_string());
  if (!m_session.WatchedGlobals().Watches(text)) return true;
  if (type == "GlobalVariableDeleted") {
    m_session.Globals().Clear(text, m_session.Lines());
    return true;
  }
  static const boost::json::value kNull;
  // newValue wins over value, and null stands in when both are missing: with only "value": 5, the
  // 5 is used.
  const auto* value = MemberOf(*data, "newValue");
  if (!value) value = MemberOf(*data, "value");
  m_session.Globals().Set(text, GlobalValueText(value ? *value : kNull), m_session.Lines());
  return true;
}

}  // namespace sb
