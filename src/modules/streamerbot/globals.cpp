#include "modules/streamerbot/globals.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "sdk/tp/client.hpp"

namespace sb {

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

constexpr std::string_view kGlobalEvents =
    R"("Misc":["GlobalVariableUpdated","GlobalVariableCreated","GlobalVariableDeleted"])";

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

std::string GlobalValueText(const common::json::Value& value) {
  using Kind = common::json::Value::Kind;
  switch (value.kind) {
    case Kind::Null: return {};
    case Kind::Bool: return value.boolean ? "true" : "false";
    case Kind::Number: return value.isInt ? std::to_string(value.integer) : common::FormatNumber(value.number);
    case Kind::String: return value.text;
    case Kind::Array:
    case Kind::Object: {
      std::string out;
      common::json::WriteValue(out, value);
      return out;
    }
  }
  return {};
}

std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<std::pair<std::string, const common::json::Value*>> GlobalsOfReply(const common::json::Value& reply) {
  using Kind = common::json::Value::Kind;
  static const common::json::Value kNull;
  std::vector<std::pair<std::string, const common::json::Value*>> out;
  const auto add = [&](const common::json::Value& entry, std::string_view key) {
    if (entry.kind != Kind::Object) return;
    const auto* name = entry.Find("name");
    std::string text = name && name->kind == Kind::String ? name->text : std::string(key);
    if (text.empty()) return;
    const auto* value = entry.Find("value");
    out.emplace_back(std::move(text), value ? value : &kNull);
  };
  if (const auto* variables = reply.Find("variables")) {
    if (variables->kind == Kind::Object) {
      for (const auto& member : variables->members) add(member.value, member.key);
    } else if (variables->kind == Kind::Array) {
      for (const auto& item : variables->items) add(item, {});
    }
  }
  if (const auto* variable = reply.Find("variable")) add(*variable, {});
  return out;
}

std::string GlobalEventsRequest(std::string_view request) {
  return R"({"request":")" + std::string(request) + R"(","id":")" + std::string(request) + R"(","events":{)" +
         std::string(kGlobalEvents) + "}}";
}

std::string WithGlobalEvents(std::string subscribe) {
  if (subscribe.size() < 2 || subscribe.compare(subscribe.size() - 2, 2, "}}") != 0) return subscribe;
  const bool none = subscribe.size() >= 3 && subscribe[subscribe.size() - 3] == '{';
  subscribe.insert(subscribe.size() - 2, (none ? "" : ",") + std::string(kGlobalEvents));
  return subscribe;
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
