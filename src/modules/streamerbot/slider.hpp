#pragma once
// The slider: a Touch Portal connector that runs a Streamer.bot action with the slider's value as
// one argument. Touch Portal sends a move at most every 100 ms, but a Streamer.bot that reads
// slowly must not collect them: while one request of a slider waits to be written, newer values
// of that slider replace each other, and the newest is sent once that request is written. So at
// most one request per slider is queued, and the last value always arrives.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sdk/tp/records.hpp"

namespace sb {

// The most sliders with a request waiting at once; a move of another slider beyond that is
// logged and dropped.
inline constexpr std::size_t kMaxWaitingSliders = 256;

// One move, read from a "connectorChange": the action picked, the argument's name (its default
// when the field is empty) and the value, 0 to 100 (nullopt: neither a number nor a text of one).
struct SliderMove {
  std::string Action;
  std::string Arg;
  std::optional<int> Value;
};
SliderMove ReadSliderMove(const tp::ConnectorChange& change);

// A slider value sent as a number or as a text, rounded and kept within 0 to 100.
std::optional<int> SliderValue(const common::json::Any& value);

class SliderRequests {
 public:
  // Queue `text` on the connection: false when nothing was queued; otherwise `settled` runs once,
  // when the request is written or has failed.
  using Queue = std::function<bool(std::string text, std::function<void()> settled)>;
  explicit SliderRequests(Queue queue) : m_queue(std::move(queue)) {}

  // The slider of `action` and `arg` moved to `value`. Called on the Touch Portal reader thread.
  void Move(const std::string& action, const std::string& arg, int value);

 private:
  // Queue the request of `key` with `value`; a value that came meanwhile follows once it settled.
  void send(const std::string& key, const std::string& action, const std::string& arg, int value);
  void settled(const std::string& key);

  struct Slot {
    std::string action;
    std::string arg;
    std::optional<int> next;  // the newest value not yet queued
  };
  Queue m_queue;
  std::mutex m_mutex;
  std::map<std::string, Slot> m_waiting;  // the sliders with a request queued, by action and argument
};

}  // namespace sb
