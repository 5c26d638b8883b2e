// The README's tables of ids against the catalogue: users copy ids from there into their buttons,
// so every alert row, stream state and event, and the list of ids alerts added, must read as the
// catalogue declares them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/streamerbot/alerts.hpp"
#include "modules/streamerbot/catalogue.hpp"

namespace {

std::string Readme() {
  std::ifstream in(BRINDLE_README, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in) << BRINDLE_README;
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> Cells(std::string_view row) {
  std::vector<std::string> cells;
  row.remove_prefix(1);
  while (!row.empty()) {
    const auto bar = row.find(" |");
    std::string_view cell = row.substr(0, bar);
    while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
    cells.emplace_back(cell);
    if (bar == std::string_view::npos) break;
    row.remove_prefix(bar + 2);
  }
  return cells;
}

// The rows of the table whose header starts with `header`.
std::vector<std::vector<std::string>> Table(const std::vector<std::string>& lines, std::string_view header) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(header, 0) != 0) continue;
    for (std::size_t j = i + 2; j < lines.size() && lines[j].rfind("| ", 0) == 0; ++j) rows.push_back(Cells(lines[j]));
    break;
  }
  return rows;
}

// The ids in backticks of `text`.
std::vector<std::string> Quoted(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto open = text.find('`');
    if (open == std::string_view::npos) break;
    const auto close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(open + 1, close - open - 1));
    text.remove_prefix(close + 1);
  }
  return out;
}

// "`id`", as the README quotes ids.
std::string Code(std::string_view id) {
  std::string out = "`";
  out.append(id).append("`");
  return out;
}

std::string GroupName(sb::AlertGroup group) {
  for (const char* name : {"twitch", "youtube", "kick", "donations", "stream"}) {
    std::vector<std::string> unknown;
    if (sb::ParseAlertGroups(name, unknown) == static_cast<sb::AlertGroups>(group)) return name;
  }
  return "?";
}

TEST(ReadmeIdsTest, AlertTableIsTheCatalogues) {
  const auto rows = Table(Lines(Readme()), "| Group | Streamer.bot event |");
  const auto alerts = sb::AlertTable();
  ASSERT_EQ(rows.size(), alerts.size());
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    const sb::Alert& alert = alerts[i];
    SCOPED_TRACE(std::string(alert.source) + " " + std::string(alert.type));
    std::string event = "– (states only)";
    std::string locals = "–";
    if (!alert.event.empty()) {
      event = std::string(alert.eventName) + " (" + Code(alert.event) + ")";
      locals.clear();
    }
    std::string states;
    for (const auto& value : alert.values) {
      if (!value.local.empty()) {
        locals += (locals.empty() ? "" : ", ") + std::string(value.localName) + " (" + Code(value.local) + ")";
      }
      const std::string state = Code(value.state);
      if (!value.state.empty() && states.find(state) == std::string::npos) {
        states += (states.empty() ? "" : ", ") + state;
      }
    }
    // The ad break rows fire their events; the countdown sets the ad break states.
    if (states.empty()) states = alert.group == sb::AlertGroup::Stream ? "the ad break states" : "today's states";
    const std::vector<std::string> expected = {
        Code(GroupName(alert.group)), std::string(alert.source) + " " + std::string(alert.type), event, locals, states};
    EXPECT_EQ(rows[i], expected);
  }
}

TEST(ReadmeIdsTest, StreamStatesAndTheirEventAreTheCatalogues) {
  const auto lines = Lines(Readme());
  std::vector<std::string> states;
  for (const auto& row : Table(lines, "| State (id) |")) states.push_back(row.at(0));
  std::vector<std::string> expected;
  for (const auto& entry : catalogue::States()) {
    if (!entry.state || entry.state->group != &catalogue::kSubStream) continue;
    expected.push_back(std::string(entry.state->desc) + " (" + Code(entry.state->id) + ")");
  }
  EXPECT_EQ(states, expected);

  std::vector<std::string> events;
  for (const auto& row : Table(lines, "| Event (id) |")) events.push_back(row.at(0));
  expected.clear();
  for (const auto& event : catalogue::AlertStateEvents()) {
    expected.push_back(std::string(event.name) + " (" + Code(event.id) + ")");
  }
  EXPECT_EQ(events, expected);
}

// The per-occurrence poll, prediction and hype train events, with their local states, and the
// session counters.
TEST(ReadmeIdsTest, MomentEventsAndSessionCountersAreTheCatalogues) {
  const auto lines = Lines(Readme());
  auto rows = Table(lines, "| Streamer.bot event | Touch Portal event (id) |");
  for (auto& row : Table(lines, "| Chat event | Touch Portal event (id) |")) rows.push_back(std::move(row));
  for (const catalogue::LocalEvent* event : catalogue::MomentEvents()) {
    SCOPED_TRACE(std::string(event->id));
    const std::string name = std::string(event->name) + " (" + Code(event->id) + ")";
    std::string locals;
    for (const auto& local : event->locals) {
      locals += (locals.empty() ? "" : ", ") + std::string(local.name) + " (" + Code(local.id) + ")";
    }
    if (locals.empty()) locals = "–";
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.at(1) == name; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->at(2), locals);
  }

  std::vector<std::string> counters;
  for (const auto& row : Table(lines, "| State (id) | Counts |")) counters.push_back(row.at(0));
  std::vector<std::string> expected;
  for (const auto& entry : catalogue::States()) {
    if (!entry.state || entry.state->group != &catalogue::kSubSession) continue;
    expected.push_back(std::string(entry.state->desc) + " (" + Code(entry.state->id) + ")");
  }
  EXPECT_EQ(counters.size(), 8u);
  EXPECT_EQ(counters, expected);
}

// A paragraph of the README that lists ids, from its bold title to the blank line after it.
class IdList {
 public:
  IdList(std::string_view text, std::string_view title) {
    const auto start = text.find(title);
    if (start == std::string_view::npos) return;
    m_paragraph = text.substr(start, text.find("\n\n", start) - start);
  }
  bool Found() const { return !m_paragraph.empty(); }
  // The ids in backticks after `from` and before the next `to`.
  std::vector<std::string> Between(std::string_view from, std::string_view to) const {
    const auto begin = m_paragraph.find(from);
    const auto end = m_paragraph.find(to, begin);
    return Quoted(m_paragraph.substr(begin + from.size(), end - begin - from.size()));
  }

 private:
  std::string_view m_paragraph;
};

// The paragraph that lists every id alerts added: its events and its states.
TEST(ReadmeIdsTest, ListOfNewIdsIsTheCatalogues) {
  const std::string text = Readme();
  const IdList list(text, "**Every new id.**");
  ASSERT_TRUE(list.Found());

  std::vector<std::string> events;
  std::vector<std::string> states;
  for (const sb::Alert& alert : sb::AlertTable()) {
    if (!alert.event.empty()) events.emplace_back(alert.event);
    for (const auto& value : alert.values) {
      const bool original = value.state == catalogue::kDonationUser.id || value.state == catalogue::kDonationAmount.id;
      if (value.state.empty() || original) continue;
      if (std::find(states.begin(), states.end(), value.state) == states.end()) states.emplace_back(value.state);
    }
  }
  for (const auto& event : catalogue::AlertStateEvents()) events.emplace_back(event.id);
  events.emplace_back(catalogue::kAdEndedEvent.id);
  for (const auto* state :
       {&catalogue::kTwitchAdRunning, &catalogue::kTwitchAdSecondsLeft, &catalogue::kTwitchNextAdIn}) {
    states.emplace_back(state->id);
  }
  EXPECT_EQ(list.Between("Events:", "Local states:"), events);
  EXPECT_EQ(list.Between("States:", "Sub-categories:"), states);
}

// The paragraph that lists the ids the stream parts added: the per-occurrence events and the
// states of the session counters and of the chat.
TEST(ReadmeIdsTest, ListOfStreamIdsIsTheCatalogues) {
  const std::string text = Readme();
  const IdList list(text, "**Every id the stream parts added.**");
  ASSERT_TRUE(list.Found());
  std::vector<std::string> events;
  for (const catalogue::LocalEvent* event : catalogue::MomentEvents()) events.emplace_back(event->id);
  std::vector<std::string> states;
  for (const auto& entry : catalogue::States()) {
    if (!entry.state) continue;
    const auto* group = entry.state->group;
    if (group == &catalogue::kSubSession || group == &catalogue::kSubChat) states.emplace_back(entry.state->id);
  }
  EXPECT_EQ(list.Between("Events:", "States:"), events);
  EXPECT_EQ(list.Between("States:", "Local states:"), states);
}

}  // namespace
