// The JSON rules over Boost.JSON's SAX parser: matching keys to fields, type checks, numbers,
// and the writer with its escaping.

#include "common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace common::json {

namespace {

// Deep enough for any real payload; Boost's default of 32 is not.
constexpr std::size_t kMaxDepth = 1024;

// Parse `text` as one whole JSON value by our rules (deep nesting allowed, invalid UTF-8 inside
// strings kept as it is), its events going to a `Handler` made from `args`; `done` is given the
// handler afterwards. Returns the error, or none when the text is one valid JSON value.
template <class Handler, class Done, class... Args>
boost::system::error_code ParseWhole(std::string_view text, Done&& done, Args&&... args) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Handler> parser(options, std::forward<Args>(args)...);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  done(parser.handler());
  return ec;
}

}  // namespace

namespace {

// The bytes that WriteString copies as they are: printable ASCII but for the escaped ones.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

#ifdef __SSE2__
// The bytes of `v` that are not plain, as bits: a byte is plain when it is at least 0x20 as a
// signed byte (which leaves out 0x80 and above) and none of the five. Setting bit 2 leaves 0x26
// from '"' (0x22) and '&' (0x26) alone, and bit 1 leaves 0x3E from '<' (0x3C) and '>' (0x3E).
unsigned EscapeMask(__m128i v) {
  __m128i bad = _mm_cmpgt_epi8(_mm_set1_epi8(0x20), v);
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8(0x26)));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8(0x3E)));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
unsigned EscapeMask(const char* at) { return EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))); }
#endif

// The length of the run of plain bytes that `text` starts with.
std::size_t PlainPrefix(std::string_view text) {
  std::size_t i = 0;
#ifdef __SSE2__
  if (text.size() >= 16) {
    for (; i + 16 <= text.size(); i += 16) {
      const unsigned mask = EscapeMask(text.data() + i);
      if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    if (i == text.size()) return i;
    // The last sixteen bytes overlap the block before, whose bytes are known plain.
    const unsigned mask = EscapeMask(text.data() + text.size() - 16) >> (16 - (text.size() - i));
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : text.size();
  }
#endif
  while (i < text.size() && kPlainBytes[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

}  // namespace

bool IsPlainString(std::string_view text) {
#ifdef __SSE2__
  const char* at = text.data();
  const std::size_t size = text.size();
  if (size >= 16) {
    // Whole blocks, then the last sixteen bytes (overlapping the block before). PlainPrefix
    // walks the same way but also says where; every state line's id comes through here, where
    // the position is not needed.
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      if (EscapeMask(at + i) != 0) return false;
    }
    return i == size || EscapeMask(at + size - 16) == 0;
  }
  // A text of 4 to 15 bytes in one test: its first and last eight (or four) bytes, which overlap,
  // with plain bytes around them.
  if (size >= 8) {
    std::int64_t first = 0, last = 0;
    std::memcpy(&first, at, 8);
    std::memcpy(&last, at + size - 8, 8);
    return EscapeMask(_mm_set_epi64x(last, first)) == 0;
  }
  if (size >= 4) {
    std::int32_t first = 0, last = 0;
    std::memcpy(&first, at, 4);
    std::memcpy(&last, at + size - 4, 4);
    return EscapeMask(_mm_set_epi32(0x61616161, 0x61616161, last, first)) == 0;
  }
#endif
  return PlainPrefix(text) == text.size();
}

void WriteString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes, the bulk of most texts, are copied whole.
    const std::size_t run = i + PlainPrefix(text.substr(i));
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // HTML-sensitive characters are escaped so a message is safe to embed anywhere.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8::SequenceLength(text, i);
    if (len == 0) {
      out += "\\ufffd";  // each byte outside a valid sequence
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void WriteAny(std::string& out, const Any& value) {
  switch (value.kind) {
    case Any::Kind::Null: out += "null"; break;
    case Any::Kind::Bool: out += value.boolean ? "true" : "false"; break;
    case Any::Kind::Number: out += value.isInt ? std::to_string(value.integer) : FormatNumber(value.number); break;
    case Any::Kind::String: WriteString(out, value.text); break;
    case Any::Kind::Composite: out += value.text; break;
  }
}

namespace {

// What Boost.JSON asks of every SAX handler: no size limits of its own (the text is bounded
// before it is parsed), and texts and numbers split into pieces put together again.
struct SaxHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 protected:
  bool part(boost::json::string_view s) {
    m_part.append(s.data(), s.size());
    return true;
  }
  // The whole text whose last piece is `s`; valid until `done`.
  std::string_view whole(boost::json::string_view s) {
    if (m_part.empty()) return {s.data(), s.size()};
    m_part.append(s.data(), s.size());
    return m_part;
  }
  bool done() {
    m_part.clear();
    return true;
  }

 private:
  std::string m_part;
};

}  // namespace

namespace {

// Takes every event and keeps nothing: for checking a text only.
struct Checker : SaxHandler {
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
};

}  // namespace

bool IsValid(std::string_view text) {
  return detail::ReadFast(text, nullptr, 0) || !ParseWhole<Checker>(text, [](Checker&) {});
}

namespace detail {

namespace {

const char* TargetName(Target target) {
  switch (target) {
    case Target::String:
    case Target::MapValue: return "string";
    case Target::Int64: return "int64";
    case Target::Double: return "number";
    case Target::Bool: return "bool";
    case Target::Vector: return "array";
    case Target::Record:
    case Target::StringMap:
    case Target::Optional:
    case Target::TextOr:
    case Target::Any: break;
  }
  return "object";
}

constexpr Ops kMapValueOps{Target::MapValue};

// The double nearest to the literal `text`; false when it lies outside the double range.
bool ReadDouble(std::string_view text, double& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && std::isfinite(value);
}

}  // namespace

Slot Reader::nextElement() {
  const Frame& frame = m_stack.back();
  m_key = frame.key;
  return frame.slot.ops->child(frame.slot.target, frame.key, nullptr);
}

Slot Reader::unwrapOptional(Slot slot, Slot& undo) {
  while (slot.target && slot.ops->target == Target::Optional) {
    if (!undo.target && !slot.ops->present(slot.target)) undo = slot;
    slot = slot.ops->child(slot.target, m_key, nullptr);
  }
  return slot;
}

void Reader::fail(const Slot& slot, std::string_view got, const Slot& undo) {
  ++errors;
  if (error.empty()) {
    error = "cannot read ";
    error += got;
    if (!m_key.empty()) {
      error += " into \"";
      error += m_key;
      error += '"';
    }
    error += " (";
    error += TargetName(slot.ops->target);
    error += " expected)";
  }
  if (undo.target) undo.ops->reset(undo.target);
}

void Reader::failRange(std::string_view key) {
  ++errors;
  if (error.empty()) {
    error = "number out of the double range";
    if (!key.empty()) {
      error += " in \"";
      error += key;
      error += '"';
    }
  }
}

// The text to append the next captured value to, with the separator it needs.
std::string& Reader::captureValue() {
  std::string& text = m_capture.any->text;
  if (!m_capture.afterKey && !m_capture.first.back()) text += ',';
  m_capture.first.back() = false;
  m_capture.afterKey = false;
  return text;
}

void Reader::beginCapture(const Slot& slot, char open, char close) {
  Any& any = *static_cast<Any*>(slot.target);
  any = Any{};
  any.kind = Any::Kind::Composite;
  any.text += open;
  m_capture = Capture{};
  m_capture.any = &any;
  m_capture.key = m_key;
  m_capture.closers += close;
  m_capture.first.push_back(true);
}

void Reader::beginContainer(bool object) {
  if (m_skip) {
    ++m_skip;
    return;
  }
  if (capturing()) {
    captureValue() += object ? '{' : '[';
    m_capture.closers += object ? '}' : ']';
    m_capture.first.push_back(true);
    return;
  }
  Slot undo;
  Slot slot = unwrap(next(), undo);
  if (!slot.target) {
    m_skip = 1;
    return;
  }
  const Target target = slot.ops->target;
  if (target == Target::Any) return beginCapture(slot, object ? '{' : '[', object ? '}' : ']');
  if (object && target == Target::TextOr) slot = slot.ops->child(slot.target, m_key, nullptr);
  const bool fits = object ? (slot.ops->target == Target::Record || slot.ops->target == Target::StringMap)
                           : slot.ops->target == Target::Vector;
  if (!fits) {
    fail(slot, object ? "object" : "array", undo);
    m_skip = 1;
    return;
  }
  if (!object) slot.ops->reset(slot.target);
  m_stack.push_back(Frame{slot, object, undo, errors, m_key});
}

void Reader::BeginObject() { beginContainer(true); }
void Reader::BeginArray() { beginContainer(false); }

void Reader::End() {
  if (m_skip) {
    --m_skip;
    return;
  }
  if (capturing()) {
    m_capture.any->text += m_capture.closers.back();
    m_capture.closers.pop_back();
    m_capture.first.pop_back();
    if (m_capture.closers.empty()) {
      if (m_capture.outOfRange) {
        *m_capture.any = Any{};
        failRange(m_capture.key);
      }
      m_capture = Capture{};
    }
    return;
  }
  if (m_stack.empty()) return;
  const Frame& frame = m_stack.back();
  if (frame.undo.target && errors > frame.errorsAtStart) frame.undo.ops->reset(frame.undo.target);
  m_stack.pop_back();
}

void Reader::Key(std::string_view key) {
  if (m_skip) return;
  if (capturing()) {
    std::string& text = m_capture.any->text;
    if (!m_capture.first.back()) text += ',';
    m_capture.first.back() = false;
    WriteString(text, key);
    text += ':';
    m_capture.afterKey = true;
    return;
  }
  if (m_stack.empty()) return;
  Frame& frame = m_stack.back();
  if (frame.slot.ops->target == Target::StringMap) {
    m_mapKey.assign(key);
    m_pending = Slot{frame.slot.target, &kMapValueOps};
    m_pendingKey = m_mapKey;
  } else if ((frame.slot.ops->keyLengths & KeyLengthBit(key.size())) == 0) {
    m_pending = {};
  } else {
    m_pending = frame.slot.ops->child(frame.slot.target, key, &m_pendingKey);
  }
}

void Reader::String(std::string_view text) {
  if (m_skip) return;
  if (capturing()) return WriteString(captureValue(), text);
  Slot undo;
  Slot slot = unwrap(next(), undo);
  if (!slot.target) return;
  switch (slot.ops->target) {
    case Target::String: static_cast<std::string*>(slot.target)->assign(text); return;
    case Target::TextOr: slot.ops->text(slot.target)->assign(text); return;
    case Target::MapValue:
      (*static_cast<std::map<std::string, std::string>*>(slot.target))[std::string(m_key)].assign(text);
      return;
    case Target::Any: {
      Any& any = *static_cast<Any*>(slot.target);
      any = Any{};
      any.kind = Any::Kind::String;
      any.text.assign(text);
      return;
    }
    default: fail(slot, "string", undo);
  }
}

void Reader::Int64(std::int64_t value) {
  if (m_skip) return;
  if (capturing()) {
    captureValue() += std::to_string(value);
    return;
  }
  Slot undo;
  Slot slot = unwrap(next(), undo);
  if (!slot.target) return;
  switch (slot.ops->target) {
    case Target::Int64: *static_cast<std::int64_t*>(slot.target) = value; return;
    case Target::Double: *static_cast<double*>(slot.target) = static_cast<double>(value); return;
    case Target::Any: {
      Any& any = *static_cast<Any*>(slot.target);
      any = Any{};
      any.kind = Any::Kind::Number;
      any.number = static_cast<double>(value);
      any.isInt = true;
      any.integer = value;
      return;
    }
    default: fail(slot, "number", undo);
  }
}

void Reader::Uint64(std::string_view text) { Double(text); }

void Reader::Double(std::string_view text) {
  if (m_skip) return;
  double value = 0;
  const bool inRange = ReadDouble(text, value);
  if (capturing()) {
    std::string& out = captureValue();
    if (inRange) {
      out += FormatNumber(value);
    } else {
      out += "null";
      m_capture.outOfRange = true;
    }
    return;
  }
  Slot undo;
  Slot slot = unwrap(next(), undo);
  if (!slot.target) return;
  const Target target = slot.ops->target;
  if (target != Target::Double && target != Target::Any) return fail(slot, "number", undo);
  if (!inRange) {
    if (target == Target::Any) *static_cast<Any*>(slot.target) = Any{};
    if (undo.target) undo.ops->reset(undo.target);
    return failRange(m_key);
  }
  if (target == Target::Double) {
    *static_cast<double*>(slot.target) = value;
    return;
  }
  Any& any = *static_cast<Any*>(slot.target);
  any = Any{};
  any.kind = Any::Kind::Number;
  any.number = value;
}

void Reader::Bool(bool value) {
  if (m_skip) return;
  if (capturing()) {
    captureValue() += value ? "true" : "false";
    return;
  }
  Slot undo;
  Slot slot = unwrap(next(), undo);
  if (!slot.target) return;
  if (slot.ops->target == Target::Bool) {
    *static_cast<bool*>(slot.target) = value;
  } else if (slot.ops->target == Target::Any) {
    Any& any = *static_cast<Any*>(slot.target);
    any = Any{};
    any.kind = Any::Kind::Bool;
    any.boolean = value;
  } else {
    fail(slot, "bool", undo);
  }
}

void Reader::Null() {
  if (m_skip) return;
  if (capturing()) {
    captureValue() += "null";
    return;
  }
  // Null leaves a field as it is; an open value becomes absent and a map member the empty text.
  Slot slot = next();
  if (!slot.target) return;
  if (slot.ops->target == Target::Any) {
    *static_cast<Any*>(slot.target) = Any{};
  } else if (slot.ops->target == Target::MapValue) {
    (*static_cast<std::map<std::string, std::string>*>(slot.target))[std::string(m_key)].clear();
  }
}

namespace {

// Boost.JSON's SAX handler: hands every event to each reader. A text or number split into parts
// is put together first.
class Fanout : public SaxHandler {
 public:
  Fanout(Reader* readers, std::size_t count) : m_readers(readers), m_count(count) {}

  bool on_object_begin(boost::system::error_code&) {
    return each([](Reader& r) { r.BeginObject(); });
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    return each([](Reader& r) { r.End(); });
  }
  bool on_array_begin(boost::system::error_code&) {
    return each([](Reader& r) { r.BeginArray(); });
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    return each([](Reader& r) { r.End(); });
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) { return part(s); }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    const std::string_view key = whole(s);
    each([key](Reader& r) { r.Key(key); });
    return done();
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) { return part(s); }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    const std::string_view text = whole(s);
    each([text](Reader& r) { r.String(text); });
    return done();
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) { return part(s); }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    each([i](Reader& r) { r.Int64(i); });
    return done();
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    const std::string_view text = whole(s);
    each([text](Reader& r) { r.Uint64(text); });
    return done();
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    // Boost's own conversion is not always the nearest double, and it turns 1e999 into infinity.
    const std::string_view text = whole(s);
    each([text](Reader& r) { r.Double(text); });
    return done();
  }
  bool on_bool(bool b, boost::system::error_code&) {
    return each([b](Reader& r) { r.Bool(b); });
  }
  bool on_null(boost::system::error_code&) {
    return each([](Reader& r) { r.Null(); });
  }

 private:
  Reader* m_readers;
  std::size_t m_count;

  template <class F>
  bool each(F&& f) {
    for (std::size_t i = 0; i < m_count; ++i) f(m_readers[i]);
    return true;
  }
};

}  // namespace

namespace {

// One pass over a text in the forms Streamer.bot and Touch Portal send, its events handed to the
// readers; a value that no reader wants is checked without events. It accepts only texts that
// Boost's parser accepts with the same events, and gives up (false) on everything else: any
// syntax error, a text that is not an object or array, nesting deeper than kFastDepth, a \u
// escape of a surrogate, an integer of 19 digits or more, and a number literal longer than
// kFastNumber or with an exponent of more than four digits. What it gives up on is read again by
// `Run`, which has the last word.
//
// The text is read through a pointer that each step returns (null when it gives up). Trailing
// whitespace is cut first, and the text is taken only if its last byte closes an object or an
// array: that byte stops every scan below (no loop runs past a bracket, and none but the
// outermost value ends on it), so a byte that follows one which is not the last is read without
// a bounds check. A nested value that ends on the last byte gives up at once.
class FastReader {
 public:
  FastReader(std::string_view text, Reader* readers, std::size_t count)
      : m_begin(text.data()), m_end(text.data() + text.size()), m_readers(readers), m_count(count) {}

  bool Read() {
    if (m_count > 32) return false;
    while (m_end != m_begin && isSpace(m_end[-1])) --m_end;
    if (m_end == m_begin || (m_end[-1] != '}' && m_end[-1] != ']')) return false;
    const char* at = skipSpace(m_begin);
    const Mask events = wanting(m_count == 32 ? ~Mask{0} : (Mask{1} << m_count) - 1);
    if (*at == '{') {
      at = events ? object<true>(at, 1, events) : object<false>(at, 1, 0);
    } else if (*at == '[') {
      at = events ? array<true>(at, 1, events) : array<false>(at, 1, 0);
    } else {
      return false;
    }
    return at == m_end;
  }

 private:
  static constexpr int kFastDepth = 64;
  static constexpr std::size_t kFastNumber = 40;

  const char* m_begin;
  const char* m_end;  // after the bracket that closes the outermost value
  Reader* m_readers;
  std::size_t m_count;
  std::string m_unescaped;  // a text with escapes, as read

  // A set of readers, by their index.
  using Mask = std::uint32_t;

  template <class F>
  void each(Mask readers, F&& f) {
    for (; readers != 0; readers &= readers - 1) f(m_readers[__builtin_ctz(readers)]);
  }
  // Those of `readers` that want the next value. Only they are given its events: each of the
  // others would take them and keep nothing.
  Mask wanting(Mask readers) const {
    Mask wants = 0;
    for (Mask left = readers; left != 0; left &= left - 1) {
      const int i = __builtin_ctz(left);
      if (m_readers[i].Wants()) wants |= Mask{1} << i;
    }
    return wants;
  }

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
  static const char* skipSpace(const char* at) {
    while (isSpace(*at)) ++at;
    return at;
  }
  // Compact texts have none: one test for the usual case.
  static const char* space(const char* at) { return static_cast<unsigned char>(*at) > ' ' ? at : skipSpace(at); }

  // The bytes a string copies as they are: all but the quote, the backslash and control bytes
  // (bytes of 0x80 and above pass unchecked, as the parser is set to let them).
  static const char* plainRun(const char* at, const char* end) {
#ifdef __SSE2__
    while (end - at >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
      at += 16;
    }
#endif
    while (at != end) {
      const auto c = static_cast<unsigned char>(*at);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++at;
    }
    return at;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string from after its opening quote: its text (escapes resolved) in `out`; after its
  // closing quote.
  const char* string(const char* start, std::string_view& out) {
    const char* at = plainRun(start, m_end);
    if (at != m_end && *at == '"') [[likely]] {
      out = {start, static_cast<std::size_t>(at - start)};
      return at + 1;
    }
    return escaped(start, at, out);
  }

  // The rest of a string from the first byte that is not copied as it is.
  [[gnu::noinline]] const char* escaped(const char* start, const char* at, std::string_view& out) {
    m_unescaped.assign(start, at);
    for (;;) {
      if (at == m_end || *at != '\\') return nullptr;  // the end, or a control byte
      if (m_end - at < 2) return nullptr;
      switch (at[1]) {
        case '"': m_unescaped += '"'; break;
        case '\\': m_unescaped += '\\'; break;
        case '/': m_unescaped += '/'; break;
        case 'b': m_unescaped += '\b'; break;
        case 'f': m_unescaped += '\f'; break;
        case 'n': m_unescaped += '\n'; break;
        case 'r': m_unescaped += '\r'; break;
        case 't': m_unescaped += '\t'; break;
        case 'u': {
          if (m_end - at < 6) return nullptr;
          unsigned code = 0;
          for (int i = 2; i < 6; ++i) {
            const int digit = hex(at[i]);
            if (digit < 0) return nullptr;
            code = code * 16 + static_cast<unsigned>(digit);
          }
          if (code >= 0xD800 && code <= 0xDFFF) return nullptr;  // surrogates: left to the parser
          if (code < 0x80) {
            m_unescaped += static_cast<char>(code);
          } else if (code < 0x800) {
            m_unescaped += static_cast<char>(0xC0 | (code >> 6));
            m_unescaped += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            m_unescaped += static_cast<char>(0xE0 | (code >> 12));
            m_unescaped += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            m_unescaped += static_cast<char>(0x80 | (code & 0x3F));
          }
          at += 4;
          break;
        }
        default: return nullptr;
      }
      at += 2;
      const char* run = plainRun(at, m_end);
      m_unescaped.append(at, run);
      at = run;
      if (at != m_end && *at == '"') {
        out = m_unescaped;
        return at + 1;
      }
    }
  }

  // A number: an integer of up to 18 digits is read here, any other literal handed on as text.
  const char* number(const char* at, Mask events) {
    const char* start = at;
    const bool negative = *at == '-';
    if (negative) ++at;
    std::uint64_t integer = 0;  // exact up to the 18 digits taken here; wraps unseen beyond
    if (*at == '0') {
      ++at;
    } else if (isDigit(*at)) {
      const char* digits = at;
      do integer = integer * 10 + static_cast<unsigned>(*at++ - '0');
      while (isDigit(*at));
      if (at - digits > 18) return nullptr;
    } else {
      return nullptr;
    }
    bool whole = true;
    if (*at == '.') {
      const char* digits = ++at;
      while (isDigit(*at)) ++at;
      if (at == digits) return nullptr;
      whole = false;
    }
    if (*at == 'e' || *at == 'E') {
      ++at;
      if (*at == '+' || *at == '-') ++at;
      const char* digits = at;
      while (isDigit(*at)) ++at;
      if (at == digits || at - digits > 4) return nullptr;
      whole = false;
    }
    if (static_cast<std::size_t>(at - start) > kFastNumber) return nullptr;
    if (!events) return at;
    if (whole) {
      const auto magnitude = static_cast<std::int64_t>(integer);
      const std::int64_t value = negative ? -magnitude : magnitude;
      each(events, [value](Reader& r) { r.Int64(value); });
    } else {
      const std::string_view literal(start, static_cast<std::size_t>(at - start));
      each(events, [literal](Reader& r) { r.Double(literal); });
    }
    return at;
  }

  // "true", "null" (four bytes) or "false" (the four after its f).
  const char* literal(const char* at, const char (&word)[5], std::size_t skipped) const {
    at += skipped;
    if (m_end - at < 4 || std::memcmp(at, word, 4) != 0) return nullptr;
    return at + 4;
  }

  // One value; its events go to those of `readers` that want it (with kEvents false: none, the
  // value is only checked). Made part of each container's loop: a call per member costs more
  // than the member.
  template <bool kEvents>
  [[gnu::always_inline]] const char* value(const char* at, int depth, Mask readers) {
    const Mask events = kEvents ? wanting(readers) : 0;
    for (;;) {
      switch (*at) {
        case '{': return events ? object<true>(at, depth + 1, events) : object<false>(at, depth + 1, 0);
        case '[': return events ? array<true>(at, depth + 1, events) : array<false>(at, depth + 1, 0);
        case '"': {
          std::string_view text;
          at = string(at + 1, text);
          if (at && events) each(events, [text](Reader& r) { r.String(text); });
          return at;
        }
        case 't':
          at = literal(at, "true", 0);
          if (at && events) each(events, [](Reader& r) { r.Bool(true); });
          return at;
        case 'f':
          at = literal(at, "alse", 1);
          if (at && events) each(events, [](Reader& r) { r.Bool(false); });
          return at;
        case 'n':
          at = literal(at, "null", 0);
          if (at && events) each(events, [](Reader& r) { r.Null(); });
          return at;
        case ' ':
        case '\n':
        case '\r':
        case '\t': at = skipSpace(at); continue;
        default: return number(at, events);
      }
    }
  }

  // A container from its opening bracket; after its closing one. Only the outermost may end on
  // the last byte. With kEvents false no reader wants it: it is only checked.
  template <bool kEvents>
  const char* object(const char* at, int depth, Mask events) {
    if (depth > kFastDepth) return nullptr;
    // The key lengths any of the readers takes here: a key of another length goes to none.
    std::uint64_t lengths = 0;
    if constexpr (kEvents) {
      each(events, [&lengths](Reader& r) {
        r.BeginObject();
        lengths |= r.KeyLengths();
      });
    }
    at = space(at + 1);
    if (*at != '}') {
      for (;;) {
        if (*at != '"') return nullptr;
        std::string_view key;
        at = string(at + 1, key);
        if (!at) return nullptr;
        if (*at != ':' && *(at = skipSpace(at)) != ':') return nullptr;
        if constexpr (kEvents) {
          // A key of a length no reader takes leaves every reader without a place for the value.
          if ((lengths & KeyLengthBit(key.size())) != 0) {
            each(events, [key](Reader& r) { r.Key(key); });
            at = value<true>(at + 1, depth, events);
          } else {
            at = value<false>(at + 1, depth, 0);
          }
        } else {
          at = value<false>(at + 1, depth, 0);
        }
        if (!at) return nullptr;
        if (*at != ',' && *at != '}') at = skipSpace(at);
        if (*at != ',') break;
        at = space(at + 1);
      }
    }
    return close<kEvents>(at, '}', depth, events);
  }

  // The closing bracket of a container, after its last member or element.
  template <bool kEvents>
  const char* close(const char* at, char bracket, int depth, Mask events) {
    if (*at != bracket) return nullptr;
    if (++at == m_end && depth > 1) return nullptr;
    if constexpr (kEvents) each(events, [](Reader& r) { r.End(); });
    return at;
  }

  template <bool kEvents>
  const char* array(const char* at, int depth, Mask events) {
    if (depth > kFastDepth) return nullptr;
    if constexpr (kEvents) each(events, [](Reader& r) { r.BeginArray(); });
    at = space(at + 1);
    if (*at != ']') {
      for (;;) {
        at = value<kEvents>(at, depth, events);
        if (!at) return nullptr;
        if (*at != ',' && *at != ']') at = skipSpace(at);
        if (*at != ',') break;
        at = space(at + 1);
      }
    }
    return close<kEvents>(at, ']', depth, events);
  }
};

}  // namespace

bool ReadFast(std::string_view text, Reader* readers, std::size_t count) {
  return FastReader(text, readers, count).Read();
}

std::string Run(std::string_view text, Reader* readers, std::size_t count) {
  const auto ec = ParseWhole<Fanout>(
      text, [](Fanout&) {}, readers, count);
  return ec ? ec.message() : std::string();
}

}  // namespace detail

namespace {

// Writes the text back compactly while replacing the values of secret members.
class Masker : public SaxHandler {
 public:
  Masker(bool (*isSecret)(std::string_view, const void*), const void* context, std::string_view mask)
      : m_isSecret(isSecret), m_context(context), m_mask(mask) {}

  std::string out;
  bool changed = false;

  bool on_object_begin(boost::system::error_code&) { return open('{'); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close('}'); }
  bool on_array_begin(boost::system::error_code&) { return open('['); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(']'); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) { return part(s); }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    const std::string_view key = whole(s);
    if (!m_first.back()) out += ',';
    m_first.back() = false;
    WriteString(out, key);
    out += ':';
    m_afterKey = true;
    m_secret = m_isSecret(key, m_context);
    return done();
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) { return part(s); }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    const std::string_view text = whole(s);
    const bool secret = m_secret && m_afterKey && !text.empty();
    separate();
    if (secret) changed = true;
    WriteString(out, secret ? m_mask : text);
    return done();
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) { return part(s); }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) { return number(s); }
  bool on_bool(bool b, boost::system::error_code&) {
    separate();
    out += b ? "true" : "false";
    return true;
  }
  bool on_null(boost::system::error_code&) {
    separate();
    out += "null";
    return true;
  }

 private:
  bool (*m_isSecret)(std::string_view, const void*);
  const void* m_context;
  std::string_view m_mask;
  std::vector<bool> m_first{true};
  bool m_afterKey = false;
  bool m_secret = false;

  void separate() {
    if (!m_afterKey && !m_first.back()) out += ',';
    m_first.back() = false;
    m_afterKey = false;
    m_secret = false;
  }
  bool open(char c) {
    separate();
    out += c;
    m_first.push_back(true);
    return true;
  }
  bool close(char c) {
    out += c;
    m_first.pop_back();
    return true;
  }
  bool number(boost::json::string_view s) {
    const std::string_view text = whole(s);
    separate();
    out.append(text);
    return done();
  }
};

}  // namespace

bool MaskMembers(std::string_view text, bool (*isSecret)(std::string_view key, const void* context),
                 const void* context, std::string_view mask, std::string& out) {
  bool changed = false;
  std::string masked;
  const auto ec = ParseWhole<Masker>(
      text,
      [&](Masker& masker) {
        changed = masker.changed;
        masked = std::move(masker.out);
      },
      isSecret, context, mask);
  if (ec || !changed) return false;
  out = std::move(masked);
  return true;
}

}  // namespace common::json
