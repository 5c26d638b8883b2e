#include "modules/streamerbot/parts/twitch_moments.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "modules/streamerbot/alert_readers.hpp"
#include "modules/streamerbot/routing.hpp"
#include "modules/streamerbot/session.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

using Reader = std::string (*)(const AlertData& data);

std::string none(const AlertData&) { return {}; }

// One event of the default subscription and what it fires: the readers of its local states, in
// the event's order.
struct Moment {
  catalogue::SbEvent event;
  const catalogue::LocalEvent* fires;
  std::array<Reader, 2> reads;
};

using namespace catalogue;

constexpr Moment kMoments[] = {
    {kPollCreated, &kPollStarted, {read::title}},
    {kPollCompleted, &kPollEnded, {read::title, read::pollWinner}},
    {kPollTerminated, &kPollEnded, {read::title, read::pollWinner}},
    {kPredictionCreated, &kPredictionStarted, {read::title}},
    {kPredictionCompleted, &kPredictionEnded, {read::title, read::predictionWinner}},
    // A canceled prediction has no winner, whatever its payload holds.
    {kPredictionCanceled, &kPredictionEnded, {read::title, none}},
    {kHypeTrainStart, &kHypeTrainStarted, {}},
    {kHypeTrainLevelUp, &kHypeTrainLevelEvent, {read::hypeTrainLevel}},
    {kHypeTrainEnd, &kHypeTrainEnded, {read::hypeTrainLevel}},
};

// Every local state has a slot for its reader (the sanitizer builds cannot compare function
// addresses at compile time, so a missing reader reads as empty at run time instead).
constexpr bool readersFit() {
  for (const Moment& moment : kMoments) {
    if (moment.fires->locals.size() > moment.reads.size()) return false;
  }
  return true;
}
static_assert(readersFit(), "a moment has more local states than readers");

}  // namespace

void MomentsPart::Handled(const InboundMessage& in, const Alert*) {
  if (!HasGroup(in.Alerts, AlertGroup::Twitch) || !in.Alert || in.Head.Event.Source != kSourceTwitch) return;
  for (const Moment& moment : kMoments) {
    if (moment.event.type != in.Head.Event.Type) continue;
    const auto& locals = moment.fires->locals;
    std::array<std::string, 2> values;
    std::array<tp::LocalState, 2> states;
    for (std::size_t i = 0; i < locals.size(); ++i) {
      values[i] = moment.reads[i] ? moment.reads[i](in.Alert->Data) : std::string();
      states[i] = {locals[i].id, values[i]};
    }
    tp::AppendTriggerEvent(m_session.Lines(), moment.fires->id, std::span(states.data(), locals.size()));
    return;
  }
}

}  // namespace sb
