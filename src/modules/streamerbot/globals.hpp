#pragma once
// Global variables as live Touch Portal states: the "Globals" setting, the text a value shows,
// the readings of GetGlobals replies and global-variable events, and the states made for them.
// One state per watched global, created at run time under one parent group, its id the
// variable's name under a fixed prefix, so that buttons keep it across restarts and reconnects.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "sdk/tp/client.hpp"
#include "modules/streamerbot/records.hpp"

namespace sb {

// The id of our GetGlobals request.
inline constexpr std::string_view kGetGlobalsId = "getGlobals";
// A global's state id is this prefix and the variable's name with every character other than
// an ASCII letter, digit, "_", "." or "-" written as "_" (see GlobalStateId).
inline constexpr std::string_view kGlobalStatePrefix = "streamerbot_global.";
// A global whose name is longer than this many bytes gets no state.
inline constexpr std::size_t kMaxGlobalNameBytes = 200;
// The parent group every global's state is created in.
inline constexpr std::string_view kGlobalsParentGroup = "Streamer.bot globals";
// At most this many global states are created in one run of the plugin.
inline constexpr std::size_t kMaxGlobalStates = 1000;
// A longer value is cut at a UTF-8 character boundary, as every value sent to Touch Portal is.
inline constexpr std::size_t kMaxGlobalValueBytes = tp::kMaxValueBytes;

// The globals the "Globals" setting watches: exact names from a comma-separated list (blanks
// around each trimmed, empty items passed over), or every persisted global for "*".
struct GlobalsWatch {
  bool All = false;
  std::vector<std::string> Names;

  bool Empty() const { return !All && Names.empty(); }
  bool Watches(std::string_view name) const;
  bool operator==(const GlobalsWatch&) const = default;
};
GlobalsWatch ParseGlobals(std::string_view text);

// What a global's value shows: a string as it is, an integer in full, another number as the
// plugin writes numbers, true/false, null as an empty text, an object or array as compact JSON.
std::string GlobalValueText(const boost::json::value& value);

using tp::CutAtCharacter;

// The variables of a GetGlobals (or GetGlobal) reply, in reply order: "variables" as an object
// keyed by name or as a list of {name, value}, or one "variable" object. Entries without a
// name are passed over; a value that is missing reads as null.
std::vector<std::pair<std::string, const boost::json::value*>> GlobalsOfReply(const boost::json::value& reply);

// Member `key` of `value` when it is an object: the member with exactly that key, else one whose
// key differs only in ASCII letter case (as the JSON reading rules match keys); null when none.
const boost::json::value* MemberOf(const boost::json::value& value, std::string_view key);

// Add the global-variable events to the events of a Subscribe or UnSubscribe.
void AddGlobalEvents(EventsBySource& events);
// The request that subscribes (or unsubscribes) the global-variable events alone.
std::string GlobalEventsRequest(std::string_view request);

// The state id made from the name `name`: the prefix, then `name` with each character that a
// Touch Portal id may not hold (all but ASCII letters, digits, "_", "." and "-"; a byte that
// begins no UTF-8 character counts as one) written as "_".
std::string GlobalStateId(std::string_view name);

// The global states created in this run of the plugin, and what the bounds refused. Used on one
// thread at a time. A state's id is GlobalStateId of its name; when that id already belongs to
// another name, "_" and eight hex digits of a hash of the name follow, the same in every run.
// The state's display name is the name itself.
class GlobalStates {
 public:
  // Append the lines that show `value` as the global `name`: its state is created first when it
  // has none yet (refused beyond kMaxGlobalStates, or for a name beyond kMaxGlobalNameBytes); a
  // value beyond kMaxGlobalValueBytes is cut. Each refusal is logged once, with the name.
  void Set(std::string_view name, std::string_view value, std::string& lines);
  // A deleted global: its state, if it has one, shows an empty text and stays.
  void Clear(std::string_view name, std::string& lines);

 private:
  struct State {
    std::string id;
    bool cutLogged = false;
  };
  std::map<std::string, State, std::less<>> m_states;
  std::set<std::string, std::less<>> m_ids;  // the ids of m_states
  bool m_fullLogged = false;                 // the bound on the count is told once, with the first name refused
  bool m_longNameLogged = false;             // so is the bound on a name's length

  std::string idFor(std::string_view name) const;
};

}  // namespace sb
