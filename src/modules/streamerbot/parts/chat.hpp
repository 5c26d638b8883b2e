#pragma once
// The chat part: with the "chat" alert group on, Twitch and Kick chat messages fire their events
// after setting the newest message's states, and first-time chatters on Twitch, Kick and YouTube
// fire streamerbot_first_words. A flood never floods Touch Portal: at most kChatPerWindow chat
// events leave in any window (SessionLimits::chatWindow, a second); first words count among them
// and always leave. A message held back is counted in streamerbot_chat_skipped, and its "last"
// states wait until the window has room: the next message that leaves writes its own, or one
// task on the session's I/O thread writes the newest held ones. So the "last" states end on the
// newest message and are written at most kChatPerWindow times a window, with no thread of their
// own and nothing queued but the newest message of each platform.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "modules/streamerbot/parts/part.hpp"

namespace sb {

class Session;

// Chat events that may leave in one window.
inline constexpr std::size_t kChatPerWindow = 10;

class ChatPart : public Part {
 public:
  explicit ChatPart(Session& session) : m_session(session) {}
  void Subscribing(std::optional<SubscribeRequest>& request, const OfferedEvents* offered) override;
  void SettingsChanged(const SettingsChange& change) override;
  bool Event(const InboundMessage& in, std::string_view raw) override;

 private:
  using Clock = std::chrono::steady_clock;
  // The newest message of one platform that the cap held back.
  struct Held {
    bool held = false;
    std::string user;
    std::string message;
  };

  Clock::time_point now() const { return m_clock ? m_clock() : Clock::now(); }
  // Whether one more may leave at `now`; `always`: it leaves all the same, and counts.
  bool take(Clock::time_point now, bool always);
  void queueFlush(Clock::time_point now);
  void flushHeld();
  void writeLast(std::size_t platform, std::string_view user, std::string_view message);
  void writeSkipped();

  Session& m_session;
  // The limits, read at the first chat event.
  std::optional<std::chrono::milliseconds> m_window;
  std::function<Clock::time_point()> m_clock;
  bool m_subscribed = false;
  // When the last kChatPerWindow events left, the oldest at `m_next` once `m_taken` is full.
  std::array<Clock::time_point, kChatPerWindow> m_left{};
  std::size_t m_next = 0;
  std::size_t m_taken = 0;
  std::array<Held, 2> m_held;  // Twitch, Kick
  bool m_flushQueued = false;
};

}  // namespace sb
