#pragma once
// What a stand-in tells its observer: every message, in both directions, as it passes.

#include <functional>
#include <string_view>

namespace peers {

enum class Direction { ToPlugin, FromPlugin };

// Called on the stand-in's I/O thread with each message: for Touch Portal a line without its line
// feed, for Streamer.bot a text or binary message (control frames and raw bytes are not shown).
using Observer = std::function<void(Direction, std::string_view message)>;

}  // namespace peers
