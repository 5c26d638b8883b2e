#pragma once
// The one interface every feature of a session answers. A part owns its own state and is made
// for each session (see `MakeParts` in session.cpp, the one list of them); every call comes on
// the session's I/O thread. Replies to a part's requests reach it through the session's reply
// table (`Session::Route`), not through this interface.

#include <optional>
#include <string>
#include <string_view>

#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/records.hpp"

namespace sb {

struct InboundMessage;

// Which settings changed.
struct SettingsChange {
  bool alerts = false;
  bool globals = false;
};

class Part {
 public:
  virtual ~Part() = default;
  // Whether the part works while both "Alerts" and "Globals" are empty; the others are on only
  // while one of them is set.
  virtual bool Always() const { return false; }
  // The session has started: the greeting is done and the default Subscribe is written.
  virtual void Started() {}
  // The deck's subscription is being made: add the events the part subscribes to `request` (a
  // Subscribe request, none yet when empty), from those the server offers (null: all of them).
  virtual void Subscribing(std::optional<SubscribeRequest>& /*request*/, const OfferedEvents* /*offered*/) {}
  // The deck's subscription is queued: ask for what it shows.
  virtual void Subscribed() {}
  // An event came: true when the part took it (neither the event table nor the alerts see it).
  virtual bool Event(const InboundMessage& /*in*/, std::string_view /*raw*/) { return false; }
  // Settings changed while the deck's subscription is made.
  virtual void SettingsChanged(const SettingsChange& /*change*/) {}
};

}  // namespace sb
