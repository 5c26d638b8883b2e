// The reading engine as it stood before the single-pass reader; see reference_reader.hpp.

#include "reference_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace reference {

using common::FormatNumber;
using common::json::WriteString;

namespace {

constexpr std::size_t kMaxDepth = 1024;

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

Slot Reader::next() {
  if (!m_stack.empty() && !m_stack.back().object) {
    const Slot& vector = m_stack.back().slot;
    return vector.ops->child(vector.target, vector.key);
  }
  Slot slot = m_pending;
  m_pending = {};
  return slot;
}

Slot Reader::unwrap(Slot slot, Slot& undo) {
  while (slot.target && slot.ops->target == Target::Optional) {
    if (!undo.target && !slot.ops->present(slot.target)) undo = slot;
    slot = slot.ops->child(slot.target, slot.key);
  }
  return slot;
}

void Reader::fail(const Slot& slot, std::string_view got, const Slot& undo) {
  ++errors;
  if (error.empty()) {
    error = "cannot read ";
    error += got;
    if (!slot.key.empty()) {
      error += " into \"";
      error += slot.key;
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
  m_capture.key = slot.key;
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
  if (object && target == Target::TextOr) slot = slot.ops->child(slot.target, slot.key);
  const bool fits = object ? (slot.ops->target == Target::Record || slot.ops->target == Target::StringMap)
                           : slot.ops->target == Target::Vector;
  if (!fits) {
    fail(slot, object ? "object" : "array", undo);
    m_skip = 1;
    return;
  }
  if (!object) slot.ops->reset(slot.target);
  Frame frame;
  frame.slot = slot;
  frame.object = object;
  frame.undo = undo;
  frame.errorsAtStart = errors;
  m_stack.push_back(std::move(frame));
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
    frame.mapKey.assign(key);
    m_pending = Slot{frame.slot.target, &kMapValueOps, frame.mapKey};
  } else {
    m_pending = frame.slot.ops->child(frame.slot.target, key);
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
      (*static_cast<std::map<std::string, std::string>*>(slot.target))[std::string(slot.key)].assign(text);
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
    return failRange(slot.key);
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
    (*static_cast<std::map<std::string, std::string>*>(slot.target))[std::string(slot.key)].clear();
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

std::string Run(std::string_view text, Reader* readers, std::size_t count) {
  const auto ec = ParseWhole<Fanout>(
      text, [](Fanout&) {}, readers, count);
  return ec ? ec.message() : std::string();
}

}  // namespace detail

sb::InboundMessage ReadInbound(std::string_view raw_message, sb::AlertGroups alerts, bool offeredEvents,
                               bool deckReplies) {
  sb::InboundMessage in;
  in.Alerts = alerts;
  if (deckReplies) {
    auto decoded = DecodeEach(raw_message, in.Head, in.Event, in.Hello, in.Actions, in.Alert.emplace(),
                              in.Offered.emplace(), in.Broadcaster.emplace(), in.CodeTriggers.emplace());
    in.ActionsDecoded = std::move(decoded[3]);
    in.OfferedDecoded = std::move(decoded[5]);
    in.CodeTriggersDecoded = std::move(decoded[7]);
  } else if (alerts != sb::kNoAlertGroups || offeredEvents) {
    auto decoded =
        DecodeEach(raw_message, in.Head, in.Event, in.Hello, in.Actions, in.Alert.emplace(), in.Offered.emplace());
    in.ActionsDecoded = std::move(decoded[3]);
    in.OfferedDecoded = std::move(decoded[5]);
  } else {
    auto decoded = DecodeEach(raw_message, in.Head, in.Event, in.Hello, in.Actions);
    in.ActionsDecoded = std::move(decoded[3]);
  }
  in.Type = sb::classify(in.Head.Request, in.Head.ID, in.Head.Status, in.Head.Event);
  return in;
}

}  // namespace reference
