#pragma once
// The benchmark's traffic, made so that the stand-ins are never the bottleneck: each kind of event
// is encoded once, and per event only a fixed-width sequence number is patched into the frame
// Streamer.bot sends and into the lines the relay must write to Touch Portal. Those lines are
// checked as they come with memcmp against bytes generated the same way (TouchPortal::Expect).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

// One kind of event: its frame as Streamer.bot sends it and the exact bytes the relay must write
// to Touch Portal for it, both with fixed-width slots for the event's sequence number.
struct Workload {
  std::string name;
  std::string message;  // the JSON text of one event (seq 0)
  std::string frame;    // ServerFrame(kText, message)
  std::vector<std::size_t> frameSlots;
  std::string lines;  // the expected lines, each ending with "\n"
  std::vector<std::size_t> lineSlots;
  std::size_t linesPerEvent = 0;
  // Where the sequence digits sit in `message` (for a relay that reads them).
  std::size_t messageSlot = 0;
  // Streamer.bot messages per unit: `frame` holds this many frames and `lines` their lines.
  std::size_t eventsPerUnit = 1;
  // Lines that start with this are passed over by the check, wherever they come (lines whose
  // values grow with every event, such as running counters); empty: every byte is checked.
  std::string skipLinesStartingWith;
};

constexpr std::size_t kSeqDigits = 9;
constexpr std::uint64_t kSeqBase = 100000000;  // 9 digits for every seq below 900,000,000

Workload CheerLarge();   // ~1.1 KB, realistic extra members
Workload CheerSmall();   // ~150 B
Workload PollCreated();  // 13 states per event
// A follow, a sub, a raid and a channel-point redemption in their current shapes, one unit of four
// messages; each writes its "last" states and its triggerEvent (needs every alert group on). The
// session counters' lines are written too but not checked.
Workload AlertsMix();
// A Twitch chat message in its current shape (a message object and the chatter's badges). `lines`
// are those of a message that leaves the flood cap: the newest-message states and the event
// (needs the chat group on); in a flood most are held back, so the lines are not checked.
Workload ChatMessage();

// Write the digits of `seq` into every slot.
void PatchSeq(char* base, const std::vector<std::size_t>& slots, std::uint64_t seq);
// The sequence number whose digits start at `p` (kSeqDigits digits).
std::uint64_t ReadSeq(const char* p);

// Batches of one event's bytes for consecutive events, patched in place.
class Batcher {
 public:
  Batcher(std::string_view unit, const std::vector<std::size_t>& slots, std::size_t eventsPerBatch);
  // Fill the batch with events [first, first + count), count <= capacity; returns its bytes.
  std::string_view Fill(std::uint64_t first, std::size_t count);
  std::size_t Capacity() const { return m_capacity; }

 private:
  std::size_t m_unit;
  const std::vector<std::size_t>& m_slots;
  std::size_t m_capacity;
  std::string m_buffer;
};

// The frames Streamer.bot sends for consecutive events.
struct FrameBatcher : Batcher {
  FrameBatcher(const Workload& w, std::size_t eventsPerBatch) : Batcher(w.frame, w.frameSlots, eventsPerBatch) {}
};

// The lines a relay must write for consecutive events (what a relay that does no work at all
// would write).
struct LineBatcher : Batcher {
  LineBatcher(const Workload& w, std::size_t eventsPerBatch) : Batcher(w.lines, w.lineSlots, eventsPerBatch) {}
};

// The bytes the relay must write to Touch Portal for events [first, first + count), checked as
// they come. Records when each event's last byte arrived.
class ExpectStream {
 public:
  ExpectStream(const Workload& w, std::uint64_t first, std::uint64_t count, bool recordTimes);
  // False on the first difference; `Error()` then shows where.
  bool Feed(const char* data, std::size_t size, std::int64_t nowNs);
  std::uint64_t Done() const { return m_done.load(std::memory_order_acquire); }
  std::uint64_t Count() const { return m_count; }
  const std::string& Error() const { return m_error; }
  // Arrival time (NowNs) of each event's last byte; empty unless recordTimes.
  const std::vector<std::int64_t>& Arrivals() const { return m_arrivals; }

 private:
  void refill();
  bool check(const char* data, std::size_t size, std::int64_t nowNs);
  const Workload& m_w;
  bool m_lineStart = true;  // the next byte starts a line
  bool m_skipping = false;  // inside a line passed over, up to its line feed
  std::string m_head;       // the start of a line so far, while it may still be one to pass over
  std::uint64_t m_first, m_count;
  std::vector<std::int64_t> m_arrivals;
  std::string m_window;  // expected bytes of events [m_windowFirst, m_windowFirst + m_windowEvents)
  std::uint64_t m_windowFirst = 0;
  std::size_t m_windowEvents = 0;
  std::size_t m_pos = 0;  // bytes of the window already matched
  std::atomic<std::uint64_t> m_done{0};
  std::string m_error;
};

}  // namespace peers
