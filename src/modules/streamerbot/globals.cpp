/*
 * Turns the "Globals" list into a matcher, reads names and values out of JSON, and keeps one Touch
 * Portal state per accepted name. GlobalsOfReply hands out pointers into the parsed reply,
 * GlobalValueText makes text of each value, and Set appends the lines that create and update the
 * state. Set and Clear only append to the caller's string, so nothing shows until the caller sends
 * it. m_states and m_ids grow together and never shrink, which keeps an id bound to its name for
 * the whole run.
 */
#include "modules/streamerbot/globals.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "modules/streamerbot/records.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool GlobalsWatch::Watches(std::string_view name) const {
  return All || std::find(Names.begin(), Names.end(), name) != Names.end();
}

// Takes one comma-separated item per pass, so an empty text still makes one pass and yields a
// watch that is Empty(). For example "a, b,,a" gives the names a and b: the empty item and the
// repeat are passed over.
GlobalsWatch ParseGlobals(std::string_view text) {
  GlobalsWatch watch;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (item == "*") {
      watch.All = true;
    } else if (!item.empty() && !watch.Watches(item)) {
      watch.Names.emplace_back(item);
    }
    // This has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
    // the last item would be read forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Names listed before the "*" are dropped, so "a,*" and "*" compare equal.
  if (watch.All) watch.Names.clear();
  return watch;
}

namespace {

// Compact JSON by the writing rules of every message we send.
void writeCompact(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case boost::json::kind::double_: out += common::FormatNumber(value.get_double()); break;
    case boost::json::kind::string: common::json::WriteString(out, value.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!std::exchange(first, false)) out += ',';
        writeCompact(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!std::exchange(first, false)) out += ',';
        common::json::WriteString(out, member.key());
        out += ':';
        writeCompact(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The result points into `value` and is valid only as long as that is. The exact lookup comes
// first, so with both "Name" and "name" present, the key "name" finds the latter whatever their
// order.
const boost::json::value* MemberOf(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  if (const auto* exact = object->if_contains(key)) return exact;
  for (const auto& member : *object) {
    if (common::EqualFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

// Only a top-level string goes out bare; inside an array or object it is quoted, so "a" shows as
// a, but ["a"] keeps its brackets and quotes.
std::string GlobalValueText(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::string: return std::string(value.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object:
    default: {
      std::string out;
      writeCompact(out, value);
      return out;
    }
  }
}

std::vector<std::pair<std::string, const boost::json::value*>> GlobalsOfReply(const boost::json::value& reply) {
  // Static, because the returned pointers to it must outlive this call.
  static const boost::json::value kNull;
  std::vector<std::pair<std::string, const boost::json::value*>> out;
  const auto add = [&](const boost::json::value& entry, std::string_view key) {
    if (!entry.is_object()) return;
    const auto* name = MemberOf(entry, "name");
    // A "name" string inside the entry wins over the key it stands under; {"score":{"value":5}}
    // has none and takes the name score.
    std::string text = name && name->is_string() ? std::string(name->get_string()) : std::string(key);
    if (text.empty()) return;
    const auto* value = MemberOf(entry, "value");
    out.emplace_back(std::move(text), value ? value : &kNull);
  };
  if (const auto* variables = MemberOf(reply, "variables")) {
    if (variables->is_object()) {
      for (const auto& member : variables->get_object()) add(member.value(), member.key());
    } else if (variables->is_array()) {
      for (const auto& item : variables->get_array()) add(item, {});
    }
  }
  if (const auto* variable = MemberOf(reply, "variable")) add(*variable, {});
  return out;
}

void AddGlobalEvents(EventsBySource& events) {
  for (const auto& event : catalogue::kGlobalEvents) AddEvent(events, event.source, event.type);
}

std::string GlobalEventsRequest(std::string_view request) {
  SubscribeRequest record{std::string(request), std::string(request), {}};
  AddGlobalEvents(record.Events);
  return common::json::Encode(record);
}

namespace {

bool IdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// FNV-1a: the same for a name in every run, whatever else Streamer.bot holds.
std::uint32_t NameHash(std::string_view name, std::uint32_t seed) {
  std::uint32_t hash = 2166136261u ^ seed;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended
  // and change the hash. The product wraps modulo 2^32, as unsigned arithmetic does.
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

std::string Hex(std::uint32_t value) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (std::size_t i = 8; i-- > 0; value >>= 4) out[i] = kHex[value & 0xF];
  return out;
}

}  // namespace

std::string GlobalStateId(std::string_view name) {
  std::string id(kGlobalStatePrefix);
  id.reserve(id.size() + name.size());
  // Steps by whole characters, so a two-byte "é" becomes one "_" and not two; the id of "my var"
  // ends in my_var.
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = common::utf8::SequenceLength(name, i);
    id += length == 1 && IdCharacter(name[i]) ? name[i] : '_';
    i += length == 0 ? 1 : length;  // a byte that begins no character stands for one
  }
  return id;
}

// The first name to need an id gets the plain one: "a b" and "a!b" both map to a_b, so the second
// of them gets the suffix.
std::string GlobalStates::idFor(std::string_view name) const {
  std::string id = GlobalStateId(name);
  if (!m_ids.contains(id)) return id;
  // Taken by a name that maps to the same id: a suffix from this name's own hash, the same on
  // every run and reconnect (and another hash on the rare clash of suffixes too).
  for (std::uint32_t seed = 0;; ++seed) {
    std::string suffixed = id + "_" + Hex(NameHash(name, seed));
    if (!m_ids.contains(suffixed)) return suffixed;
  }
}

void GlobalStates::Set(std::string_view name, std::string_view value, std::string& lines) {
  auto it = m_states.find(name);
  if (it == m_states.end()) {
    // Both bounds apply to new names only; a global that already has a state keeps updating when
    // the table is full.
    if (name.size() > kMaxGlobalNameBytes) {
      if (!m_longNameLogged) {
        m_longNameLogged = true;
        common::Log("StreamerBot global " + std::string(CutAtCharacter(name, kMaxGlobalNameBytes)) +
                    "… is not shown: its name is longer than " + std::to_string(kMaxGlobalNameBytes) + " bytes");
      }
      return;
    }
    if (m_states.size() >= kMaxGlobalStates) {
      if (!m_fullLogged) {
        m_fullLogged = true;
        common::Log("StreamerBot global " + std::string(name) + " is not shown: at most " +
                    std::to_string(kMaxGlobalStates) + " globals get a state");
      }
      return;
    }
    // Id and state are recorded together, and the create line goes into `lines` ahead of the
    // update below, so a state exists before its first value.
    std::string id = idFor(name);
    m_ids.insert(id);
    it = m_states.emplace(std::string(name), State{std::move(id)}).first;
    tp::AppendCreateState(lines, it->second.id, name, "", kGlobalsParentGroup);
  }
  if (tp::BoundedValue(value).size() != value.size() && !it->second.cutLogged) {
    it->second.cutLogged = true;
    common::Log("StreamerBot global " + std::string(name) + " is longer than " + std::to_string(kMaxGlobalValueBytes) +
                " bytes: its state shows the beginning");
  }
  tp::AppendStateUpdate(lines, it->second.id, value);
}

// The entry stays in m_states, so a later Set reuses the same id without a create line, and the
// name still counts towards kMaxGlobalStates.
void GlobalStates::Clear(std::string_view name, std::string& lines) {
  const auto it = m_states.find(name);
  if (it == m_states.end()) return;
  tp::AppendStateUpdate(lines, it->second.id, "");
}

}  // namespace sb
