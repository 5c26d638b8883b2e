#pragma once
// What the deck shows of the plugin's health: Streamer.bot's version, each platform's connection
// and broadcaster as GetBroadcaster reports them, and the last error with the local time it
// happened and the event that fires for it. Also the choice list of code triggers. Each piece
// appends whole Touch Portal lines; none touches a connection.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "modules/streamerbot/records.hpp"

namespace sb {

// The local time of `when` as "HH:MM:SS".
std::string LocalTimeText(std::chrono::system_clock::time_point when);

// The last-error states, then the error event with the text as its local state.
void AppendError(std::string& lines, std::string_view text, std::string_view time);

// One "true"/"false" state and one broadcaster-name state per platform. A platform is connected
// when "connected" names it (in any letter case); a reply without that list counts a platform
// with a broadcaster name as connected.
void AppendBroadcasterStates(std::string& lines, const BroadcasterReply& reply);

// The code triggers as Touch Portal's choice list shows them: by name, each name once, in the
// order of the reply; a trigger without a name shows its event name, one with neither is left out.
std::vector<std::string> CodeTriggerChoices(const std::vector<CodeTrigger>& triggers);

// The event name of the trigger that `choice` shows (the first one of that name), or `choice`
// itself when no trigger shows it.
std::string CodeTriggerEvent(const std::vector<CodeTrigger>& triggers, const std::string& choice);

}  // namespace sb
