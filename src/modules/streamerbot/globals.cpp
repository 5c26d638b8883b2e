#include "modules/streamerbot/globals.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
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
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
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

const boost::json::value* MemberOf(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  if (const auto* exact = object->if_contains(key)) return exact;
  for (const auto& member : *object) {
    if (common::EqualFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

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

std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<std::pair<std::string, const boost::json::value*>> GlobalsOfReply(const boost::json::value& reply) {
  static const boost::json::value kNull;
  std::vector<std::pair<std::string, const boost::json::value*>> out;
  const auto add = [&](const boost::json::value& entry, std::string_view key) {
    if (!entry.is_object()) return;
    const auto* name = MemberOf(entry, "name");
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

std::string WithGlobalEvents(std::string subscribe) {
  // Read back what AlertSubscription or SubscribeRequest wrote: a request, an id and the events
  // by source, members in that order.
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(subscribe, ec);
  const auto* request = ec ? nullptr : MemberOf(parsed, "request");
  const auto* id = ec ? nullptr : MemberOf(parsed, "id");
  const auto* events = ec ? nullptr : MemberOf(parsed, "events");
  if (!request || !request->is_string() || !id || !id->is_string() || !events || !events->is_object()) {
    return subscribe;
  }
  SubscribeRequest record{std::string(request->get_string()), std::string(id->get_string()), {}};
  for (const auto& [source, types] : events->get_object()) {
    if (!types.is_array()) return subscribe;
    for (const auto& type : types.get_array()) {
      if (!type.is_string()) return subscribe;
      AddEvent(record.Events, source, type.get_string());
    }
  }
  AddGlobalEvents(record.Events);
  return common::json::Encode(record);
}

void GlobalStates::Set(std::string_view name, std::string_view value, std::string& lines) {
  const std::string id = std::string(kGlobalStatePrefix) + std::string(name);
  auto it = m_states.find(name);
  if (it == m_states.end()) {
    if (m_states.size() >= kMaxGlobalStates) {
      if (!m_fullLogged) {
        m_fullLogged = true;
        common::Log("StreamerBot global " + std::string(name) + " is not shown: at most " +
                    std::to_string(kMaxGlobalStates) + " globals get a state");
      }
      return;
    }
    it = m_states.emplace(std::string(name), State{}).first;
    lines += R"({"type":"createState","id":)";
    common::json::WriteString(lines, id);
    lines += R"(,"desc":)";
    common::json::WriteString(lines, name);
    lines += R"(,"defaultValue":"","parentGroup":)";
    common::json::WriteString(lines, kGlobalsParentGroup);
    lines += "}\n";
  }
  const std::string_view shown = CutAtCharacter(value, kMaxGlobalValueBytes);
  if (shown.size() != value.size() && !it->second.cutLogged) {
    it->second.cutLogged = true;
    common::Log("StreamerBot global " + std::string(name) + " is longer than " + std::to_string(kMaxGlobalValueBytes) +
                " bytes: its state shows the beginning");
  }
  tp::AppendStateUpdate(lines, id, shown);
}

void GlobalStates::Clear(std::string_view name, std::string& lines) {
  if (m_states.find(name) == m_states.end()) return;
  tp::AppendStateUpdate(lines, std::string(kGlobalStatePrefix) + std::string(name), "");
}

}  // namespace sb
