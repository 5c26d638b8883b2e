#pragma once
// One session with Streamer.bot: everything that belongs to one connection. It greets and
// authenticates, batches the state lines for Touch Portal, keeps the phase of the session and of
// the deck's subscription, routes every reply through a table (id → what to do with the reply,
// the records it needs read while it is awaited, a deadline), and holds the parts: one object
// per feature (parts/), each answering the same few calls.
//
// Threads. A session is made by the client's supervising thread for a connection that has just
// opened, before that connection starts reading, and is released by that thread once the next
// connection has opened (or by the client's destructor after `Stop`; or by a button's thread that
// still held it to queue a press, once its reading has ended all the same). Everything in it is
// touched only on its connection's I/O thread: the handlers of inbound messages, the tasks of
// `After` and the completions of its writes all run there, one at a time. The other threads
// reach it only through `After` (the settings callback), `Link` (button requests queue their
// writes; `Connection::Send` is callable from any thread) and `Close`.
//
// Why a task never outlives its session: the connection is the last member, so the session's
// destruction first destroys the connection, and that joins the I/O thread before anything else
// of the session goes. A session is released only once its connection's reading has ended
// (`WaitEnded`), so its I/O thread runs no handler and no task any more, and the next connection
// starts reading only after the old session has been replaced. What outlives a connection (the
// settings, the global states made, the code triggers shown, the deck's error flags) is the
// client's: the session reads the settings under the client's lock, and the rest is touched on
// the I/O thread of the current session only, which is one thread at a time for the reason
// above.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/globals.hpp"
#include "modules/streamerbot/parts/part.hpp"
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/transport/connection.hpp"

namespace sb {

class SB_Client;
class Part;
struct SessionCounts;
class AdCountdowns;
struct SessionLimits;

class Session {
 public:
  // A session of `client` on `connection`, which has opened and does not read yet.
  Session(SB_Client& client, std::shared_ptr<Connection> connection);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Start reading: every inbound message is handled on the I/O thread as it is read. Called once,
  // on the supervising thread.
  void Start();
  // The connection, to queue a request on or to wait for its end. Callable from any thread.
  Connection& Link() { return *m_connection; }

  // Run `task` on the I/O thread after `delay` (at once for zero), unless reading has ended by
  // then. Callable from any thread.
  void After(std::chrono::milliseconds delay, std::function<void()> task);

  // A button queued `request` with the id `id`: the parts that follow its reply hear of it. On
  // the I/O thread, before the reply can come.
  void Pressed(std::string_view request, const std::string& id);
  // Settings changed: what they turn on or off applies on this connection. On the I/O thread.
  void SettingsChanged(const SettingsChange& change);

  // ---- For the parts, on the I/O thread ----

  // The records a reply needs read from every message while it is awaited (see ReadInbound).
  enum Reads : unsigned { kReadsNothing = 0, kReadsOffered = 1, kReadsDeckReplies = 2 };
  // What to do with a reply to the request `id`: `onReply` runs for every reply with that id,
  // refused or not, after a refusal is logged, and returns false to leave the reply to the
  // common handling ("Success ✅", or a refusal told on the deck).
  using ReplyHandler = std::function<bool(InboundMessage& in, std::string_view raw)>;
  void Route(std::string id, ReplyHandler onReply, unsigned reads = kReadsNothing);
  // The request `id` is out: its reply is awaited, with the records it needs read from every
  // message, until it comes or `deadline` passes, when `onDeadline` (may be empty) runs.
  void Await(std::string_view id, std::optional<std::chrono::milliseconds> deadline = std::nullopt,
             std::function<void()> onDeadline = {});
  // Queue a request; a failed write drops the connection. `then` runs once it is written.
  void Send(std::string text, std::function<void()> then = {});
  // The state lines batched for Touch Portal, and their write.
  std::string& Lines() { return m_lines; }
  void Flush();
  // The version the Hello told ("" when none).
  const std::string& HelloVersion() const { return m_helloVersion; }
  // The events the server offers for the deck's subscription (null: all of them).
  const OfferedEvents* Offered() const { return m_offered ? &*m_offered : nullptr; }
  // What the parts read of the client's settings and limits.
  AlertGroups AlertGroupsOn() const;
  bool GlobalsOn() const;
  bool DeckOn() const;
  bool HideDisabled() const;
  GlobalsWatch WatchedGlobals() const;
  SessionLimits Limits() const;
  // The session counters, which outlive the session.
  SessionCounts& Counts();
  // What outlives the session: the global states made, the code triggers that presses read.
  GlobalStates& Globals();
  void ShowCodeTriggers(std::vector<CodeTrigger> triggers);
  tp::TPClient& Tp() { return m_tp; }
  // The ad break countdowns, which outlive the session.
  AdCountdowns& Ads();

 private:
  struct Pending {
    ReplyHandler onReply;
    unsigned reads = kReadsNothing;  // read from every message while awaited
    bool awaited = false;            // the request is out and its reply has not come
    std::uint64_t generation = 0;    // tells a deadline which request it is for
  };
  void settled(Pending& pending);
  void responseHandler(InboundMessage& in, std::string_view raw);

  void message_handler(std::string_view raw);
  void pairingHandler(const PairResponse& hello);
  void authenticate(const std::string& password, const AuthChallenge& challenge);
  void authenticationReply(const MessageHead& reply);
  void startSession();
  void eventHandler(const InboundMessage& in, std::string_view message);
  // The deck's subscription: GetEvents, then one Subscribe with what every part adds.
  void startSubscription();
  void subscribe();
  bool eventsReply(InboundMessage& in);
  // Whether `part` is on, with `deckOn` read once for a round of calls: the one place that
  // decides it.
  static bool on(const Part& part, bool deckOn);

  SB_Client& m_client;
  tp::TPClient& m_tp;
  // The replies routed by id, and whether each is awaited.
  std::map<std::string, Pending, std::less<>> m_pending;
  unsigned m_reads = kReadsNothing;  // what the awaited replies need read from every message
  InboundMessage m_inbound;          // the message being handled, its room kept for the next
  // The Authenticate request awaiting its reply ("" when none).
  std::string m_authRequestId;
  // The state lines of the events handled since the last write to Touch Portal.
  std::string m_lines;
  // Whether the session has started (the greeting is done and the default Subscribe sent), how
  // far the deck's subscription has got and what its server offers (nullopt: every event,
  // GetEvents refused or unanswered).
  enum class Phase { Greeting, Started, AskingEvents, Subscribed };
  Phase m_phase = Phase::Greeting;
  std::optional<OfferedEvents> m_offered;
  // The version the Hello gave.
  std::string m_helloVersion;
  std::vector<std::unique_ptr<Part>> m_parts;
  // Last: destroyed first, joining the I/O thread before the rest of the session goes.
  std::shared_ptr<Connection> m_connection;
};

}  // namespace sb
