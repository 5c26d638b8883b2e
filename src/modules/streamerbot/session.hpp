#pragma once
// One session with Streamer.bot: everything that belongs to one connection. It greets and
// authenticates, batches the state lines for Touch Portal, keeps the phase of the alert
// subscription, and routes every reply through a table of the requests it sends (id → what to do
// with the reply, the records it needs read, a deadline).
//
// Threads. A session is made by the client's supervising thread for a connection that has just
// opened, before that connection starts reading, and is released by that thread once the next
// connection has opened (or by the client's destructor after `Stop`). Everything in it is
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
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/transport/connection.hpp"

namespace sb {

class SB_Client;

class Session {
 public:
  // A session of `client` on `connection`, which has opened and does not read yet.
  Session(SB_Client& client, std::shared_ptr<Connection> connection);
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

  // Alert groups or watched globals changed in the settings: apply them on this connection.
  // On the I/O thread.
  void ApplyAlertGroups();
  void ApplyGlobals();

 private:
  // The records a reply needs read while it is awaited (see ReadInbound).
  enum Reads : unsigned { kReadsNothing = 0, kReadsOffered = 1, kReadsDeckReplies = 2 };
  // What the session does with the reply to one of its requests. `onReply` runs for a reply with
  // the request's id, refused or not, after a refusal is logged; it returns false to leave the
  // reply to the common handling ("Success ✅", or a refusal told on the deck).
  using ReplyHandler = bool (Session::*)(InboundMessage& in, std::string_view raw);
  struct Pending {
    ReplyHandler onReply = nullptr;
    unsigned reads = kReadsNothing;  // read from every message while awaited
    bool awaited = false;            // the request is out and its reply has not come
    std::uint64_t generation = 0;    // tells a deadline which request it is for
  };
  // Mark the request `id` as sent: its reply is awaited, with the records it needs read from
  // every message, until it comes or `deadline` passes, when `onDeadline` (may be empty) runs.
  void await(std::string_view id, std::optional<std::chrono::milliseconds> deadline = std::nullopt,
             std::function<void()> onDeadline = {});
  void settled(Pending& pending);
  void reply(InboundMessage& in, std::string_view raw);

  void onMessage(std::string_view raw);
  void pairingHandler(const PairResponse& hello);
  void authenticate(const std::string& password, const AuthChallenge& challenge);
  void authenticationReply(const MessageHead& reply);
  void startSession();
  void eventHandler(const InboundMessage& in, std::string_view message);
  // Queue a request of the session; a failed write drops the connection. `then` runs once it is
  // written.
  void sendRequest(std::string text, std::function<void()> then = {});
  // Write the state lines gathered so far, in one write.
  void flushStates();

  // The action list (routing.cpp).
  void requestActions();
  bool actionsReply(InboundMessage& in, std::string_view raw);
  bool subscribeReply(InboundMessage& in, std::string_view raw);
  bool unsubscribeReply(InboundMessage& in, std::string_view raw);
  // Alerts (alert_subscriptions.cpp).
  void resetAlerts();
  void startAlerts();
  void subscribeAlerts();
  bool eventsReply(InboundMessage& in, std::string_view raw);
  // Globals (globals_client.cpp).
  void requestGlobals();
  bool globalsReply(InboundMessage& in, std::string_view raw);
  void globalEvent(std::string_view type, std::string_view raw_message);
  // Health and code triggers (deck_client.cpp).
  void requestDeckInfo();
  bool deckReply(InboundMessage& in, std::string_view raw);
  void updateCodeTriggers(CodeTriggersReply& reply, const common::json::DecodeResult& decoded);

  SB_Client& m_client;
  tp::TPClient& m_tp;
  // The replies routed by id: every request with a fixed id, and whether each is awaited.
  std::map<std::string, Pending, std::less<>> m_pending;
  unsigned m_reads = kReadsNothing;  // what the awaited replies need read from every message
  // The Authenticate request awaiting its reply ("" when none).
  std::string m_authRequestId;
  // The state lines of the events handled since the last write to Touch Portal.
  std::string m_lines;
  // The last catalogue.
  std::vector<StreamerBotAction> m_actions;
  std::int64_t m_disabledActions = 0;
  // Whether the session has started (the greeting is done and the default Subscribe sent), how
  // far its alert subscription has got, what its server offers (nullopt: every event, GetEvents
  // refused or unanswered), the groups subscribed, and whether the subscription has the globals'
  // events.
  enum class AlertsPhase { Off, AskingEvents, Subscribed };
  bool m_started = false;
  AlertsPhase m_alertsPhase = AlertsPhase::Off;
  std::optional<OfferedEvents> m_offered;
  AlertGroups m_subscribedGroups = kNoAlertGroups;
  bool m_globalsSubscribed = false;
  // The version the Hello gave.
  std::string m_helloVersion;
  // Last: destroyed first, joining the I/O thread before the rest of the session goes.
  std::shared_ptr<Connection> m_connection;
};

}  // namespace sb
