// relay_bench: how fast, how lean and how prompt a Touch Portal <-> Streamer.bot relay is.
//
// Plays Touch Portal on 127.0.0.1:12136 and Streamer.bot on a loopback port, starts each relay,
// pairs it and measures it; prints one table (or JSON with --json). Rows:
//   ceiling  the stand-ins alone, with no relay: what they can send and check
//   floor    a minimal relay built into this program (reads a WebSocket message, writes its
//            precomputed lines, nothing else)
//   plugin   the plugin executable (or --cmd)
//   node     the Node relay of bench/node, when node and its prepared copy are present
// Every line a relay writes to Touch Portal is checked byte for byte and in order; a difference
// fails that run loudly. Timing never fails anything: the figures are printed, not judged.

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "harness.hpp"

namespace {

using namespace bench;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- options

struct Options {
  std::string plugin;     // default: the plugin built next to this program
  std::string cmd;        // any other relay, run by /bin/sh
  std::string nodeRelay;  // relay.js of the Node relay; default: build/node-relay/relay.js
  // Measured and printed in this order.
  std::vector<std::string> rows = {"ceiling", "floor", "plugin", "node"};
  int runs = 3;
  // Events per burst; the ceiling row sends ten times as many, and the alerts mix divides the
  // number by the alerts in one unit.
  std::uint64_t events = 50000;
  double latencySeconds = 3;
  int presses = 200;
  double idleSeconds = 10;
  // Kept as text, because it is spliced into the settings JSON as a string.
  std::string reconnectDelay = "1";
  std::string logDir;
  bool json = false;
  bool alerts = true;      // the plugin row also runs the alerts mix
  double chatSeconds = 2;  // the plugin row's chat flood at 5,000 messages/s (with the alerts)
};

constexpr const char* kUsage =
    "usage: relay_bench [options]\n"
    "  --plugin PATH        the plugin executable (default: StreamerBot-Brindle next to bench/)\n"
    "  --cmd \"COMMAND\"      measure another relay speaking the same two protocols (run by sh)\n"
    "  --node-relay FILE    relay.js of the Node relay (default: build/node-relay/relay.js if present)\n"
    "  --rows LIST          comma-separated rows: ceiling,floor,plugin,node (default: all)\n"
    "  --no-alerts          leave out the plugin row's alerts mix and chat flood (for builds without alerts)\n"
    "  --chat-seconds S     length of the plugin row's chat flood at 5,000 messages/s; 0: none (default 2)\n"
    "  --runs N             runs per row; figures are the median with min and max (default 3)\n"
    "  --events N           events per throughput burst (default 50000)\n"
    "  --latency-seconds S  length of each fixed-rate run, at 1k/s and 10k/s (default 3)\n"
    "  --presses N          button presses for the DoAction latency (default 200)\n"
    "  --idle-seconds S     idle CPU window (default 10)\n"
    "  --reconnect-delay S  the relay's Reconnect Delay setting (default 1)\n"
    "  --log-dir DIR        keep each relay's output there (default: discarded)\n"
    "  --json               print JSON on stdout (the table goes to stderr)\n";

// Returns false for an unknown option, a missing value or a number that does not parse; main then
// prints the usage and exits with 2.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches no branch with this check and falls
    // through to the final else.
    const bool has = i + 1 < argc;
    auto next = [&]() -> std::string { return argv[++i]; };
    try {
      if (a == "--plugin" && has) {
        o.plugin = next();
      } else if (a == "--cmd" && has) {
        o.cmd = next();
      } else if (a == "--node-relay" && has) {
        o.nodeRelay = next();
      } else if (a == "--rows" && has) {
        // The list replaces the default rows rather than adding to them. The names are checked
        // later, in main.
        o.rows.clear();
        std::stringstream list(next());
        for (std::string r; std::getline(list, r, ',');) o.rows.push_back(r);
      } else if (a == "--runs" && has) {
        // At least one run, so that --runs 0 still measures something.
        o.runs = std::max(1, std::stoi(next()));
      } else if (a == "--events" && has) {
        o.events = std::max<std::uint64_t>(1, std::stoull(next()));
      } else if (a == "--latency-seconds" && has) {
        o.latencySeconds = std::stod(next());
      } else if (a == "--presses" && has) {
        o.presses = std::max(1, std::stoi(next()));
      } else if (a == "--idle-seconds" && has) {
        o.idleSeconds = std::stod(next());
      } else if (a == "--reconnect-delay" && has) {
        o.reconnectDelay = next();
      } else if (a == "--log-dir" && has) {
        o.logDir = next();
      } else if (a == "--json") {
        o.json = true;
      } else if (a == "--chat-seconds" && has) {
        o.chatSeconds = std::stod(next());
      } else if (a == "--no-alerts") {
        o.alerts = false;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// Asks the kernel for the path of the running program, so files next to it are found from any
// working directory.
fs::path SelfDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Looks through PATH in order, as a shell would; an unset PATH means not found.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    if (::access((fs::path(d) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- the floor relay (child mode)

// Connects to both stand-ins like a relay, then for each event message writes its lines, found
// by the message's length and patched with the sequence number read at a fixed offset. No JSON is
// parsed on that path. Exits 0 on closePlugin.
int FloorRelay() {
  const std::vector<Workload> workloads = {CheerLarge(), CheerSmall(), PollCreated()};
  // Holds pointers into workloads, which must therefore stay unchanged for the rest of the
  // function.
  std::map<std::size_t, const Workload*> bySize;
  for (const auto& w : workloads) bySize[w.message.size()] = &w;
  // The length is the only thing that identifies a message here; two workloads of equal length
  // would overwrite each other in the map.
  if (bySize.size() != workloads.size()) return 3;

  Fd tp = ConnectLoopback(TouchPortal::kPort, Millis(5000));
  if (!tp.Valid()) return 1;
  // Counted from each call, so a write may wait very long for a slow reader without the relay
  // giving up.
  const auto forever = [] { return Clock::now() + std::chrono::hours(1); };
  if (!WriteAll(tp.Get(),
                R"({"type":"pair","id":"Brindle_StreamerBot"})"
                "\n",
                forever()))
    return 1;

  std::string tpIn;
  char buffer[1 << 16];
  std::uint16_t port = 0;
  while (port == 0) {
    const long n = ReadSome(tp.Get(), buffer, sizeof buffer, 1000);
    if (n < 0) return 1;
    tpIn.append(buffer, static_cast<std::size_t>(n));
    // One read may bring several lines or part of one. What follows the last newline stays in
    // tpIn, and the relaying loop below carries on with it.
    for (auto nl = tpIn.find('\n'); nl != std::string::npos; nl = tpIn.find('\n')) {
      const std::string line = tpIn.substr(0, nl);
      tpIn.erase(0, nl + 1);
      const std::string key = R"("Websocket Port":")";
      if (line.find(R"("type":"info")") != std::string::npos) {
        // atoi stops at the closing quote, so the rest of the line needs no parsing. Until a port
        // is found the outer loop reads on.
        if (auto at = line.find(key); at != std::string::npos)
          port = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + key.size()));
      }
    }
  }
  Fd sb = ConnectLoopback(port, Millis(5000));
  std::string leftover, error;
  if (!sb.Valid() || !ClientHandshake(sb.Get(), port, forever(), leftover, error)) return 1;

  int stage = 0;  // 0: waiting for Hello, 1: for the actions, 2: relaying
  std::string out;
  std::vector<std::string> requests;
  // Only queues the frame: this is called from inside the parser's callback, and the loop below
  // does the writing.
  const auto send = [&](std::string_view text) { requests.push_back(ClientFrame(kText, text, 0x5a17c0de)); };
  FrameParser parser;
  const auto onFrame = [&](std::uint8_t opcode, std::string_view m) {
    if (opcode == kPing) {
      requests.push_back(ClientFrame(kPong, m, 0x5a17c0de));
      return;
    }
    if (opcode != kText) return;
    if (stage == 2) {
      auto it = bySize.find(m.size());
      // A message of any other length is no known event and is dropped without output.
      if (it == bySize.end()) return;
      const Workload& w = *it->second;
      // out may already hold the lines of earlier events from the same read, and the slots count
      // from the start of this copy. With 300 bytes waiting, a slot at 40 is patched at 340.
      const std::size_t at = out.size();
      out += w.lines;
      PatchSeq(out.data() + at, w.lineSlots, ReadSeq(m.data() + w.messageSlot));
    } else if (stage == 0 && m.find(R"("request":"Hello")") != std::string_view::npos) {
      // Hello sets off the start-up: report the connection to Touch Portal, then subscribe and ask
      // for the actions. Events are relayed only after the answer to the second request.
      out += R"({"type":"stateUpdate","id":"streamerbot_connected","name":"","value":"Connected"})"
             "\n";
      send(R"({"request":"Subscribe","id":"Subscribe","events":{"Twitch":["Cheer","PollCreated"]}})");
      send(R"({"request":"GetActions","id":"getActions"})");
      stage = 1;
    } else if (stage == 1 && m.find(R"("id":"getActions")") != std::string_view::npos) {
      // Fixed text, not built from the answer: the arrival of the answer is all that matters here.
      out += R"({"type":"choiceUpdate","id":"actionList","name":"","value":["Shout Out","Old Intro","Q\u0026A"]})"
             "\n";
      stage = 2;
    }
  };
  // Frames that came with the handshake reply are no longer in the socket, so poll would not
  // announce them; they have to be parsed before the loop.
  if (!leftover.empty() && !parser.Feed(leftover.data(), leftover.size(), onFrame)) return 1;

  std::vector<char> big(1 << 20);
  for (;;) {
    // Everything one read produced goes out in a single write. On the first pass this also flushes
    // what the leftover frames queued.
    if (!out.empty()) {
      if (!WriteAll(tp.Get(), out, forever())) return 1;
      out.clear();
    }
    for (const auto& r : requests) {
      if (!WriteAll(sb.Get(), r, forever())) return 1;
    }
    requests.clear();
    pollfd fds[2] = {{tp.Get(), POLLIN, 0}, {sb.Get(), POLLIN, 0}};
    // A poll that fails, for instance when interrupted by a signal, is simply tried again.
    if (::poll(fds, 2, 1000) < 0) continue;
    // Any event counts, not just readable data, so a hang-up leads to a read that reports the end.
    if (fds[0].revents) {
      const long n = ReadSome(tp.Get(), buffer, sizeof buffer, 0);
      if (n < 0) return 1;
      tpIn.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = tpIn.find('\n'); nl != std::string::npos; nl = tpIn.find('\n')) {
        const std::string line = tpIn.substr(0, nl);
        tpIn.erase(0, nl + 1);
        if (line.find(R"("type":"closePlugin")") != std::string::npos) return 0;
        if (line.find(R"("type":"action")") != std::string::npos) {
          // The first "value" in an action line is taken as the action's id: "value":"abc" yields
          // a DoAction with the id abc. A line without one is passed over.
          const std::string key = R"("value":")";
          const auto at = line.find(key);
          if (at == std::string::npos) continue;
          const auto end = line.find('"', at + key.size());
          send(R"({"request":"DoAction","action":{"name":"","id":")" +
               line.substr(at + key.size(), end - at - key.size()) +
               R"("},"args":null,"id":"00000000-0000-4000-8000-000000000000"})");
        }
      }
    }
    if (fds[1].revents) {
      const long n = ReadSome(sb.Get(), big.data(), big.size(), 0);
      // Losing Streamer.bot ends this relay with 1; it does not reconnect.
      if (n < 0) return 1;
      if (!parser.Feed(big.data(), static_cast<std::size_t>(n), onFrame)) return 1;
    }
  }
}

// ---------------------------------------------------------------- figures

struct Column {
  // The key ties a column to the figures the runs store; a key no run has written shows as "-" in
  // the table and is left out of the JSON.
  std::string key, header;
  // Applies to the table only; the JSON always has three decimals.
  int decimals;
};

struct Section {
  std::string title;
  std::vector<Column> columns;
};

// The one list of what is reported, walked by both PrintTable and PrintJson; a new figure has to
// be entered here to appear in either.
const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = {
      {"Throughput, events/s (bursts; every line checked)",
       {{"eps_cheer_large", "cheer 1.1KB", 0},
        {"eps_cheer_small", "cheer 150B", 0},
        {"eps_poll", "poll (13 lines)", 0},
        {"eps_alerts", "alerts/s (mix)", 0},
        {"chat_lines_s", "chat flood: lines/s to TP", 1}}},
      {"CPU per event, microseconds (utime+stime over the burst)",
       {{"cpu_cheer_large", "cheer 1.1KB", 1},
        {"cpu_cheer_small", "cheer 150B", 1},
        {"cpu_poll", "poll", 1},
        {"cpu_alerts", "per alert (mix)", 1},
        {"cpu_chat", "per chat msg (5k/s)", 1}}},
      {"Heap allocations per event (malloc calls over the burst / events)",
       {{"allocs_cheer_large", "cheer 1.1KB", 2},
        {"allocs_cheer_small", "cheer 150B", 2},
        {"allocs_poll", "poll", 2},
        {"allocs_alerts", "per alert (mix)", 2},
        {"allocs_chat", "per chat msg (5k/s)", 2}}},
      {"Latency, microseconds (event written -> its last state line read; press -> DoAction read)",
       {{"lat1k_p50", "1k/s p50", 0},
        {"lat1k_p99", "1k/s p99", 0},
        {"lat1k_p999", "1k/s p99.9", 0},
        {"lat10k_p50", "10k/s p50", 0},
        {"lat10k_p99", "10k/s p99", 0},
        {"lat10k_p999", "10k/s p99.9", 0},
        {"press_p50", "press p50", 0},
        {"press_p99", "press p99", 0}}},
      {"Process",
       {{"hwm_mb", "VmHWM MB", 1},
        {"anon_mb", "RssAnon MB", 1},
        {"idle_ms", "idle CPU ms", 0},
        {"pair_ms", "launch->pair ms", 1},
        {"close_ms", "close->exit ms", 1}}},
  };
  return sections;
}

using Figures = std::map<std::string, double>;

struct Row {
  std::string name, what;
  // Completed runs only. A run that fails adds a text to failures and no figures at all.
  std::vector<Figures> runs;
  std::vector<std::string> failures;
  bool skipped = false;
  std::string skipReason;
};

std::string Fmt(double v, int decimals) {
  // NaN stands for a figure that could not be taken.
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// `allocs` says how the allocations were counted, or why they were not.
void PrintTable(std::FILE* out, const Options& o, const std::vector<Row>& rows, const std::string& allocs) {
  std::fprintf(out,
               "\nrelay_bench: %d run(s) per row; each cell is the median, [min-max] below it; %llu events per burst;\n"
               "fixed rates for %.1f s each; %d presses; idle window %.1f s; CPU from the process's CPU-time clock\n",
               o.runs, static_cast<unsigned long long>(o.events), o.latencySeconds, o.presses, o.idleSeconds);
  std::fprintf(out,
               "messages: cheer 1.1KB = %zu B, cheer 150B = %zu B, poll = %zu B; alerts mix = %zu B of frames"
               " for 4 alerts (plugin and node rows, \"Alerts\" set to all)\n",
               CheerLarge().message.size(), CheerSmall().message.size(), PollCreated().message.size(),
               AlertsMix().frame.size());
  std::fprintf(out, "allocations: %s\n", allocs.c_str());
  std::size_t nameWidth = 8;
  for (const auto& r : rows) nameWidth = std::max(nameWidth, r.name.size());
  for (const auto& section : Sections()) {
    std::fprintf(out, "\n%s\n", section.title.c_str());
    std::vector<std::size_t> widths;
    // Filled for all rows before anything is printed, because a column's width depends on its
    // widest cell in any row. Each cell is a pair: the median and the range below it.
    std::vector<std::vector<std::pair<std::string, std::string>>> cells(rows.size());
    for (const auto& c : section.columns) widths.push_back(c.header.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t c = 0; c < section.columns.size(); ++c) {
        std::vector<double> values;
        for (const auto& run : rows[r].runs) {
          auto it = run.find(section.columns[c].key);
          // A run without this figure is left out, so the median covers just the runs that have
          // it.
          if (it != run.end()) values.push_back(it->second);
        }
        const Spread s = SpreadOf(values);
        const int d = section.columns[c].decimals;
        std::string top = s.valid ? Fmt(s.median, d) : "-";
        std::string bottom;
        // A range says nothing for a single value. Three runs of 10, 12 and 15 show 12 with
        // [10-15] below it.
        if (s.valid && values.size() > 1) {
          bottom = "[";
          bottom += Fmt(s.min, d);
          bottom += '-';
          bottom += Fmt(s.max, d);
          bottom += ']';
        }
        widths[c] = std::max({widths[c], top.size(), bottom.size()});
        cells[r].emplace_back(std::move(top), std::move(bottom));
      }
    }
    std::fprintf(out, "  %-*s", static_cast<int>(nameWidth), "");
    for (std::size_t c = 0; c < section.columns.size(); ++c) {
      std::fprintf(out, "  %*s", static_cast<int>(widths[c]), section.columns[c].header.c_str());
    }
    std::fprintf(out, "\n");
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::fprintf(out, "  %-*s", static_cast<int>(nameWidth), rows[r].name.c_str());
      if (rows[r].skipped) {
        // A skipped row has no figures, so the reason takes the place of its cells in every
        // section.
        std::fprintf(out, "  (skipped: %s)\n", rows[r].skipReason.c_str());
        continue;
      }
      for (std::size_t c = 0; c < section.columns.size(); ++c) {
        std::fprintf(out, "  %*s", static_cast<int>(widths[c]), cells[r][c].first.c_str());
      }
      std::fprintf(out, "\n");
      bool any = false;
      for (const auto& cell : cells[r]) any = any || !cell.second.empty();
      // Leaves out the range line when no cell has one, as with --runs 1.
      if (!any) continue;
      std::fprintf(out, "  %-*s", static_cast<int>(nameWidth), "");
      for (std::size_t c = 0; c < section.columns.size(); ++c) {
        std::fprintf(out, "  %*s", static_cast<int>(widths[c]), cells[r][c].second.c_str());
      }
      std::fprintf(out, "\n");
    }
  }
  std::fprintf(out, "\nRows:\n");
  for (const auto& r : rows) {
    std::fprintf(out, "  %-*s %s", static_cast<int>(nameWidth), r.name.c_str(), r.what.c_str());
    if (!r.skipped) std::fprintf(out, " (%zu of %d runs complete)", r.runs.size(), o.runs);
    std::fprintf(out, "\n");
    for (const auto& f : r.failures)
      std::fprintf(out, "  %-*s   FAILED: %s\n", static_cast<int>(nameWidth), "", f.c_str());
  }
}

// Escapes quotes, backslashes and control characters; bytes from 0x80 up pass through, so UTF-8
// text stays as it is.
std::string JsonEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o;
}

// Puts the whole document together first and writes it to stdout in one go; progress and failures
// go to stderr and cannot end up inside it.
void PrintJson(const Options& o, const std::vector<Row>& rows) {
  std::string j = "{\"runs\":" + std::to_string(o.runs) + ",\"events\":" + std::to_string(o.events) +
                  ",\"latency_seconds\":" + Fmt(o.latencySeconds, 3) + ",\"presses\":" + std::to_string(o.presses) +
                  ",\"idle_seconds\":" + Fmt(o.idleSeconds, 3) + ",\"rows\":[";
  bool firstRow = true;
  for (const auto& r : rows) {
    j += std::string(firstRow ? "" : ",") + "{\"name\":\"" + JsonEscape(r.name) + "\",\"what\":\"" +
         JsonEscape(r.what) + "\",\"skipped\":" + (r.skipped ? "true" : "false") +
         ",\"complete_runs\":" + std::to_string(r.runs.size()) + ",\"failures\":[";
    firstRow = false;
    for (std::size_t i = 0; i < r.failures.size(); ++i) j += (i ? ",\"" : "\"") + JsonEscape(r.failures[i]) + "\"";
    j += "],\"figures\":{";
    bool firstFig = true;
    for (const auto& section : Sections()) {
      for (const auto& c : section.columns) {
        std::vector<double> values;
        for (const auto& run : r.runs) {
          auto it = run.find(c.key);
          if (it != run.end()) values.push_back(it->second);
        }
        const Spread s = SpreadOf(values);
        // A figure nobody measured is left out instead of being written as "-", which would not be
        // a JSON number.
        if (!s.valid) continue;
        j += std::string(firstFig ? "" : ",") + "\"" + c.key + "\":{\"median\":" + Fmt(s.median, 3) +
             ",\"min\":" + Fmt(s.min, 3) + ",\"max\":" + Fmt(s.max, 3) + "}";
        firstFig = false;
      }
    }
    j += "}}";
  }
  j += "]}\n";
  std::fputs(j.c_str(), stdout);
}

// ---------------------------------------------------------------- one run of one relay

void Progress(const std::string& text) {
  // On stderr, so that stdout carries nothing but the results.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// ", N allocations" (per event) when `key` was counted.
std::string AllocsNote(const Figures& f, const std::string& key) {
  // Uses find, since operator[] would insert a zero for the missing key and make it look measured.
  const auto it = f.find(key);
  return it == f.end() ? "" : ", " + Fmt(it->second, 2) + " allocations";
}

// ---------------------------------------------------------------- the chat flood

// 5,000 Twitch chat messages a second for `seconds` with the chat group on: the CPU each message
// costs, and the lines that reach Touch Portal per second (at most ten chat events a second leave
// the plugin, and the newest message's states at most ten times a second). Checks that the cap
// held and that the newest-message state ends on the last message sent.
void ChatFlood(const Options& o, TouchPortal& tp, StreamerBot& sb, Harness& h, Figures& f, const std::string& tag) {
  constexpr double kRate = 5000;
  // 50 messages every 10 ms make the 5,000 a second. The pace comes from this and the tick below,
  // while kRate only sets the total, so the two have to be changed together.
  constexpr std::size_t kPerTick = 50;  // every 10 ms
  const Workload chat = ChatMessage();
  // Lists the other settings again alongside "Alerts", with the same port and reconnect delay the
  // relay was started with.
  const std::string values = R"([{"Address":"127.0.0.1"},{"Websocket Port":")" + std::to_string(sb.Port()) +
                             R"x("},{"Websocket Endpoint":"/"},{"Reconnect Delay (seconds)":")x" + o.reconnectDelay +
                             R"("},{"Hide disabled actions":"false"},{"Password":""},{"Alerts":"all, chat"}])";
  if (!tp.SendLine(R"({"type":"settings","values":)" + values + "}")) throw Failure("cannot send settings");
  FrameBatcher frames(chat, kPerTick);
  const std::string chatterState = R"({"type":"stateUpdate","id":"streamerbot_twitch_last_chatter",)";
  // The setting applies on the plugin's own time: a message now and then until one comes through.
  std::uint64_t seq = 0;
  bool on = false;
  // Up to 100 probes, each waiting 100 ms for the state line: about ten seconds in all. seq moves
  // on with every probe, so no number is sent twice.
  for (int tries = 0; tries < 100 && !on; ++tries) {
    if (!sb.SendRaw(frames.Fill(seq++, 1), Millis(5000))) throw Failure("chat flood: cannot send");
    on = tp.WaitForLine([&](const std::string& l) { return l.starts_with(chatterState); }, Millis(100)).has_value();
  }
  if (!on) {
    // Checked first, so that a relay that died is told apart from one that merely never turned
    // chat on.
    h.CheckAlive("after turning chat on");
    throw Failure("chat flood: no chat state after turning chat on");
  }
  // Past the probes' window, so that the flood starts with the cap's room whole.
  std::this_thread::sleep_for(Millis(1100));
  // Lines up to here belong to pairing, alerts and probes; the counts below start at this index.
  const std::size_t linesBefore = tp.Lines().size();
  // The default of 2 seconds gives 10,000 messages.
  const auto count = static_cast<std::uint64_t>(kRate * o.chatSeconds);
  const std::uint64_t first = seq;
  const double cpu0 = h.CpuSeconds();
  const auto allocs0 = h.Allocs();
  const std::int64_t start = NowNs();
  auto tick = Clock::now();
  for (std::uint64_t sent = 0; sent < count;) {
    // The last batch may be smaller than a tick's worth, so that exactly count messages go out.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPerTick, count - sent));
    if (!sb.SendRaw(frames.Fill(first + sent, n), Millis(5000))) throw Failure("chat flood: cannot send");
    sent += n;
    // The target time advances in fixed steps whatever the send took, so delays do not add up and
    // a late tick is caught up.
    tick += Millis(10);
    std::this_thread::sleep_until(tick);
  }
  // The newest message's states are written within a window of the last message.
  std::string newest = chatterState + R"("name":"","value":"Chatter~~~~~~~~~"})";
  // Writes the number of the last message over the nine tildes: if three probes used 0 to 2 and
  // 10,000 messages followed, that is 10,002. Older chatter states then do not match the line
  // waited for.
  PatchSeq(newest.data(), {newest.find("~~~~~~~~~")}, first + count - 1);
  if (!tp.WaitForLine(newest, Millis(10000))) {
    h.CheckAlive("during the chat flood");
    throw Failure("chat flood: the newest chatter never reached Touch Portal");
  }
  // Runs until the newest state has arrived, not just until the last send, so the lines counted
  // below and the time belong together.
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  const double cpu = h.CpuSeconds() - cpu0;
  const auto allocs1 = h.Allocs();
  const auto lines = tp.Lines();
  std::size_t events = 0;
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    events += lines[i].starts_with(R"({"type":"triggerEvent","eventId":"streamerbot_twitch_chat",)") ? 1 : 0;
  }
  // Ten a window, and one more window for the rounding at both ends.
  const auto allowed = static_cast<std::size_t>(10 * (std::ceil(seconds) + 1));
  if (events > allowed) {
    throw Failure("chat flood: " + std::to_string(events) + " chat events in " + Fmt(seconds, 2) + " s");
  }
  // Seconds of CPU to microseconds per message: 0.3 s over 10,000 messages is 30.
  f["cpu_chat"] = cpu * 1e6 / static_cast<double>(count);
  f["chat_lines_s"] = static_cast<double>(lines.size() - linesBefore) / seconds;
  // Needs a reading at both ends; without them the key stays absent and the cell shows "-".
  if (allocs0 && allocs1) f["allocs_chat"] = static_cast<double>(*allocs1 - *allocs0) / static_cast<double>(count);
  Progress(tag + "chat flood: " + std::to_string(count) + " messages at 5k/s, " + std::to_string(events) +
           " chat events, " + Fmt(f["chat_lines_s"], 1) + " lines/s to Touch Portal, " + Fmt(f["cpu_chat"], 1) +
           " us CPU per message" + AllocsNote(f, "allocs_chat"));
}

// One run of a relay; `allocs` (or nullptr) counts its heap allocations.
Figures RunRelay(const Options& o, TouchPortal& tp, StreamerBot& sb, const std::string& name,
                 const std::vector<std::string>& argv, int run, bool alerts, const AllocCounter* allocs) {
  const std::vector<Workload> kinds = {CheerLarge(), CheerSmall(), PollCreated()};
  // These three arrays run parallel to kinds: index k picks the workload and the keys its figures
  // are stored under, so their order must match.
  const char* epsKeys[] = {"eps_cheer_large", "eps_cheer_small", "eps_poll"};
  const char* cpuKeys[] = {"cpu_cheer_large", "cpu_cheer_small", "cpu_poll"};
  const char* allocKeys[] = {"allocs_cheer_large", "allocs_cheer_small", "allocs_poll"};
  Figures f;
  Harness h(tp, sb);
  const std::string log = o.logDir.empty() ? "" : o.logDir + "/" + name + "-run" + std::to_string(run) + ".log";
  const std::string tag = "[" + name + " run " + std::to_string(run) + "] ";
  // The same counter serves every counted run, so movement is judged against its value at launch
  // and not against zero.
  const std::uint64_t allocsAtLaunch = allocs ? allocs->Read() : 0;
  h.Launch(argv, log, o.reconnectDelay,
           allocs ? allocs->Environment() : std::vector<std::pair<std::string, std::string>>{});
  f["pair_ms"] = h.LaunchToPairMs();
  h.ConnectSb();
  Progress(tag + "paired in " + Fmt(f["pair_ms"], 1) + " ms and connected");
  // Nothing pairs and connects without allocating: a counter that stood still was never mapped
  // (a static executable, or one the loader does not preload into).
  if (allocs && allocs->Read() != allocsAtLaunch) {
    h.CountAllocs(allocs);
  } else if (allocs) {
    Progress(tag + "the allocation counter did not move while pairing: allocations not counted");
  }

  // Lets the work of connecting die down, which would otherwise be booked as idle CPU.
  std::this_thread::sleep_for(Millis(200));
  const double idle0 = h.CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
  // Comes before the second CPU reading, so that a relay that exited during the window is not
  // reported as wonderfully idle.
  h.CheckAlive("while idle");
  f["idle_ms"] = (h.CpuSeconds() - idle0) * 1e3;

  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // The time limit grows with the burst: two minutes plus 1 ms for every ten events, so 50,000
    // events get 125 seconds.
    const auto r = h.Burst(kinds[k], o.events, Millis(120000 + static_cast<long>(o.events / 10)));
    f[epsKeys[k]] = r.eventsPerSecond;
    f[cpuKeys[k]] = r.cpuMicrosPerEvent;
    // Without a count the key stays out of the figures, which AllocsNote and the table both take
    // as not counted.
    if (!std::isnan(r.allocsPerEvent)) f[allocKeys[k]] = r.allocsPerEvent;
    Progress(tag + kinds[k].name + ": " + Fmt(r.eventsPerSecond, 0) + " events/s, " + Fmt(r.cpuMicrosPerEvent, 1) +
             " us CPU per event" + AllocsNote(f, allocKeys[k]));
  }
  for (double rate : {1000.0, 10000.0}) {
    // With the default 3 seconds this makes 3,000 and 30,000 events; a length of 0 leaves the
    // latency columns empty.
    const auto count = static_cast<std::uint64_t>(rate * o.latencySeconds);
    if (count == 0) continue;
    auto r = h.Paced(kinds[0], rate, count, Millis(static_cast<long>(o.latencySeconds * 1000) + 60000));
    const std::string p = rate < 5000 ? "lat1k_" : "lat10k_";
    // Quantile sorts the samples in place, which is why r is not const. With fewer than 1,000
    // samples the p99.9 below is simply the largest one.
    f[p + "p50"] = Quantile(r.latenciesUs, 0.5);
    f[p + "p99"] = Quantile(r.latenciesUs, 0.99);
    f[p + "p999"] = Quantile(r.latenciesUs, 0.999);
    Progress(tag + Fmt(rate, 0) + "/s: p50 " + Fmt(f[p + "p50"], 0) + " us, p99 " + Fmt(f[p + "p99"], 0) +
             " us, p99.9 " + Fmt(f[p + "p999"], 0) + " us");
  }
  auto presses = h.Presses(o.presses, Millis(2));
  f["press_p50"] = Quantile(presses, 0.5);
  f["press_p99"] = Quantile(presses, 0.99);
  Progress(tag + "press -> DoAction: p50 " + Fmt(f["press_p50"], 0) + " us, p99 " + Fmt(f["press_p99"], 0) + " us");

  // Read while the process still exists, as /proc forgets it on exit. The peak covers start-up,
  // bursts, paced runs and presses, but not the alerts that follow.
  const ProcSample s = SampleProc(h.Relay().Pid());
  // /proc reports kB, so 51,200 becomes 50.0.
  f["hwm_mb"] = static_cast<double>(s.vmHwmKb) / 1024.0;
  f["anon_mb"] = static_cast<double>(s.rssAnonKb) / 1024.0;

  // Alerts last, so that the figures above are those of the default settings: every group on,
  // then a mix of follows, subs, raids and redemptions, each a triggerEvent after its states.
  if (alerts) {
    h.EnableAlerts("all", Millis(10000), name == "plugin");
    const Workload mix = AlertsMix();
    // Burst counts whole units of the mix, each of several alerts: with four to a unit, 50,000
    // events become 12,500 units. At least one is sent, however small --events is.
    const std::uint64_t units = std::max<std::uint64_t>(1, o.events / mix.eventsPerUnit);
    const auto r = h.Burst(mix, units, Millis(120000 + static_cast<long>(o.events / 10)));
    const auto perUnit = static_cast<double>(mix.eventsPerUnit);
    // Converts from units to alerts: the rate is multiplied by the alerts per unit, the cost is
    // divided by it.
    f["eps_alerts"] = r.eventsPerSecond * perUnit;
    f["cpu_alerts"] = r.cpuMicrosPerEvent / perUnit;
    if (!std::isnan(r.allocsPerEvent)) f["allocs_alerts"] = r.allocsPerEvent / perUnit;
    Progress(tag + mix.name + ": " + Fmt(f["eps_alerts"], 0) + " alerts/s, " + Fmt(f["cpu_alerts"], 1) +
             " us CPU per alert" + AllocsNote(f, "allocs_alerts"));
    // The Node relay has no chat part.
    if (o.chatSeconds > 0 && name == "plugin") ChatFlood(o, tp, sb, h, f, tag);
  }
  // Ends the relay, so every figure that needs a live process has been taken by now.
  f["close_ms"] = h.Close(Millis(5000));
  Progress(tag + "VmHWM " + Fmt(f["hwm_mb"], 1) + " MB, RssAnon " + Fmt(f["anon_mb"], 1) + " MB, closePlugin -> exit " +
           Fmt(f["close_ms"], 1) + " ms");
  return f;
}

// The stand-ins alone: Streamer.bot's frames go to a client that only reads them, and the exact
// lines go to Touch Portal from a writer that does nothing else; both sides at full speed at once.
Figures RunCeiling(const Options& o, TouchPortal& tp, StreamerBot& sb, int run) {
  const std::vector<Workload> kinds = {CheerLarge(), CheerSmall(), PollCreated()};
  const char* epsKeys[] = {"eps_cheer_large", "eps_cheer_small", "eps_poll"};
  const std::string tag = "[ceiling run " + std::to_string(run) + "] ";
  Figures f;
  // Lets go of the client of an earlier run, so that the one waited for below is this function's
  // own connection.
  tp.Reset();
  Fd tpSource = ConnectLoopback(TouchPortal::kPort, Millis(5000));
  if (!tpSource.Valid() || !tp.WaitForClient(Millis(5000)))
    throw Failure("cannot connect to the Touch Portal stand-in");
  Fd sbSink = ConnectLoopback(sb.Port(), Millis(5000));
  if (!sbSink.Valid()) throw Failure("cannot connect to the Streamer.bot stand-in");
  std::string leftover, error;
  if (!ClientHandshake(sbSink.Get(), sb.Port(), Clock::now() + Millis(5000), leftover, error) ||
      !sb.WaitConnected(Millis(5000))) {
    throw Failure("handshake with the Streamer.bot stand-in: " + error);
  }

  // Each side alone at full speed, one after the other; the ceiling is the slower of the two.
  // Ten times the relays' burst, so that the figure is not a few milliseconds of noise.
  const std::uint64_t events = o.events * 10;
  // Carries on across the three workloads, so each starts where the previous one ended.
  std::uint64_t seq = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const Workload& w = kinds[k];
    // Streamer.bot side: pre-encoded frames into a client that only reads.
    const std::uint64_t frameBytes = events * w.frame.size();
    // Zero means the sink never got everything. Written by the sink thread and read here once it
    // is joined.
    std::atomic<std::int64_t> sinkDone{0};
    std::thread sink([&] {
      std::vector<char> buffer(1 << 20);
      std::uint64_t got = leftover.size();
      leftover.clear();
      const auto deadline = Clock::now() + Millis(60000);
      while (got < frameBytes && Clock::now() < deadline) {
        const long n = ReadSome(sbSink.Get(), buffer.data(), buffer.size(), 100);
        if (n < 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      if (got >= frameBytes) sinkDone = NowNs();
    });
    std::int64_t start = NowNs();
    // Batches of about 256 KiB: frames of 1,100 bytes would go out 238 at a time.
    FrameBatcher frames(w, (256 * 1024) / w.frame.size());
    const auto deadline = Clock::now() + Millis(60000);
    for (std::uint64_t sent = 0; sent < events;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames.Capacity(), events - sent));
      // Passes the time left until the common deadline, not a fresh limit for each batch. A failed
      // send just ends the loop; the sink then falls short and the check after the join reports
      // it.
      if (!sb.SendRaw(frames.Fill(seq + sent, n), std::chrono::duration_cast<Millis>(deadline - Clock::now()))) break;
      sent += n;
    }
    sink.join();
    if (sinkDone == 0) throw Failure("the frame sink did not get every byte");
    // Measured to the moment the sink had the last byte, since bytes still in the socket buffers
    // have not been delivered. 500,000 events in half a second make 1,000,000 a second.
    const double sendRate = static_cast<double>(events) / (static_cast<double>(sinkDone - start) / 1e9);

    // Touch Portal side: the exact lines, written by a writer that does nothing else, checked.
    ExpectStream expect(w, seq, events, true);
    // Set before the first line is written, because lines that arrive without an expectation are
    // not checked.
    tp.Expect(&expect);
    start = NowNs();
    LineBatcher lines(w, (256 * 1024) / w.lines.size());
    for (std::uint64_t sent = 0; sent < events;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(lines.Capacity(), events - sent));
      if (!WriteAll(tpSource.Get(), lines.Fill(seq + sent, n), deadline)) break;
      sent += n;
    }
    const bool ok = tp.WaitExpected(Millis(60000));
    tp.Unexpect();
    seq += events;
    // A failure without an error text means time ran out or the connection ended; a text means the
    // lines differed.
    if (!ok) throw Failure(expect.Error().empty() ? "the stand-ins did not finish" : "MISMATCH " + expect.Error());
    const double checkRate =
        static_cast<double>(events) / (static_cast<double>(expect.Arrivals().back() - start) / 1e9);
    f[epsKeys[k]] = std::min(sendRate, checkRate);
    Progress(tag + w.name + ": sends " + Fmt(sendRate, 0) + " events/s, checks " + Fmt(checkRate, 0) + " events/s");
  }
  sb.Drop(DropMode::Fin);
  tp.Reset();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the options, which do not know this flag: the floor row starts this same program
  // with it as a child.
  if (argc == 2 && std::string(argv[1]) == "--floor-relay") return FloorRelay();
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  // Needed before the first launch: starting a relay creates the log file but not its directory.
  if (!o.logDir.empty()) fs::create_directories(o.logDir);

  const fs::path self = SelfDir();
  // self is the directory of this program: from build/release/bench the plugin is looked for in
  // build/release and the Node relay in build/node-relay.
  if (o.plugin.empty()) o.plugin = (self.parent_path() / "StreamerBot-Brindle").string();
  if (o.nodeRelay.empty()) o.nodeRelay = (self.parent_path().parent_path() / "node-relay" / "relay.js").string();

  std::unique_ptr<TouchPortal> tp;
  std::unique_ptr<StreamerBot> sb;
  try {
    tp = std::make_unique<TouchPortal>(TouchPortal::kPort);
    sb = std::make_unique<StreamerBot>(BenchStreamerBot());
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "relay_bench: %s (is Touch Portal or another plugin test running? try scripts/bench.sh, "
                 "which runs in a private network namespace)\n",
                 e.what());
    return 1;
  }

  // The allocation counter, preloaded into the floor and plugin rows (not into --cmd, whose
  // command may be a wrapper such as valgrind, nor into node, whose heap is its own).
  std::unique_ptr<AllocCounter> allocs;
  std::string allocsNote = "not counted (relay_bench was built without the alloc_count library)";
#ifdef BRINDLE_ALLOC_COUNT_LIBRARY
  // If the library path is absolute, the / operator discards self and uses that path alone.
  if (const fs::path library = self / BRINDLE_ALLOC_COUNT_LIBRARY; !fs::exists(library)) {
    allocsNote = "not counted (no " + library.string() + ")";
  } else if (allocs = std::make_unique<AllocCounter>(library.string()); !allocs->Valid()) {
    // A null pointer is how RunRelay is told not to count.
    allocs.reset();
    allocsNote = "not counted (cannot make the counter file)";
  } else {
    allocsNote = "counted by " + library.filename().string() + " preloaded into the floor and plugin rows" +
                 (o.cmd.empty() ? "" : " (not into --cmd)");
  }
#endif

  std::vector<Row> rows;
  // Turns the exit status to 1. Skipped rows do not set it.
  bool anyFailure = false;
  for (const auto& name : o.rows) {
    Row row;
    row.name = name;
    std::vector<std::string> command;
    if (name == "ceiling") {
      row.what = "the stand-ins alone, no relay: each side at full speed, 10x the burst; the slower side counts";
    } else if (name == "floor") {
      row.what = "minimal relay in this program: read a message, write its precomputed lines";
      command = {(self / "relay_bench").string(), "--floor-relay"};
    } else if (name == "plugin") {
      if (!o.cmd.empty()) {
        row.what = o.cmd;
        // exec replaces the shell, so that the process measured and closed is the relay itself and
        // not a sh waiting for it.
        command = {"/bin/sh", "-c", "exec " + o.cmd};
      } else {
        row.what = o.plugin;
        command = {o.plugin};
        if (::access(o.plugin.c_str(), X_OK) != 0) {
          // A missing program makes the row skipped, not failed, so the other rows still count and
          // the exit status is unaffected.
          row.skipped = true;
          row.skipReason = "no executable at " + o.plugin;
        }
      }
    } else if (name == "node") {
      row.what = "node " + o.nodeRelay;
      command = {"node", o.nodeRelay};
      if (!OnPath("node")) {
        row.skipped = true;
        // Both the script and the node_modules directory beside it must exist, or node could not
        // load what it depends on.
        row.skipReason = "node is not installed";
      } else if (!fs::exists(o.nodeRelay) || !fs::exists(fs::path(o.nodeRelay).parent_path() / "node_modules")) {
        row.skipped = true;
        row.skipReason = "no prepared copy at " + o.nodeRelay + " (scripts/bench.sh makes one)";
      }
    } else {
      std::fprintf(stderr, "relay_bench: unknown row %s\n", name.c_str());
      return 2;
    }
    for (int run = 1; run <= o.runs && !row.skipped; ++run) {
      try {
        // The alerts part runs for the plugin and node rows and only when --cmd is not given; the
        // floor relay recognises no more than the three basic messages.
        row.runs.push_back(
            name == "ceiling"
                ? RunCeiling(o, *tp, *sb, run)
                : RunRelay(o, *tp, *sb, name, command, run,
                           o.alerts && o.cmd.empty() && (name == "plugin" || name == "node"),
                           name == "floor" || (name == "plugin" && o.cmd.empty()) ? allocs.get() : nullptr));
      } catch (const Failure& e) {
        anyFailure = true;
        // Only this run is lost: its figures vanish with the exception, the text is kept for the
        // table, and the next run goes ahead.
        row.failures.push_back("run " + std::to_string(run) + ": " + e.what());
        std::fprintf(stderr, "\n*** %s run %d FAILED: %s\n\n", name.c_str(), run, e.what());
        sb->Drop(DropMode::Rst);
        tp->Reset();
      }
    }
    rows.push_back(std::move(row));
  }
  // With --json the table moves to stderr and leaves stdout to the JSON.
  PrintTable(o.json ? stderr : stdout, o, rows, allocsNote);
  if (o.json) PrintJson(o, rows);
  return anyFailure ? 1 : 0;
}
