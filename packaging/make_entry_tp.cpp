// make_entry_tp <template> <entry.tp>: writes the plugin's Touch Portal declaration. The template
// (entry.tp.in, its start command filled in at configure time) holds what no table of the code
// holds: the plugin's name, colours, category, start commands and the settings' description.
// Every member it leaves null is filled from the catalogue: the plugin and category ids, the
// settings, the sub-categories, the actions, the connectors, the events and the states.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "modules/streamerbot/catalogue.hpp"

namespace {

namespace json = boost::json;
using namespace catalogue;

json::string Str(std::string_view text) { return json::string(text); }

json::array Choices(std::span<const std::string_view> choices) {
  json::array out;
  for (auto choice : choices) out.emplace_back(Str(choice));
  return out;
}

json::string SubCategoryId(const SubCategory& sub) {
  return json::string(std::string(kCategoryId) + "." + std::string(sub.key));
}

json::array MakeSettings() {
  json::array out;
  for (const Setting* setting : Settings()) {
    out.emplace_back(
        json::object{{"name", Str(setting->name)},
                     {"type", "text"},
                     {"default", Str(setting->defaultValue)},
                     {"maxLength", setting->maxLength},
                     {"isPassword", setting->isPassword},
                     {"readOnly", false},
                     {"tooltip", json::object{{"title", Str(setting->name)}, {"body", Str(setting->tooltip)}}}});
  }
  return out;
}

json::array MakeSubCategories(const json::value& imagepath) {
  json::array out;
  for (const SubCategory* sub : SubCategories()) {
    out.emplace_back(json::object{{"id", SubCategoryId(*sub)}, {"name", Str(sub->name)}, {"imagepath", imagepath}});
  }
  return out;
}

// An action's format with each {n} replaced by the field reference of its data item n.
std::string ActionFormat(const Action& action) {
  std::string out;
  std::string_view format = action.format;
  while (!format.empty()) {
    const auto open = format.find('{');
    if (open == std::string_view::npos || open + 2 >= format.size() || format[open + 2] != '}') {
      out.append(format);
      break;
    }
    out.append(format.substr(0, open));
    const auto index = static_cast<std::size_t>(format[open + 1] - '0');
    out += "{$" + std::string(action.data[index]->id) + "$}";
    format.remove_prefix(open + 3);
  }
  return out;
}

json::array DataOf(const Action& action) {
  json::array data;
  for (const ActionData* item : action.data) {
    json::object field{{"id", Str(item->id)},
                       {"type", item->choice ? "choice" : "text"},
                       {"label", Str(item->label)},
                       {"default", Str(item->defaultValue)}};
    if (item->choice) field["valueChoices"] = Choices(item->choices);
    data.emplace_back(std::move(field));
  }
  return data;
}

json::array MakeActions() {
  json::array out;
  for (const Action* action : Actions()) {
    out.emplace_back(json::object{{"id", Str(action->id)},
                                  {"name", Str(action->name)},
                                  {"prefix", "Streamer.bot"},
                                  {"type", "communicate"},
                                  {"tryInline", true},
                                  {"format", json::string(ActionFormat(*action))},
                                  {"data", DataOf(*action)}});
  }
  return out;
}

// Connectors (sliders) are declared as actions are, without the members only actions have.
json::array MakeConnectors() {
  json::array out;
  for (const Connector* connector : Connectors()) {
    out.emplace_back(json::object{{"id", Str(connector->id)},
                                  {"name", Str(connector->name)},
                                  {"format", json::string(ActionFormat(*connector))},
                                  {"data", DataOf(*connector)}});
  }
  return out;
}

json::object StateEventOf(const StateEvent& event) {
  const bool choice = !event.state->choices.empty();
  return json::object{{"id", Str(event.id)},
                      {"name", Str(event.name)},
                      {"format", Str(event.format)},
                      {"type", "communicate"},
                      {"valueType", choice ? "choice" : "text"},
                      {"valueChoices", Choices(event.state->choices)},
                      {"valueStateId", Str(event.state->id)},
                      {"subCategoryId", SubCategoryId(*event.group)}};
}

json::object LocalEventOf(std::string_view id, std::string_view name, const json::array& locals,
                          const SubCategory& group) {
  return json::object{{"id", Str(id)},         {"name", Str(name)},     {"format", Str(name)},
                      {"type", "communicate"}, {"valueType", "text"},   {"valueChoices", json::array{}},
                      {"valueStateId", ""},    {"localstates", locals}, {"subCategoryId", SubCategoryId(group)}};
}

json::array MakeEvents() {
  json::array out;
  for (const StateEvent& event : StateEvents()) out.emplace_back(StateEventOf(event));
  for (const sb::Alert& alert : sb::AlertTable()) {
    if (alert.event.empty()) continue;
    json::array locals;
    for (const sb::AlertValue& value : alert.values) {
      if (!value.local.empty())
        locals.emplace_back(json::object{{"id", Str(value.local)}, {"name", Str(value.localName)}});
    }
    out.emplace_back(LocalEventOf(alert.event, alert.eventName, locals, sb::AlertSubCategory(alert.group)));
  }
  for (const StateEvent& event : AlertStateEvents()) out.emplace_back(StateEventOf(event));
  const auto addLocalEvent = [&out](const LocalEvent& event) {
    json::array locals;
    for (const LocalState& local : event.locals) {
      locals.emplace_back(json::object{{"id", Str(local.id)}, {"name", Str(local.name)}});
    }
    out.emplace_back(LocalEventOf(event.id, event.name, locals, *event.group));
  };
  for (const LocalEvent* event : MomentEvents()) addLocalEvent(*event);
  addLocalEvent(kAdEndedEvent);
  addLocalEvent(kErrorEvent);
  return out;
}

json::object StateOf(std::string_view id, std::string_view desc, std::string_view defaultValue,
                     const SubCategory& group, std::span<const std::string_view> choices) {
  json::object out{{"id", Str(id)},
                   {"type", choices.empty() ? "text" : "choice"},
                   {"desc", Str(desc)},
                   {"default", Str(defaultValue)},
                   {"parentGroup", Str(group.stateGroup)}};
  if (!choices.empty()) out["valueChoices"] = Choices(choices);
  return out;
}

json::array MakeStates() {
  json::array out;
  for (const StateEntry& entry : States()) {
    if (entry.state) {
      const State& s = *entry.state;
      out.emplace_back(StateOf(s.id, s.desc, s.defaultValue, *s.group, s.choices));
      continue;
    }
    const SlotStates& slots = *entry.slots;
    for (int n = 1; n <= slots.count; ++n) {
      std::string title(slots.titleDesc);
      title.append(" ").append(std::to_string(n));
      std::string id(slots.idDesc);
      id.append(" ").append(std::to_string(n));
      out.emplace_back(StateOf(slots.Title(n), title, "", *slots.group, {}));
      out.emplace_back(StateOf(slots.Id(n), id, "", *slots.group, {}));
    }
  }
  return out;
}

// Fill `object[key]`, which the template must hold as null.
bool Fill(json::object& object, std::string_view key, json::value value) {
  auto* slot = object.if_contains(key);
  if (!slot || !slot->is_null()) {
    std::cerr << "make_entry_tp: the template must hold \"" << key << "\": null\n";
    return false;
  }
  *slot = std::move(value);
  return true;
}

// Indented JSON, two blanks a level; arrays of texts on one line.
void Print(std::string& out, const json::value& value, int depth) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ",\n";
      first = false;
      out += indent + json::serialize(json::string(member.key())) + ": ";
      Print(out, member.value(), depth + 1);
    }
    out += "\n" + closing + "}";
    return;
  }
  if (const auto* array = value.if_array()) {
    bool texts = true;
    for (const auto& item : *array) texts = texts && item.is_string();
    if (texts) {
      out += '[';
      bool first = true;
      for (const auto& item : *array) {
        if (!first) out += ", ";
        first = false;
        out += json::serialize(item);
      }
      out += ']';
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : *array) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      Print(out, item, depth + 1);
    }
    out += "\n" + closing + "]";
    return;
  }
  out += json::serialize(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_entry_tp <template> <entry.tp>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value root = json::parse(text.str(), ec);
  if (!in || ec || !root.is_object()) {
    std::cerr << "make_entry_tp: " << argv[1] << " is not a JSON object: " << ec.message() << "\n";
    return 1;
  }
  json::object& plugin = root.get_object();
  auto* categories = plugin.if_contains("categories");
  if (!categories || !categories->is_array() || categories->get_array().size() != 1 ||
      !categories->get_array()[0].is_object()) {
    std::cerr << "make_entry_tp: the template must hold one category\n";
    return 1;
  }
  json::object& category = categories->get_array()[0].get_object();
  const json::value imagepath = category.contains("imagepath") ? category.at("imagepath") : json::value("");
  if (!Fill(plugin, "id", Str(kPluginId)) || !Fill(plugin, "settings", MakeSettings()) ||
      !Fill(category, "id", Str(kCategoryId)) || !Fill(category, "subCategories", MakeSubCategories(imagepath)) ||
      !Fill(category, "actions", MakeActions()) || !Fill(category, "connectors", MakeConnectors()) ||
      !Fill(category, "events", MakeEvents()) || !Fill(category, "states", MakeStates())) {
    return 1;
  }
  std::string out;
  Print(out, root, 0);
  out += '\n';
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::cerr << "make_entry_tp: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
