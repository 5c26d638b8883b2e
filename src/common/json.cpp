#include "common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "common/text.hpp"

namespace common::json {

namespace {

// Deep enough for any real payload; Boost's default of 32 is not.
constexpr std::size_t kMaxDepth = 1024;

const char* KindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

// Builds a `Value` tree from Boost.JSON's SAX events, keeping members in order and duplicates.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Value root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(Value::Kind::Array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(Value::Kind::Object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_part.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(m_part);
    v.text.append(s.data(), s.size());
    m_part.clear();
    return add(std::move(v));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_part.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_key = std::move(m_part);
    m_key.append(s.data(), s.size());
    m_part.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    Value v;
    v.kind = Value::Kind::Number;
    v.isInt = true;
    v.integer = i;
    v.number = static_cast<double>(i);
    return add(std::move(v));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    Value v;  // above the signed 64-bit range: a number, but no integer
    v.kind = Value::Kind::Number;
    v.number = static_cast<double>(u);
    return add(std::move(v));
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    Value v;
    v.kind = Value::Kind::Number;
    v.number = d;
    return add(std::move(v));
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool on_null(boost::system::error_code&) { return add(Value{}); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    Value value;
    std::string key;  // the key under which the value goes into its parent object
  };
  std::vector<Frame> m_stack;
  std::string m_key;
  std::string m_part;

  bool open(Value::Kind kind) {
    Frame frame;
    frame.value.kind = kind;
    frame.key = std::move(m_key);
    m_key.clear();
    m_stack.push_back(std::move(frame));
    return true;
  }
  bool close() {
    Frame frame = std::move(m_stack.back());
    m_stack.pop_back();
    m_key = std::move(frame.key);
    return add(std::move(frame.value));
  }
  bool add(Value v) {
    if (m_stack.empty()) {
      root = std::move(v);
    } else if (Value& parent = m_stack.back().value; parent.kind == Value::Kind::Object) {
      parent.members.emplace_back(std::move(m_key), std::move(v));
      m_key.clear();
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }
};

}  // namespace

const Value* Value::Find(std::string_view key) const {
  for (const auto& [name, item] : members) {
    if (name == key) return &item;
  }
  return nullptr;
}

std::optional<Value> Parse(std::string_view text, std::string* error) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return std::move(parser.handler().root);
}

void WriteValue(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += value.boolean ? "true" : "false"; break;
    case Value::Kind::Number:
      out += value.isInt ? std::to_string(value.integer) : FormatNumber(value.number);
      break;
    case Value::Kind::String: WriteString(out, value.text); break;
    case Value::Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i) out += ',';
        WriteValue(out, value.items[i]);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i) out += ',';
        WriteString(out, value.members[i].first);
        out += ':';
        WriteValue(out, value.members[i].second);
      }
      out += '}';
      break;
    }
  }
}

namespace {

// Length of the valid UTF-8 sequence that starts at `s[i]`, or 0 when that byte starts none
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void WriteString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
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
    const std::size_t len = Utf8SequenceLength(text, i);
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void ReadContext::Fail(std::string_view key, const Value& got, std::string_view expected) {
  if (!error.empty()) return;
  error = "cannot read ";
  error += KindName(got);
  if (!key.empty()) {
    error += " into \"";
    error += key;
    error += '"';
  }
  error += " (";
  error += expected;
  error += " expected)";
}

}  // namespace common::json
