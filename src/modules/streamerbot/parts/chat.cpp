#include "modules/streamerbot/parts/chat.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"
#include "modules/streamerbot/alert_readers.hpp"
#include "modules/streamerbot/catalogue.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/session.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

using namespace catalogue;

// The "last" states of one platform's chat, in the order of ChatPart::m_held.
struct LastStates {
  const State* user;
  const State* message;
};
constexpr LastStates kLast[] = {{&kTwitchLastChatter, &kTwitchLastChatMessage},
                                {&kKickLastChatter, &kKickLastChatMessage}};

// One chat event of Streamer.bot: what it fires, how its author is read, and either the "last"
// states it sets (a chat message) or the platform it names (first words).
struct ChatRow {
  SbEvent event;
  const LocalEvent* fires;
  std::string (*user)(const AlertData& data);
  const LastStates* last;
  std::string_view platform;
};

constexpr ChatRow kRows[] = {
    // Twitch's message object names its author; newer servers nest a user as Kick does.
    {kTwitchChatMessage, &kTwitchChat, read::chatter, &kLast[0], ""},
    {kKickChatMessage, &kKickChat, read::who, &kLast[1], ""},
    {kTwitchFirstWord, &kFirstWords, read::chatter, nullptr, "twitch"},
    {kKickFirstWords, &kFirstWords, read::who, nullptr, "kick"},
    {kYouTubeFirstWords, &kFirstWords, read::who, nullptr, "youtube"},
};

const ChatRow* findRow(std::string_view source, std::string_view type) {
  for (const ChatRow& row : kRows) {
    if (row.event.type == type && row.event.source == source) return &row;
  }
  return nullptr;
}

// Add the chat events `offered` lists to `events`; false when it lists none.
bool addEvents(EventsBySource& events, const OfferedEvents* offered) {
  bool any = false;
  for (const ChatRow& row : kRows) {
    if (!Offers(offered, row.event.source, row.event.type)) continue;
    AddEvent(events, row.event.source, row.event.type);
    any = true;
  }
  return any;
}

bool chatOn(AlertGroups groups) { return HasGroup(groups, AlertGroup::Chat); }

}  // namespace

void ChatPart::Subscribing(std::optional<SubscribeRequest>& request, const OfferedEvents* offered) {
  m_subscribed = chatOn(m_session.AlertGroupsOn());
  if (!m_subscribed) return;
  EventsBySource events;
  if (!addEvents(events, offered)) return;
  // With no other alert group on, the default events are asked for again with them.
  if (!request) request.emplace();
  for (const auto& [source, types] : events.list) {
    for (const auto& type : types) AddEvent(request->Events, source, type);
  }
}

void ChatPart::SettingsChanged(const SettingsChange& change) {
  if (!change.alerts) return;
  const bool on = chatOn(m_session.AlertGroupsOn());
  if (on == m_subscribed) return;
  m_subscribed = on;
  const std::string name = on ? "Subscribe" : "UnSubscribe";
  SubscribeRequest request{name, name, {}};
  if (addEvents(request.Events, m_session.Offered())) m_session.Send(common::json::Encode(request));
}

bool ChatPart::Event(const InboundMessage& in, std::string_view) {
  if (!chatOn(in.Alerts) || !in.Alert) return false;
  const ChatRow* row = findRow(in.Head.Event.Source, in.Head.Event.Type);
  if (!row) return false;
  if (!m_window) {
    // Read once, on the I/O thread (the session is made under the client's lock): a chat flood
    // would otherwise copy the limits for every message.
    SessionLimits limits = m_session.Limits();
    m_window = limits.chatWindow;
    m_clock = std::move(limits.chatClock);
  }
  const AlertData& data = in.Alert->Data;
  std::string user = row->user(data);
  std::string message = read::chatLine(data);
  const Clock::time_point at = now();
  if (!row->last) {
    // A first-time chatter is greeted whatever the flood: it leaves, and counts.
    take(at, true);
    const tp::LocalState locals[] = {
        {kFirstWordsLocals[0].id, row->platform}, {kFirstWordsLocals[1].id, user}, {kFirstWordsLocals[2].id, message}};
    tp::AppendTriggerEvent(m_session.Lines(), row->fires->id, locals);
    return true;
  }
  const auto platform = static_cast<std::size_t>(row->last - kLast);
  if (!take(at, false)) {
    ++m_session.Counts().chatSkipped;
    m_held[platform] = {true, std::move(user), std::move(message)};
    queueFlush(at);
    return true;
  }
  m_held[platform].held = false;
  // The "last" states first, so that a button reading them during the event sees this one.
  writeLast(platform, user, message);
  writeSkipped();
  const tp::LocalState locals[] = {{row->fires->locals[0].id, user}, {row->fires->locals[1].id, message}};
  tp::AppendTriggerEvent(m_session.Lines(), row->fires->id, locals);
  return true;
}

bool ChatPart::take(Clock::time_point at, bool always) {
  Clock::time_point& oldest = m_left[m_next];
  if (!always && m_taken == m_left.size() && at - oldest < *m_window) return false;
  oldest = at;
  m_next = (m_next + 1) % m_left.size();
  m_taken = std::min(m_taken + 1, m_left.size());
  return true;
}

void ChatPart::queueFlush(Clock::time_point at) {
  if (m_flushQueued) return;
  m_flushQueued = true;
  // The window has room again once its oldest event is a window old.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_left[m_next] + *m_window - at);
  m_session.After(std::max(wait, std::chrono::milliseconds(1)), [this] {
    m_flushQueued = false;
    flushHeld();
  });
}

void ChatPart::flushHeld() {
  if (std::none_of(m_held.begin(), m_held.end(), [](const Held& held) { return held.held; })) return;
  const Clock::time_point at = now();
  if (!take(at, false)) return queueFlush(at);
  for (std::size_t platform = 0; platform < m_held.size(); ++platform) {
    Held& held = m_held[platform];
    if (!held.held) continue;
    writeLast(platform, held.user, held.message);
    held = {};
  }
  writeSkipped();
  m_session.Flush();
}

void ChatPart::writeLast(std::size_t platform, std::string_view user, std::string_view message) {
  tp::AppendStateUpdate(m_session.Lines(), kLast[platform].user->id, user);
  tp::AppendStateUpdate(m_session.Lines(), kLast[platform].message->id, message);
}

void ChatPart::writeSkipped() {
  SessionCounts& counts = m_session.Counts();
  if (counts.chatSkipped == counts.chatSkippedShown) return;
  counts.chatSkippedShown = counts.chatSkipped;
  tp::AppendStateUpdate(m_session.Lines(), kChatSkipped.id, std::to_string(counts.chatSkipped));
}

}  // namespace sb
