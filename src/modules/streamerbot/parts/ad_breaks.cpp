/*
 * Turns ad break events into Touch Portal lines and counts two deadlines down on a timer thread.
 * AdBreaksPart::Event reads a length or a time from the alert, builds the event's lines, flushes
 * the session and hands them to AdCountdowns, which sends them in one write with the new values.
 * Started and Upcoming set a deadline under m_mutex and post schedule, which arms the timer for
 * the next change; tick then writes it through update and schedules again until no deadline is
 * left. m_secondsShown and m_nextShown hold what was last written, so an unchanged value is not
 * repeated.
 */
#include "modules/streamerbot/parts/ad_breaks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/alert_readers.hpp"
#include "modules/streamerbot/catalogue.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/session.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

using namespace std::chrono_literals;

// One day, 86400 seconds: AdSeconds clamps to it before converting to an integer, and Event caps
// an upcoming time with it.
constexpr double kMaxAdSeconds = 24 * 60 * 60;

// The whole seconds shown for `left`: a countdown shows 3 until 2 seconds are left.
std::int64_t SecondsShown(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so 2.1 seconds show 3 and exactly 2 show 2. A 0 appears only once the deadline is
  // reached, which update takes as the end.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

// How long `left` shows the same number of seconds.
std::chrono::steady_clock::duration UntilNextSecond(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return {};
  // With 2.3 seconds left 3 is shown, and 2.3 - 2 = 0.3 seconds remain until it becomes 2. The
  // result is above zero for any positive `left`.
  return left - std::chrono::seconds(SecondsShown(left) - 1);
}

std::optional<std::chrono::system_clock::time_point> EpochTime(double number) {
  // Milliseconds once seconds would be centuries away.
  if (number > 1e11) number /= 1000;
  // 1714594500000 arrives here as 1714594500; a number still above 1e11 after the division is
  // refused, as is a negative one.
  if (number < 0 || number > 1e11) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(number)));
}

std::optional<std::chrono::system_clock::time_point> IsoTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, consumed = 0;
  double second = 0;
  // %n stores how much text was read but does not count as a conversion, hence 6 and not 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
      6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The test of the seconds is negated so that a NaN, which fails every comparison, is refused
  // too. A leap second, 60, is let through.
  if (!date.ok() || hour > 23 || minute > 59 || !(second >= 0 && second < 61)) return std::nullopt;
  std::chrono::seconds offset{0};
  const std::string_view zone = std::string_view(text).substr(static_cast<std::size_t>(consumed));
  if (!zone.empty() && zone != "Z" && zone != "z") {
    int zoneHours = 0, zoneMinutes = 0;
    char sign = 0;
    const std::string zoneText(zone);
    // The colon is required: "+02:00" yields three items, "+0200" only two and is refused.
    if (std::sscanf(zoneText.c_str(), "%c%2d:%2d", &sign, &zoneHours, &zoneMinutes) != 3 ||
        (sign != '+' && sign != '-')) {
      return std::nullopt;
    }
    offset = std::chrono::hours(zoneHours) + std::chrono::minutes(zoneMinutes);
    if (sign == '-') offset = -offset;
  }
  // Local time minus its offset is UTC: 20:15 at +02:00 becomes 18:15.
  const auto time = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) - offset;
  // The seconds are added last, in the system clock's own ticks, so that their fraction survives.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(time) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(second));
}

}  // namespace

std::optional<std::int64_t> AdSeconds(std::string_view text, double scale) {
  const auto number = common::NumberInText(text);
  if (!number) return std::nullopt;
  // A 1.5 with a scale of 60 gives 90; a negative number gives 0.
  return static_cast<std::int64_t>(std::llround(std::clamp(*number * scale, 0.0, kMaxAdSeconds)));
}

std::optional<std::chrono::system_clock::time_point> AdTime(const common::json::Any& value) {
  using Kind = common::json::Any::Kind;
  // NaN has to be stopped here, as both range checks in EpochTime would let it pass.
  if (value.kind == Kind::Number) return std::isfinite(value.number) ? EpochTime(value.number) : std::nullopt;
  if (value.kind != Kind::String) return std::nullopt;
  if (const auto number = common::NumberInText(value.text)) return EpochTime(*number);
  return IsoTime(value.text);
}

// There is no hours field: 65 gives "1:05" and 3600 gives "60:00". Expects a count that is not
// negative.
std::string MinutesSeconds(std::int64_t seconds) {
  const std::int64_t rest = seconds % 60;
  return std::to_string(seconds / 60) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

// ---- The countdowns ----

AdCountdowns::AdCountdowns(tp::TPClient& tp) : m_tp(tp), m_work(boost::asio::make_work_guard(m_io)), m_timer(m_io) {}

// The thread's handlers use the timer, the mutex and the deadlines, so it must be joined before
// any member is destroyed.
AdCountdowns::~AdCountdowns() { Stop(); }

void AdCountdowns::SetClock(AdClock clock) {
  std::lock_guard lock(m_mutex);
  m_clock = std::move(clock);
}

// The caller holds m_mutex, which guards m_clock; WallNow takes the lock itself and so must not be
// called with it held.
AdCountdowns::TimePoint AdCountdowns::now() const {
  return m_clock.now ? m_clock.now() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point AdCountdowns::WallNow() const {
  std::lock_guard lock(m_mutex);
  return m_clock.wallNow ? m_clock.wallNow() : std::chrono::system_clock::now();
}

void AdCountdowns::Started(std::int64_t seconds, std::string_view eventLines) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return;
  const TimePoint start = now();
  std::string lines;
  // Settle the old countdowns first: an ad break that ended before its tick ran still gets its
  // "false" and its ended event ahead of the new start.
  update(start, lines);
  // With 0 seconds the deadline is already reached, so the next tick sets running to "false" and
  // fires the ended event.
  m_adEnd = start + std::chrono::seconds(seconds);
  m_secondsShown = seconds;
  tp::AppendStateUpdate(lines, ids::kStateTwitchAdRunning, "true");
  tp::AppendStateUpdate(lines, ids::kStateTwitchAdSecondsLeft, std::to_string(seconds));
  // The ad break that was coming is this one.
  m_nextAd.reset();
  if (!m_nextShown.empty()) tp::AppendStateUpdate(lines, ids::kStateTwitchNextAdIn, "");
  m_nextShown.clear();
  lines.append(eventLines);
  static_cast<void>(m_tp.SendLines(lines));
  startThread();
  // Posted, not called: the timer belongs to its own thread, and schedule locks m_mutex, which is
  // held here.
  boost::asio::post(m_io, [this] { schedule(); });
}

void AdCountdowns::Upcoming(std::optional<std::int64_t> seconds, std::string_view eventLines) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return;
  const TimePoint start = now();
  std::string lines;
  update(start, lines);
  if (seconds) {
    m_nextAd = start + std::chrono::seconds(*seconds);
    // At 0 the text is empty rather than "0:00", the same as update writes when the deadline is
    // reached.
    std::string shown = *seconds > 0 ? MinutesSeconds(*seconds) : std::string();
    if (shown != m_nextShown) tp::AppendStateUpdate(lines, ids::kStateTwitchNextAdIn, shown);
    m_nextShown = std::move(shown);
  }
  lines.append(eventLines);
  static_cast<void>(m_tp.SendLines(lines));
  startThread();
  boost::asio::post(m_io, [this] { schedule(); });
}

void AdCountdowns::startThread() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] {
    try {
      // The work guard keeps run from returning while the timer rests, so a later ad break finds
      // the thread still there.
      m_io.run();
    } catch (const std::exception& e) {
      common::Log(std::string("The ad break countdown stopped: ") + e.what());
    } catch (...) {
      common::Log("The ad break countdown stopped");
    }
  });
}

void AdCountdowns::update(TimePoint at, std::string& lines) {
  if (m_adEnd) {
    const std::int64_t left = SecondsShown(*m_adEnd - at);
    // A late tick skips values: with 5 shown and 2.4 seconds left, 3 is written next.
    if (left != m_secondsShown) tp::AppendStateUpdate(lines, ids::kStateTwitchAdSecondsLeft, std::to_string(left));
    m_secondsShown = left;
    if (left == 0) {
      m_adEnd.reset();
      tp::AppendStateUpdate(lines, ids::kStateTwitchAdRunning, "false");
      // Comes after the states, so that they are already written as 0 and "false" when the event
      // fires.
      tp::AppendTriggerEvent(lines, ids::kEventAdEnded, {});
    }
  }
  if (m_nextAd) {
    const std::int64_t left = SecondsShown(*m_nextAd - at);
    std::string shown = left > 0 ? MinutesSeconds(left) : std::string();
    if (shown != m_nextShown) tp::AppendStateUpdate(lines, ids::kStateTwitchNextAdIn, shown);
    m_nextShown = std::move(shown);
    if (left == 0) m_nextAd.reset();
  }
}

void AdCountdowns::tick() {
  {
    std::lock_guard lock(m_mutex);
    std::string lines;
    update(now(), lines);
    if (!lines.empty()) static_cast<void>(m_tp.SendLines(lines));
  }
  schedule();
}

void AdCountdowns::schedule() {
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lock(m_mutex);
    // Nothing counts: the timer rests until the next ad break.
    if (m_stopped || (!m_adEnd && !m_nextAd)) return;
    const TimePoint at = now();
    wait = m_clock.tick;
    // The nearest change wins: with a tick of 1 second and deadlines 2.3 and 9.6 seconds away, the
    // wait is 0.3 seconds.
    if (m_adEnd) wait = std::min(wait, UntilNextSecond(*m_adEnd - at));
    if (m_nextAd) wait = std::min(wait, UntilNextSecond(*m_nextAd - at));
  }
  // A new wait replaces the one pending, whose handler then sees operation_aborted.
  m_timer.expires_after(wait);
  m_timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) tick();
  });
}

void AdCountdowns::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    // Moved out under the lock but joined outside it: tick and schedule need m_mutex, so joining
    // with it held could deadlock. A later call finds no thread to join.
    thread = std::move(m_thread);
  }
  m_work.reset();
  m_io.stop();
  if (thread.joinable()) thread.join();
}

// ---- The part ----

bool AdBreaksPart::Event(const InboundMessage& in, std::string_view) {
  if (!in.Alert) return false;
  const std::string_view source = in.Head.Event.Source;
  const std::string_view type = in.Head.Event.Type;
  const bool started = source == catalogue::kAdRun.source && type == catalogue::kAdRun.type;
  const bool upcoming = source == catalogue::kUpcomingAd.source && type == catalogue::kUpcomingAd.type;
  if (!started && !upcoming) return false;
  // Off unless the "stream" alerts are on: the event then goes where it went before.
  const Alert* alert = FindAlert(in.Alerts, source, type);
  if (!alert) return false;
  const AlertData& data = in.Alert->Data;
  AdCountdowns& ads = m_session.Ads();
  std::string eventLines;
  if (started) {
    HandleAlert(*alert, data, eventLines);
    // The states of the events before this one go first; the countdown writes its own lines.
    m_session.Flush();
    // An ad break of no known length ends at once rather than never.
    ads.Started(AdSeconds(read::adLength(data)).value_or(0), eventLines);
    return true;
  }
  std::optional<std::int64_t> until;
  if (const auto at = AdTime(data.NextAdAt)) {
    // Only the difference of the two wall times is kept; Upcoming counts it on the steady clock,
    // so a change of the time of day does not shift a running countdown.
    const auto left = *at - ads.WallNow();
    until = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
    until = std::min<std::int64_t>(*until, static_cast<std::int64_t>(kMaxAdSeconds));
  } else {
    // Without a readable time the minutes count: 5 gives 300 seconds. If they are unreadable too,
    // `until` stays empty and only the event is sent.
    until = AdSeconds(read::adMinutes(data), 60);
  }
  if (until && *until > 0 && read::adMinutes(data).empty()) {
    // Only the time was sent: the event's minutes are the minutes until then, rounded up.
    AlertData withMinutes = data;
    withMinutes.Minutes.kind = common::json::Any::Kind::Number;
    withMinutes.Minutes.isInt = true;
    // 61 seconds give (61 + 59) / 60 = 2 minutes, 60 give 1.
    withMinutes.Minutes.integer = (*until + 59) / 60;
    withMinutes.Minutes.number = static_cast<double>(withMinutes.Minutes.integer);
    HandleAlert(*alert, withMinutes, eventLines);
  } else {
    HandleAlert(*alert, data, eventLines);
  }
  m_session.Flush();
  ads.Upcoming(until, eventLines);
  return true;
}

}  // namespace sb
