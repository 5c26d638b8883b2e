#pragma once
// The silence watchdog of a connection (RFC 6455 Section 5.5.2): Streamer.bot is pinged once it
// has sent nothing for a while, and the connection counts as lost at a fixed time after the last
// frame from it, whatever the moment that frame came. Plain logic on a clock the caller passes
// in: the connection feeds it from its I/O thread and sleeps until the time it names.

#include <chrono>

namespace sb {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { Nothing, Ping, Drop };
  struct Decision {
    Action action = Action::Nothing;
    Clock::time_point next;  // when to check again (unless the action is Drop)
  };

  // Ping after `pingAfter` of silence; drop after `limit` of it.
  Watchdog(Clock::duration pingAfter, Clock::duration limit) : m_pingAfter(pingAfter), m_limit(limit) {}

  // Something came from the peer at `now`.
  void Heard(Clock::time_point now) { m_last = now; }

  // What the silence up to `now` calls for, and when to look again.
  Decision Check(Clock::time_point now) {
    const auto silent = now - m_last;
    if (silent >= m_limit) return {Action::Drop, now};
    if (silent >= m_pingAfter) {
      // One ping per silence: a frame heard after it starts a new one.
      const bool first = !m_pinged || m_pingedFor != m_last;
      m_pinged = true;
      m_pingedFor = m_last;
      return {first ? Action::Ping : Action::Nothing, m_last + m_limit};
    }
    return {Action::Nothing, m_last + m_pingAfter};
  }

 private:
  Clock::duration m_pingAfter;
  Clock::duration m_limit;
  Clock::time_point m_last{};
  bool m_pinged = false;
  Clock::time_point m_pingedFor{};  // the last-heard time the ping went out for
};

}  // namespace sb
