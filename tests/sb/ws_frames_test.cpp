// The WebSocket codec of the bridge connection: UTF-8 checking, reading the server's frames out of
// a read buffer however the bytes arrive, and building our own masked frames.
#include "modules/streamerbot/transport/ws_frames.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using common::utf8::IsValid;
using sb::ws::ClientFrame;
using sb::ws::FrameReader;
using sb::ws::Opcode;
using Kind = FrameReader::Kind;

using namespace std::string_literals;

// A frame as the server sends it: unmasked, its length in the shortest form. `first` is the whole
// first byte (FIN, RSV bits, opcode).
std::string ServerFrame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    frame += '\x7E';
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length);
  } else {
    frame += '\x7F';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  }
  return frame += payload;
}

constexpr std::uint8_t kFin = 0x80;

std::string Final(Opcode opcode, std::string_view payload) {
  return ServerFrame(kFin | static_cast<std::uint8_t>(opcode), payload);
}
std::string Fragment(Opcode opcode, std::string_view payload) {
  return ServerFrame(static_cast<std::uint8_t>(opcode), payload);
}
std::string CloseBody(unsigned code, std::string_view reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + std::string(reason);
}

// What a step handed on, copied out of the buffer it lay in.
struct Event {
  Kind kind;
  Opcode opcode;
  std::string payload;
  std::string error;
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) {
  static const char* const kinds[] = {"NeedMore", "Message", "Control", "Error"};
  *os << kinds[static_cast<int>(e.kind)] << " opcode " << static_cast<int>(e.opcode) << " payload of "
      << e.payload.size() << " bytes";
  if (!e.error.empty()) *os << " \"" << e.error << '"';
}

Event Message(Opcode opcode, std::string payload) { return {Kind::Message, opcode, std::move(payload), {}}; }
Event Control(Opcode opcode, std::string payload) { return {Kind::Control, opcode, std::move(payload), {}}; }
Event Failure(std::string why) { return {Kind::Error, Opcode::Continuation, {}, std::move(why)}; }

// Reads `stream` the way the connection does: the bytes arrive in pieces ending at `cuts`, and
// after each arrival Next is called until it needs more, the unconsumed bytes being kept for the
// next call. Reading stops at the first error. `unread` is left with what was never consumed.
std::vector<Event> Read(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t maxMessage = 1 << 20,
                        std::size_t* unread = nullptr) {
  FrameReader reader(maxMessage);
  std::vector<Event> events;
  std::string pending;
  std::size_t arrived = 0;
  auto pieceEnds = cuts;
  pieceEnds.push_back(stream.size());
  for (const std::size_t end : pieceEnds) {
    if (end < arrived) continue;
    pending.append(stream.substr(arrived, end - arrived));
    arrived = end;
    for (;;) {
      const auto step = reader.Next(pending.data(), pending.size());
      EXPECT_LE(step.consumed, pending.size());
      // An error says nothing of the opcode.
      Event event{step.kind, step.kind == Kind::Error ? Opcode::Continuation : step.opcode, std::string(step.payload),
                  std::string(step.error)};
      pending.erase(0, step.consumed);
      if (step.kind == Kind::NeedMore) {
        // The frame begun is not all there yet, or its size is not known yet.
        if (step.needed != 0) {
          EXPECT_GT(step.needed, pending.size());
        }
        break;
      }
      events.push_back(std::move(event));
      if (step.kind == Kind::Error) {
        if (unread) *unread = pending.size();
        return events;
      }
    }
  }
  if (unread) *unread = pending.size();
  return events;
}

std::vector<Event> ReadWhole(std::string_view stream, std::size_t maxMessage = 1 << 20) {
  return Read(stream, {}, maxMessage);
}

// ---- The UTF-8 rule of text messages ----

// `cp` in UTF-8 with exactly `length` bytes, overlong when the code point needs fewer.
std::string Encode(std::uint32_t cp, int length) {
  if (length == 1) return std::string(1, static_cast<char>(cp));
  static const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  std::string out(static_cast<std::size_t>(length), '\0');
  for (int i = length - 1; i > 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(lead[length] | cp);
  return out;
}
int ShortestLength(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

TEST(Utf8Test, AcceptsEveryScalarValueAndRefusesEveryOtherEncoding) {
  for (std::uint32_t cp = 0; cp <= 0x1FFFFF; ++cp) {
    const bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    const int shortest = ShortestLength(cp);
    ASSERT_EQ(IsValid(Encode(cp, shortest)), scalar) << std::hex << "U+" << cp;
    // The same code point in a longer form than it needs is never accepted.
    for (int length = shortest + 1; length <= 4; ++length) {
      ASSERT_FALSE(IsValid(Encode(cp, length))) << std::hex << "U+" << cp << " in " << length << " bytes";
    }
  }
}

TEST(Utf8Test, AcceptsWellFormedText) {
  const std::string cases[] = {
      "",
      "\x7F",
      "\xC2\x80",          // U+0080
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x8E\xAE",
      "{\"event\":{\"source\":\"Twitch\"},\"data\":{\"message\":\"gg \xF0\x9F\x98\x82\"}}",
  };
  // Each also after and before plain ASCII of every length around the 8-byte steps, so that it
  // lies across a step, right after one or at the very end.
  for (const auto& text : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string whole = std::string(before, 'a') + text + std::string(after, 'z');
        SCOPED_TRACE(testing::Message() << testing::PrintToString(text) << " after " << before << ", before " << after);
        EXPECT_TRUE(IsValid(whole));
      }
    }
  }
}

TEST(Utf8Test, RefusesIllFormedText) {
  const std::string cases[] = {
      // Overlong forms
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      // Surrogates
      "\xED\xA0\x80",
      "\xED\xAF\xBF",
      "\xED\xB0\x80",
      "\xED\xBF\xBF",
      // Above U+10FFFF, and lead bytes that can never start one
      "\xF4\x90\x80\x80",
      "\xF4\xBF\xBF\xBF",
      "\xF5\x80\x80\x80",
      "\xF7\xBF\xBF\xBF",
      "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80",
      "\xFE",
      "\xFF",
      // Stray continuation bytes, alone or after a whole sequence
      "\x80",
      "\xBF",
      "\xC3\xA9\xA9",
      "\xE2\x82\xAC\x80",
      // A sequence cut short by its end, or by a byte that is not a continuation
      "\xC3",
      "\xE2\x82",
      "\xE2",
      "\xF0\x9F\x98",
      "\xF0\x9F",
      "\xF0",
      "\xC3(",
      "\xE2(\xA1",
      "\xE2\x82(",
      "\xF0\x9F\x98(",
      "\xF0(\x98\x82",
      "\xE2\x82\xC3\xA9",
  };
  for (const auto& bad : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0u, 1u, 8u, 9u}) {
        const std::string whole = std::string(before, 'a') + bad + std::string(after, 'z');
        SCOPED_TRACE(testing::Message() << testing::PrintToString(bad) << " after " << before << ", before " << after);
        EXPECT_FALSE(IsValid(whole));
      }
    }
  }
}

TEST(Utf8Test, PlainAsciiOfEveryLengthAroundTheEightByteSteps) {
  std::string text;
  for (std::size_t length = 0; length <= 40; ++length) {
    EXPECT_TRUE(IsValid(text)) << length;
    // One byte with its top bit set, at any place, is caught.
    for (std::size_t at = 0; at < length; ++at) {
      std::string bad = text;
      bad[at] = '\x80';
      EXPECT_FALSE(IsValid(bad)) << length << " bytes, bad at " << at;
    }
    text += static_cast<char>(0x20 + length);
  }
  // The NUL byte and the other control characters are valid text.
  EXPECT_TRUE(IsValid(std::string("\0\x01\x1F\x7F\0\0\0\0\0\0\0", 11)));
}

// ---- FrameReader ----

TEST(FrameReaderTest, HandsOnAWholeMessageWhereItLiesAtEachLengthForm) {
  struct Case {
    std::size_t length;
    std::size_t header;
  } cases[] = {{0, 2}, {1, 2}, {125, 2}, {126, 4}, {127, 4}, {65535, 4}, {65536, 10}, {200000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    for (std::size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
    for (const Opcode opcode : {Opcode::Text, Opcode::Binary}) {
      const std::string frame = Final(opcode, payload);
      ASSERT_EQ(frame.size(), c.header + c.length);
      FrameReader reader(1 << 20);
      const auto step = reader.Next(frame.data(), frame.size());
      ASSERT_EQ(step.kind, Kind::Message) << step.error;
      EXPECT_EQ(step.opcode, opcode);
      EXPECT_EQ(step.consumed, frame.size());
      EXPECT_EQ(step.payload, payload);
      EXPECT_EQ(step.payload.data(), frame.data() + c.header);  // not copied
      // One byte short, the reader waits for the whole frame.
      const auto partial = reader.Next(frame.data(), frame.size() - 1);
      EXPECT_EQ(partial.kind, Kind::NeedMore);
      EXPECT_EQ(partial.consumed, 0u);
      EXPECT_EQ(partial.needed, c.length == 0 ? 0 : frame.size());  // no length yet from 1 byte
    }
  }
  // A binary message need not be text.
  EXPECT_EQ(ReadWhole(Final(Opcode::Binary, "\xFF\x00\xC0\x80"s)),
            std::vector<Event>{Message(Opcode::Binary, "\xFF\x00\xC0\x80"s)});
}

TEST(FrameReaderTest, ReadsSeveralFramesFromOneBuffer) {
  const std::string frames[] = {
      Final(Opcode::Text, R"({"id":"1","status":"ok"})"), Final(Opcode::Ping, "are you there"),
      Final(Opcode::Binary, std::string(300, '\x01')),    Final(Opcode::Text, ""),
      Final(Opcode::Close, CloseBody(1000, "bye")),
  };
  std::string buffer;
  for (const auto& frame : frames) buffer += frame;
  const std::string partial = Final(Opcode::Text, std::string(1000, 'p')).substr(0, 500);
  buffer += partial;

  FrameReader reader(1 << 20);
  std::size_t at = 0;
  for (const auto& frame : frames) {
    const auto step = reader.Next(buffer.data() + at, buffer.size() - at);
    ASSERT_NE(step.kind, Kind::NeedMore);
    ASSERT_NE(step.kind, Kind::Error) << step.error;
    EXPECT_EQ(step.consumed, frame.size());
    EXPECT_EQ(step.payload.size(), frame.size() - (frame.size() > 127 ? 4 : 2));
    at += step.consumed;
  }
  const auto rest = reader.Next(buffer.data() + at, buffer.size() - at);
  EXPECT_EQ(rest.kind, Kind::NeedMore);
  EXPECT_EQ(rest.consumed, 0u);
  EXPECT_EQ(rest.needed, 1004u);
  EXPECT_EQ(at + partial.size(), buffer.size());
}

TEST(FrameReaderTest, GathersAFragmentedMessageAroundControlFrames) {
  const std::string stream = Fragment(Opcode::Text, "Hel") + Final(Opcode::Ping, "p1") +
                             Fragment(Opcode::Continuation, "lo w\xC3") +  // a character split in two
                             Fragment(Opcode::Continuation, "") + Final(Opcode::Pong, "") +
                             Final(Opcode::Continuation, "\xB6rld") + Final(Opcode::Text, "next") +
                             Fragment(Opcode::Binary, "\x01\x02") + Final(Opcode::Continuation, "\x03");
  const std::vector<Event> expected = {
      Control(Opcode::Ping, "p1"),
      Control(Opcode::Pong, ""),
      Message(Opcode::Text, "Hello w\xC3\xB6rld"),
      Message(Opcode::Text, "next"),
      Message(Opcode::Binary, "\x01\x02\x03"),
  };
  EXPECT_EQ(ReadWhole(stream), expected);

  // What each step consumed: the fragments before a control frame go with it.
  FrameReader reader(1 << 20);
  const auto ping = reader.Next(stream.data(), stream.size());
  EXPECT_EQ(ping.consumed, 5u + 4u);
  // A second fragmented message shorter than the first holds none of the first's bytes.
  const std::string shorter = Fragment(Opcode::Text, "a") + Final(Opcode::Continuation, "b");
  const std::string longer = Fragment(Opcode::Text, std::string(400000, 'L')) + Final(Opcode::Continuation, "!");
  EXPECT_EQ(ReadWhole(longer + shorter + longer + shorter),
            (std::vector<Event>{Message(Opcode::Text, std::string(400000, 'L') + "!"), Message(Opcode::Text, "ab"),
                                Message(Opcode::Text, std::string(400000, 'L') + "!"), Message(Opcode::Text, "ab")}));
}

TEST(FrameReaderTest, HandsOnControlFrames) {
  const std::string longest(125, 'c');
  const std::string stream = Final(Opcode::Ping, "") + Final(Opcode::Ping, longest) + Final(Opcode::Pong, "late") +
                             Final(Opcode::Close, "") + Final(Opcode::Close, CloseBody(1000)) +
                             Final(Opcode::Close, CloseBody(1001, "going away \xE2\x9C\x8B")) +
                             Final(Opcode::Close, CloseBody(1014)) + Final(Opcode::Close, CloseBody(3000)) +
                             Final(Opcode::Close, CloseBody(4999, "app"));
  const std::vector<Event> expected = {
      Control(Opcode::Ping, ""),
      Control(Opcode::Ping, longest),
      Control(Opcode::Pong, "late"),
      Control(Opcode::Close, ""),
      Control(Opcode::Close, CloseBody(1000)),
      Control(Opcode::Close, CloseBody(1001, "going away \xE2\x9C\x8B")),
      Control(Opcode::Close, CloseBody(1014)),
      Control(Opcode::Close, CloseBody(3000)),
      Control(Opcode::Close, CloseBody(4999, "app")),
  };
  EXPECT_EQ(ReadWhole(stream), expected);
}

TEST(FrameReaderTest, GivesTheSameStepsWhereverTheBytesAreSplit) {
  const std::string stream =
      Final(Opcode::Text, R"({"event":{"source":"General","type":"Custom"}})") + Final(Opcode::Ping, "hb") +
      Final(Opcode::Binary, std::string(200, '\xAB')) + Fragment(Opcode::Text, "fr\xE2\x82") + Final(Opcode::Ping, "") +
      Fragment(Opcode::Continuation, std::string("\xAC").append(130, 'm')) + Final(Opcode::Continuation, "!") +
      Final(Opcode::Text, "") + Final(Opcode::Close, CloseBody(1000, "done"));
  const std::vector<Event> expected = {
      Message(Opcode::Text, R"({"event":{"source":"General","type":"Custom"}})"),
      Control(Opcode::Ping, "hb"),
      Message(Opcode::Binary, std::string(200, '\xAB')),
      Control(Opcode::Ping, ""),
      Message(Opcode::Text, std::string("fr\xE2\x82\xAC").append(130, 'm') + "!"),
      Message(Opcode::Text, ""),
      Control(Opcode::Close, CloseBody(1000, "done")),
  };
  ASSERT_EQ(ReadWhole(stream), expected);
  // Two pieces, split at each byte.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(Read(stream, {cut}), expected) << "split at " << cut;
  }
  // One byte at a time.
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(Read(stream, everyByte), expected);

  // A stream that breaks the protocol half way fails at the same point, however it arrives.
  const std::string broken = stream.substr(0, stream.size() - 8) + Fragment(Opcode::Text, "a") +
                             Final(Opcode::Continuation, "\xC3") + Final(Opcode::Text, "unread");
  const auto whole = ReadWhole(broken);
  ASSERT_FALSE(whole.empty());
  ASSERT_EQ(whole.back(), Failure("a text message that is not UTF-8"));
  for (std::size_t cut = 0; cut <= broken.size(); ++cut) {
    ASSERT_EQ(Read(broken, {cut}), whole) << "split at " << cut;
  }
  EXPECT_EQ(Read(broken, everyByte), whole);
}

TEST(FrameReaderTest, RefusesWhatBreaksTheProtocol) {
  constexpr std::size_t kLimit = 1000;
  const std::string limitHeader16 = "\x82\x7E\x03\xE9"s;  // binary, 1001 bytes
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  } cases[] = {
      {"RSV1", "\xC1\x00"s, "a frame with RSV bits set"},
      {"RSV2", "\xA1\x00"s, "a frame with RSV bits set"},
      {"RSV3 on a continuation", Fragment(Opcode::Text, "a") + "\x90\x00"s, "a frame with RSV bits set"},
      {"opcode 3", "\x83\x00"s, "a frame with an unknown opcode"},
      {"opcode 7", "\x87\x00"s, "a frame with an unknown opcode"},
      {"opcode 0xB", "\x8B\x00"s, "a frame with an unknown opcode"},
      {"opcode 0xF", "\x8F\x00"s, "a frame with an unknown opcode"},
      {"masked", "\x81\x81\x01\x02\x03\x04\x60"s, "a masked frame from the server"},
      {"masked, header only", "\x81\x80"s, "a masked frame from the server"},
      {"125 in 16 bits", "\x81\x7E\x00\x7D"s + std::string(125, 'a'), "a frame length not in its shortest form"},
      {"0 in 16 bits", "\x81\x7E\x00\x00"s, "a frame length not in its shortest form"},
      {"65535 in 64 bits", "\x81\x7F\x00\x00\x00\x00\x00\x00\xFF\xFF"s, "a frame length not in its shortest form"},
      {"0 in 64 bits", "\x81\x7F\x00\x00\x00\x00\x00\x00\x00\x00"s, "a frame length not in its shortest form"},
      {"top bit", "\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00"s, "a frame length with its top bit set"},
      {"all bits", "\x81\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s, "a frame length with its top bit set"},
      {"fragmented ping", "\x09\x00"s, "a fragmented control frame"},
      {"fragmented close", "\x08\x02\x03\xE8"s, "a fragmented control frame"},
      {"ping of 126", "\x89\x7E\x00\x7E"s + std::string(126, 'p'), "a control frame longer than 125 bytes"},
      {"close of 126", "\x88\x7E\x00\x7E"s, "a control frame longer than 125 bytes"},
      {"continuation first", Final(Opcode::Continuation, "x"), "a continuation frame outside a message"},
      {"continuation after a whole message", Final(Opcode::Text, "a") + Final(Opcode::Continuation, "b"),
       "a continuation frame outside a message"},
      {"text inside text", Fragment(Opcode::Text, "a") + Final(Opcode::Text, "b"),
       "a new message inside a fragmented one"},
      {"binary inside text", Fragment(Opcode::Text, "a") + Final(Opcode::Ping, "") + Fragment(Opcode::Binary, "b"),
       "a new message inside a fragmented one"},
      // The size limit is checked on the header, before the payload is waited for.
      {"one frame over the limit", limitHeader16, "a message over the size limit"},
      {"64-bit length over the limit", "\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x00"s, "a message over the size limit"},
      {"fragments over the limit", Fragment(Opcode::Binary, std::string(600, 'b')) + "\x80\x7E\x01\x91"s,
       "a message over the size limit"},
      {"many fragments over the limit",
       Fragment(Opcode::Text, std::string(500, 'b')) + Fragment(Opcode::Continuation, std::string(500, 'b')) +
           Final(Opcode::Continuation, "b"),
       "a message over the size limit"},
      {"text not UTF-8", Final(Opcode::Text, "ok \xC3("), "a text message that is not UTF-8"},
      {"text cut in the middle of a character", Final(Opcode::Text, "\xE2\x82"), "a text message that is not UTF-8"},
      {"fragmented text not UTF-8",
       Fragment(Opcode::Text, "\xED") + Final(Opcode::Continuation, "\xA0\x80"),  // a surrogate
       "a text message that is not UTF-8"},
      {"fragmented text ending mid character", Fragment(Opcode::Text, "ab") + Final(Opcode::Continuation, "\xF0\x9F"),
       "a text message that is not UTF-8"},
      {"close of 1 byte", Final(Opcode::Close, "\x03"), "a close frame with a one-byte body"},
      {"close reason not UTF-8", Final(Opcode::Close, CloseBody(1000, "\xFF")), "a close reason that is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t unread = 0;
    const auto events = Read(c.stream, {}, kLimit, &unread);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Failure(c.error));
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i].kind, Kind::Error);
  }

  // The close codes that may not be sent, or are not assigned.
  for (const unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2000u, 2999u, 5000u, 65535u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ReadWhole(Final(Opcode::Close, CloseBody(code))),
              std::vector<Event>{Failure("a close frame with an invalid code")});
  }
}

TEST(FrameReaderTest, ChecksAFragmentedTextAsItsFragmentsArrive) {
  // The fragment that makes the text ill-formed ends the connection at once: nothing after it is
  // read, and the message's end is not waited for.
  const std::string after = Fragment(Opcode::Continuation, "more");
  struct Case {
    const char* what;
    std::string fragments;
  } refused[] = {
      {"first fragment", Fragment(Opcode::Text, "\xC0\xAF")},
      {"a later fragment",
       Fragment(Opcode::Text, "ab") + Final(Opcode::Ping, "") + Fragment(Opcode::Continuation, "c\xFF")},
      {"a split character continued wrongly", Fragment(Opcode::Text, "\xE2\x82") + Fragment(Opcode::Continuation, "A")},
      {"a split surrogate", Fragment(Opcode::Text, "\xED") + Fragment(Opcode::Continuation, "\xA0")},
      {"a split overlong form", Fragment(Opcode::Text, "x\xE0") + Fragment(Opcode::Continuation, "\x80")},
      {"a split character above U+10FFFF", Fragment(Opcode::Text, "\xF4") + Fragment(Opcode::Continuation, "\x90")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::size_t unread = 0;
    auto events = Read(c.fragments + after, {}, 1 << 20, &unread);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Failure("a text message that is not UTF-8"));
    EXPECT_EQ(unread, after.size());
  }

  // A character may be split between fragments in every way.
  const std::string text =
      "a\xF0\x9F\x8E\x89"
      "b\xE2\x82\xAC\xC3\xA9";
  for (std::size_t i = 0; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
      const std::string stream = Fragment(Opcode::Text, text.substr(0, i)) +
                                 Fragment(Opcode::Continuation, text.substr(i, j - i)) +
                                 Final(Opcode::Continuation, text.substr(j));
      EXPECT_EQ(ReadWhole(stream), std::vector<Event>{Message(Opcode::Text, text)});
    }
  }
}

TEST(FrameReaderTest, AcceptsMessagesOfExactlyTheLimit) {
  constexpr std::size_t kLimit = 1000;
  const std::string whole(kLimit, 'w');
  EXPECT_EQ(ReadWhole(Final(Opcode::Text, whole), kLimit), std::vector<Event>{Message(Opcode::Text, whole)});
  const std::string gathered = Fragment(Opcode::Binary, whole.substr(0, 999)) + Final(Opcode::Continuation, "w");
  EXPECT_EQ(ReadWhole(gathered, kLimit), std::vector<Event>{Message(Opcode::Binary, whole)});
  // The limit is per message: the next one starts again from nothing.
  EXPECT_EQ(ReadWhole(gathered + gathered, kLimit),
            (std::vector<Event>{Message(Opcode::Binary, whole), Message(Opcode::Binary, whole)}));
}

TEST(FrameReaderTest, SaysHowManyBytesTheFrameBegunNeeds) {
  const std::string big = Final(Opcode::Binary, std::string(300000, 'b'));
  const std::string mid = Final(Opcode::Text, std::string(5000, 't'));
  const std::string small = Final(Opcode::Text, "hello");
  const std::string fragment = Fragment(Opcode::Text, "frag");
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t consumed;
    std::size_t needed;
  } cases[] = {
      {"nothing", "", 0, 0},
      {"one byte of a header", small.substr(0, 1), 0, 0},
      {"7-bit length, no payload yet", small.substr(0, 2), 0, 7},
      {"7-bit length, part of the payload", small.substr(0, 6), 0, 7},
      {"16-bit length not all there", mid.substr(0, 3), 0, 0},
      {"16-bit length", mid.substr(0, 4), 0, 5004},
      {"16-bit length, most of the payload", mid.substr(0, 5003), 0, 5004},
      {"64-bit length not all there", big.substr(0, 9), 0, 0},
      {"64-bit length", big.substr(0, 10), 0, 300010},
      {"64-bit length, part of the payload", big.substr(0, 150000), 0, 300010},
      // Frames read before it are consumed; `needed` counts from where the frame begun starts.
      {"after a fragment", fragment + Fragment(Opcode::Continuation, std::string(5000, 'c')).substr(0, 100),
       fragment.size(), 5004},
      {"after fragments, header not all there", fragment + Fragment(Opcode::Continuation, "x") + "\x80\x7F\x00"s,
       fragment.size() + 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader reader(1 << 20);
    const auto step = reader.Next(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(step.kind, Kind::NeedMore) << step.error;
    EXPECT_EQ(step.consumed, c.consumed);
    EXPECT_EQ(step.needed, c.needed);
  }
}

// ---- ClientFrame ----

struct ClientFrameParts {
  bool fin;
  std::uint8_t rsv;
  std::uint8_t opcode;
  std::size_t header;  // bytes before the masking key
  std::uint64_t length;
  std::uint32_t maskKey;
  std::string payload;  // unmasked
};

// Takes a masked frame apart the way a server would.
ClientFrameParts DecodeClientFrame(std::string_view frame) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame.at(i)); };
  ClientFrameParts parts{};
  parts.fin = (byte(0) & 0x80) != 0;
  parts.rsv = static_cast<std::uint8_t>(byte(0) & 0x70);
  parts.opcode = byte(0) & 0x0F;
  EXPECT_TRUE(byte(1) & 0x80) << "not masked";
  parts.length = byte(1) & 0x7F;
  parts.header = 2;
  if (parts.length == 126) {
    parts.header = 4;
    parts.length = (std::uint64_t{byte(2)} << 8) | byte(3);
  } else if (parts.length == 127) {
    parts.header = 10;
    parts.length = 0;
    for (std::size_t i = 2; i < 10; ++i) parts.length = (parts.length << 8) | byte(i);
  }
  for (std::size_t i = 0; i < 4; ++i) parts.maskKey = (parts.maskKey << 8) | byte(parts.header + i);
  const std::size_t body = parts.header + 4;
  EXPECT_EQ(frame.size(), body + parts.length);
  for (std::size_t i = body; i < frame.size(); ++i) {
    parts.payload += static_cast<char>(byte(i) ^ byte(parts.header + (i - body) % 4));
  }
  return parts;
}

TEST(ClientFrameTest, MasksAKnownFrame) {
  // The masked "Hello" of RFC 6455 Section 5.7.
  EXPECT_EQ(ClientFrame(Opcode::Text, "Hello", 0x37FA213D), "\x81\x85\x37\xFA\x21\x3D\x7F\x9F\x4D\x51\x58"s);
  EXPECT_EQ(ClientFrame(Opcode::Ping, "", 0x01020304), "\x89\x80\x01\x02\x03\x04"s);
  EXPECT_EQ(ClientFrame(Opcode::Close, "\x03\xE8"s, 0xFF00FF00), "\x88\x82\xFF\x00\xFF\x00\xFC\xE8"s);
  // A key of zero leaves the payload as it is: the masking is the only change.
  EXPECT_EQ(ClientFrame(Opcode::Binary, "abc", 0),
            "\x82\x83\x00\x00\x00\x00"
            "abc"s);
}

TEST(ClientFrameTest, WritesEachLengthFormThatItsPayloadNeeds) {
  struct Case {
    std::size_t length;
    std::size_t header;
  } cases[] = {{0, 2}, {5, 2}, {125, 2}, {126, 4}, {1000, 4}, {65535, 4}, {65536, 10}, {1 << 20, 10}};
  for (const auto& c : cases) {
    for (const Opcode opcode : {Opcode::Text, Opcode::Binary, Opcode::Pong}) {
      if (opcode == Opcode::Pong && c.length > 125) continue;
      SCOPED_TRACE(testing::Message() << c.length << " bytes, opcode " << static_cast<int>(opcode));
      std::string payload(c.length, '\0');
      for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(opcode == Opcode::Binary ? i * 31 + 7 : 0x20 + (i * 31 + 7) % 95);
      }
      const std::uint32_t key = 0xA1B2C3D4u + static_cast<std::uint32_t>(c.length);
      const std::string frame = ClientFrame(opcode, payload, key);
      const auto parts = DecodeClientFrame(frame);
      EXPECT_TRUE(parts.fin);
      EXPECT_EQ(parts.rsv, 0);
      EXPECT_EQ(parts.opcode, static_cast<std::uint8_t>(opcode));
      EXPECT_EQ(parts.header, c.header);
      EXPECT_EQ(parts.length, c.length);
      EXPECT_EQ(parts.maskKey, key);
      EXPECT_EQ(parts.payload, payload);

      // Without its mask, our frame is one that the reader takes as the same message.
      std::string unmasked = frame.substr(0, parts.header) + parts.payload;
      unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
      FrameReader reader(2 << 20);
      const auto step = reader.Next(unmasked.data(), unmasked.size());
      EXPECT_NE(step.kind, Kind::Error) << step.error;
      EXPECT_EQ(step.kind, opcode == Opcode::Pong ? Kind::Control : Kind::Message);
      EXPECT_EQ(step.opcode, opcode);
      EXPECT_EQ(step.payload, payload);
      EXPECT_EQ(step.consumed, unmasked.size());
      // And with it, the reader refuses it: a server never masks.
      EXPECT_EQ(reader.Next(frame.data(), frame.size()).kind, Kind::Error);
    }
  }
}

}  // namespace
