// The event table: each Streamer.bot event the plugin relays, and the states it sets.

#include "modules/streamerbot/event_table.hpp"

#include <array>
#include <cstddef>

#include "modules/streamerbot/catalogue.hpp"
#include "modules/streamerbot/tp_ids.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace sb {

namespace {

// What one row works with: the event's data and text, and the lines it appends.
struct Event {
  const EventData& data;
  std::string_view message;
  std::string& lines;

  void set(std::string_view id, std::string_view value) const { tp::AppendStateUpdate(lines, id, value); }
};

using Branch = EventFollowUp (*)(const Event& event);

// The state ids of a fixed set of option slots, made once.
struct SlotIds {
  std::vector<std::string> titles;
  std::vector<std::string> ids;
  SlotIds(int slots, std::string (*title)(int), std::string (*id)(int)) {
    for (int n = 1; n <= slots; ++n) {
      titles.push_back(title(n));
      ids.push_back(id(n));
    }
  }
};

// Sets the option slots from `list`; entries beyond the last slot are ignored, missing ones are
// empty.
void setSlots(const Event& event, const std::vector<Choice>& list, const SlotIds& slots) {
  static const Choice empty;
  for (std::size_t i = 0; i < slots.titles.size(); ++i) {
    const Choice& slot = i < list.size() ? list[i] : empty;
    event.set(slots.titles[i], slot.Title);
    event.set(slots.ids[i], slot.ID);
  }
}

// ---- Twitch ----

EventFollowUp cheer(const Event& e) {
  // The nested shape ("message" an object holding the cheer) as ever; the flat one (the cheer's
  // members in "data", "message" its chat text) when "message" holds no cheer.
  const CheerMessage& nested = e.data.Message.Record;
  const bool flat = nested.DisplayName.empty() && nested.Bits == 0;
  e.set(ids::kStateLastCheer, flat ? e.data.DisplayName : nested.DisplayName);
  e.set(ids::kStateCheerAmount, std::to_string(flat ? e.data.Bits : nested.Bits));
  return EventFollowUp::None;
}

EventFollowUp pollCreated(const Event& e) {
  e.set(ids::kStatePollId, e.data.ID);
  e.set(ids::kStatePollTitle, e.data.Title);
  e.set(ids::kStatePollActive, "true");
  static const SlotIds slots(ids::kPollSlots, &ids::PollOption, &ids::PollOptionId);
  setSlots(e, e.data.Choices, slots);
  return EventFollowUp::None;
}

EventFollowUp pollEnded(const Event& e) {
  e.set(ids::kStatePollActive, "false");
  e.set(ids::kStatePollWinner, e.data.WinningChoice.Title);
  return EventFollowUp::None;
}

EventFollowUp predictionCreated(const Event& e) {
  e.set(ids::kStatePredictionActive, "true");
  e.set(ids::kStatePredictionTitle, e.data.Title);
  e.set(ids::kStatePredictionId, e.data.ID);
  static const SlotIds slots(ids::kPredictionSlots, &ids::PredictionOption, &ids::PredictionOptionId);
  setSlots(e, e.data.Outcomes, slots);
  return EventFollowUp::None;
}

EventFollowUp predictionCanceled(const Event& e) {
  e.set(ids::kStatePredictionActive, "false");
  return EventFollowUp::None;
}

EventFollowUp predictionCompleted(const Event& e) {
  e.set(ids::kStatePredictionActive, "false");
  e.set(ids::kStatePredictionWinner, e.data.WinningOutcome.Title);
  return EventFollowUp::None;
}

EventFollowUp hypeTrainStart(const Event& e) {
  e.set(ids::kStateHypeTrainActive, "true");
  e.set(ids::kStateHypeTrainLevel, std::to_string(e.data.Level));
  return EventFollowUp::None;
}

EventFollowUp hypeTrainLevelUp(const Event& e) {
  e.set(ids::kStateHypeTrainLevel, std::to_string(e.data.Level));
  return EventFollowUp::None;
}

EventFollowUp hypeTrainEnd(const Event& e) {
  e.set(ids::kStateHypeTrainActive, "false");
  return EventFollowUp::None;
}

// A type we did not subscribe to: show it, so that new Streamer.bot events can be spotted.
EventFollowUp otherTwitch(const Event& e) {
  std::string line;
  line.reserve(e.message.size() + 1);
  line.append(e.message);
  line += '\n';
  common::PrintStdout(line);
  return EventFollowUp::None;
}

// ---- YouTube ----

EventFollowUp youTubeMessage(const Event& e) {
  e.set(ids::kStateYouTubeUser, e.data.User.Name);
  e.set(ids::kStateYouTubeMessage, e.data.Message.Text);
  return EventFollowUp::None;
}

// ---- General ----

EventFollowUp custom(const Event& e) {
  std::string line = "Custom Event Data: ";
  line.reserve(line.size() + e.message.size() + 1);
  line.append(e.message);
  line += '\n';
  common::Log(line);
  return EventFollowUp::None;
}

// ---- Application ----

EventFollowUp actionsChanged(const Event&) { return EventFollowUp::RequestActions; }

// ---- Donations ----

EventFollowUp donation(const Event& e, const std::string& donor, std::string_view platform) {
  const std::string dono = common::TextOf(e.data.Amount) + " " + e.data.Currency;
  common::Log(donor + " donated " + dono + " [" + std::string(platform) + "]\n");
  e.set(ids::kStateDonationUser, donor);
  e.set(ids::kStateDonationAmount, dono);
  return EventFollowUp::None;
}

// The donor's name is "from" for Streamlabs and "username" for StreamElements.
EventFollowUp streamlabs(const Event& e) { return donation(e, e.data.From, "Streamlabs"); }

EventFollowUp streamElements(const Event& e) { return donation(e, e.data.UserName, "StreamElements"); }

// One row per handled event, its (source, type) from the catalogue. An empty `type` takes every
// type of its source that no row above it names. `logLine`, when not empty, is logged before the branch runs.
struct EventRoute {
  catalogue::SbEvent event;
  std::string_view logLine;
  Branch branch;
};

using namespace catalogue;

constexpr EventRoute kEventTable[] = {
    // Twitch
    {kCheer, "", cheer},
    {kPollCreated, "Poll Created", pollCreated},
    {kPollCompleted, "Poll Completed", pollEnded},
    {kPollTerminated, "Poll Terminated", pollEnded},
    {kPredictionCreated, "Prediction Created", predictionCreated},
    {kPredictionCanceled, "Prediction Cancelled", predictionCanceled},
    {kPredictionCompleted, "Prediction Solved", predictionCompleted},
    {kHypeTrainStart, "Hype Train Started!", hypeTrainStart},
    // "Leveld" is spelled so in the log format (kept on purpose, see NAMING.md).
    {kHypeTrainLevelUp, "Hype Train Leveld Up!", hypeTrainLevelUp},
    {kHypeTrainEnd, "Hype Train Ended", hypeTrainEnd},
    {{kSourceTwitch, ""}, "", otherTwitch},
    // YouTube
    {kYouTubeChat, "", youTubeMessage},
    // General
    {kCustom, "", custom},
    // Application
    {kActionAdded, "Actions updated", actionsChanged},
    {kActionUpdated, "Actions updated", actionsChanged},
    {kActionDeleted, "Actions updated", actionsChanged},
    // Donations: every event of these sources counts as one, whatever its type
    {{kSourceStreamlabs, ""}, "", streamlabs},
    {{kSourceStreamElements, ""}, "", streamElements},
};

}  // namespace

EventFollowUp HandleEvent(const EventData& data, std::string_view message, std::string_view event_source,
                          std::string_view event_type, std::string& lines, bool alertHandled) {
  for (const auto& route : kEventTable) {
    if (route.event.source != event_source || (!route.event.type.empty() && route.event.type != event_type)) continue;
    if (alertHandled && route.branch == otherTwitch) return EventFollowUp::None;
    if (!route.logLine.empty()) common::Log(route.logLine);
    return route.branch(Event{data, message, lines});
  }
  return EventFollowUp::None;  // a source or type we do not handle
}

}  // namespace sb
