#pragma once
// The ad break part: Twitch's ad breaks on the deck while the "stream" alerts are on. An ad break
// that starts (AdRun) fires its event and counts its seconds down to 0, when it ends; one that is
// coming (UpcomingAd) fires its event and counts down the time until it as m:ss. The countdowns
// are the client's (`AdCountdowns`), not the session's: an ad break goes on on Twitch while the
// connection to Streamer.bot is lost, and so does its countdown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/json.hpp"
#include "modules/streamerbot/parts/part.hpp"

namespace tp {
class TPClient;
}

namespace sb {

class Session;

// The clocks of the countdowns; tests replace them.
struct AdClock {
  // The time the countdowns are measured in (null: std::chrono::steady_clock), so that they do
  // not drift with the time of day.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The time of day an upcoming ad break's "nextAdAt" is read against (null: the system clock).
  std::function<std::chrono::system_clock::time_point()> wallNow;
  // The longest wait between two looks at `now`.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
};

// Every ad break countdown, on one timer. The timer runs on a thread of its own, started with the
// first ad break, and is armed only while a countdown runs; the lines go to Touch Portal
// directly, each when the value it shows changes.
class AdCountdowns {
 public:
  explicit AdCountdowns(tp::TPClient& tp);
  // Stops the timer's thread (see `Stop`).
  ~AdCountdowns();
  AdCountdowns(const AdCountdowns&) = delete;
  AdCountdowns& operator=(const AdCountdowns&) = delete;

  // Tests: the clocks from now on. Callable from any thread.
  void SetClock(AdClock clock);
  // The time of day by the clock. Callable from any thread.
  std::chrono::system_clock::time_point WallNow() const;

  // An ad break of `seconds` started (again, when one runs): running "true" and the seconds left
  // are set, the time until the next ad break is emptied, and `eventLines` follow in the same
  // write. Callable from any thread.
  void Started(std::int64_t seconds, std::string_view eventLines);
  // An ad break comes in `seconds` (none: not known, the countdown stays as it is): `eventLines`
  // are written after the time until it. Callable from any thread.
  void Upcoming(std::optional<std::int64_t> seconds, std::string_view eventLines);

  // End the countdowns for good and join the timer's thread. Callable from any thread but the
  // timer's; idempotent.
  void Stop();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint now() const;
  // Start the timer's thread, once; the lock is held.
  void startThread();
  // On the timer's thread: write what changed, then wait for the next change.
  void tick();
  void schedule();
  // Append the lines of what changed by `now`; the lock is held.
  void update(TimePoint now, std::string& lines);

  tp::TPClient& m_tp;  // not owned
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::steady_timer m_timer;  // touched on the timer's thread only

  // Guards what follows; held while the lines of a change are queued, so that they leave in order.
  mutable std::mutex m_mutex;
  AdClock m_clock;
  std::optional<TimePoint> m_adEnd;   // the end of the ad break running
  std::optional<TimePoint> m_nextAd;  // the start of the ad break coming
  std::int64_t m_secondsShown = 0;
  std::string m_nextShown;
  bool m_stopped = false;
  std::thread m_thread;
};

// The whole seconds a length or a count of minutes reads as (`scale` seconds each), rounded;
// none for a text that is no number. Kept within a day.
std::optional<std::int64_t> AdSeconds(std::string_view text, double scale = 1);
// The time of day "nextAdAt" names: seconds (or milliseconds) since 1970, as a number or a text,
// or an ISO 8601 time ("2024-05-01T20:15:00Z", an offset or none, which reads as UTC).
std::optional<std::chrono::system_clock::time_point> AdTime(const common::json::Any& value);
// "m:ss" of `seconds`.
std::string MinutesSeconds(std::int64_t seconds);

class AdBreaksPart : public Part {
 public:
  explicit AdBreaksPart(Session& session) : m_session(session) {}
  bool Event(const InboundMessage& in, std::string_view raw) override;

 private:
  Session& m_session;
};

}  // namespace sb
