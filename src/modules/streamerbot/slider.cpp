/*
 * Turns a connector change into a checked move, then sends moves as DoAction requests. An entry in
 * m_waiting means that slider has a request on its way: Move adds it, send queues the request, and
 * settled either erases it or sends the newer value kept there, so the cycle repeats until no
 * value is left. The lock is released before m_queue is called, because settled takes the same
 * non-recursive mutex.
 */
#include "modules/streamerbot/slider.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "modules/streamerbot/client.hpp"
#include "modules/streamerbot/records.hpp"
#include "modules/streamerbot/tp_ids.hpp"

namespace sb {

namespace {

constexpr std::string_view kFailure = "Failed to run the slider's action: ";

int Clamp(double value) {
  const double rounded = std::round(value);
  // Compared as a double before the cast, since casting an out-of-range double to int is
  // undefined: 99.5 gives 100, 1e12 gives 100, -3 gives 0.
  return rounded < 0 ? 0 : rounded > 100 ? 100 : static_cast<int>(rounded);
}

}  // namespace

std::optional<int> SliderValue(const common::json::Any& value) {
  using Kind = common::json::Any::Kind;
  if (value.kind == Kind::Number) {
    // NaN would pass both comparisons in Clamp and reach the cast.
    if (!std::isfinite(value.number)) return std::nullopt;
    return Clamp(value.number);
  }
  if (value.kind != Kind::String) return std::nullopt;
  // A text of a number: "50", " 50 ", "50.4". Anything else is no value.
  const auto number = common::NumberInText(value.text);
  if (!number) return std::nullopt;
  return Clamp(*number);
}

SliderMove ReadSliderMove(const tp::ConnectorChange& change) {
  SliderMove move;
  for (const auto& item : change.Data) {
    if (item.ID == ids::kChoiceSliderAction) move.Action = item.Value;
    if (item.ID == catalogue::kSliderArg.id) move.Arg = item.Value;
  }
  if (move.Arg.empty()) move.Arg = catalogue::kSliderArg.defaultValue;
  move.Value = SliderValue(change.Value);
  return move;
}

void SliderRequests::Move(const std::string& action, const std::string& arg, int value) {
  std::string key = action;
  // The zero byte keeps "ab" with "c" apart from "a" with "bc".
  key.append(1, '\0').append(arg);
  {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_waiting.find(key); it != m_waiting.end()) {
      it->second.next = value;  // replaces a value that has not left yet
      return;
    }
    // Checked after the lookup, so sliders already waiting still take new values at the limit.
    if (m_waiting.size() >= kMaxWaitingSliders) {
      return common::Log(std::string(kFailure) + "too many sliders wait for StreamerBot");
    }
    // Entered before sending, so that settled finds the slot however soon it runs.
    m_waiting.emplace(key, Slot{action, arg, std::nullopt});
  }
  send(key, action, arg, value);
}

void SliderRequests::send(const std::string& key, const std::string& action, const std::string& arg, int value) {
  ActionRequest request;
  request.Request = "DoAction";
  request.Action.Name = action;
  request.Args = std::map<std::string, std::string>{{arg, std::to_string(value)}};
  bool queued = false;
  if (auto status = NewRequestId(request.ID); !status.ok()) {
    common::Log(std::string(kFailure) + status.error());
  } else {
    queued = m_queue(common::json::Encode(request) + "\n", [this, key] { settled(key); });
  }
  if (!queued) {
    // Nothing is on its way: the next move starts afresh.
    std::lock_guard lock(m_mutex);
    m_waiting.erase(key);
  }
}

void SliderRequests::settled(const std::string& key) {
  std::string action;
  std::string arg;
  int value = 0;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_waiting.find(key);
    if (it == m_waiting.end()) return;
    if (!it->second.next) {
      m_waiting.erase(it);
      return;
    }
    value = *it->second.next;
    // Without this reset the same value would be sent again after every write.
    it->second.next.reset();
    action = it->second.action;
    arg = it->second.arg;
  }
  send(key, action, arg, value);
}

}  // namespace sb
