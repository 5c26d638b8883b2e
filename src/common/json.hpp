#pragma once
// A thin binding between our plain records and JSON text.
//
// Each record declares its fields once, as a specialisation of `common::json::Fields<T>`:
//
//   template <> struct common::json::Fields<tp::Action_Data> {
//     static constexpr auto list = std::make_tuple(Field{"id", &tp::Action_Data::ID},
//                                                  Field{"value", &tp::Action_Data::Value});
//   };
//
// Both `Encode` and `Decode` use that declaration, so the wire order of members is the field order.
//
// Writing: compact; every field written; std::string as a JSON string with our escape rules;
// std::vector written as null when empty; std::optional as null when absent; std::map members in
// ascending byte order of their keys.
//
// Reading: the whole input must be one valid JSON value; a key fills the field with exactly that
// key, else the field whose key differs only in ASCII letter case; the last key that fills a field
// wins; unknown keys are ignored; null leaves a field as it is; a value of the wrong JSON type
// leaves its field as it is, the other fields are still filled, and the decode reports an error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::json {

// One parsed JSON value that keeps object members in document order, duplicates included.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Numbers: `number` always holds the value as a double; `isInt` says the literal had no fraction
  // or exponent and fits a signed 64-bit integer, which is then in `integer`.
  double number = 0;
  bool isInt = false;
  std::int64_t integer = 0;
  std::string text;  // Kind::String
  std::vector<Value> items;  // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object

  bool IsNull() const { return kind == Kind::Null; }
  // The first member with exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;
};

// Parse `text` as one JSON value (white space around it allowed). Invalid UTF-8 inside strings is
// kept as it is. Returns std::nullopt and sets `error` when the text is not valid JSON.
std::optional<Value> Parse(std::string_view text, std::string* error = nullptr);

// Write `value` back as compact JSON text by our writing rules.
void WriteValue(std::string& out, const Value& value);

// A member of no fixed type ("data", a donation amount): absent/null, or any JSON value.
struct Any {
  std::optional<Value> value;
};

// Append `text` as a JSON string literal, escaped by our rules.
void WriteString(std::string& out, std::string_view text);

template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
};
template <class T, class M>
Field(const char*, M T::*) -> Field<T, M>;

// Specialise for every record; `list` is a tuple of `Field`s in wire order.
template <class T>
struct Fields;

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

bool EqualFold(std::string_view a, std::string_view b);

// ---- Writing ----

template <class T>
void Write(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    WriteString(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, Any>) {
    if (value.value) {
      WriteValue(out, *value.value);
    } else {
      out += "null";
    }
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      Write(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    if (value.empty()) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      Write(out, item);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {  // std::map orders keys bytewise
      if (!first) out += ',';
      first = false;
      WriteString(out, key);
      out += ':';
      Write(out, item);
    }
    out += '}';
  } else {
    static_assert(IsRecord<T>::value, "type has no JSON binding");
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          ((out += first ? "" : ",", first = false, WriteString(out, field.key), out += ':',
            Write(out, value.*(field.member))),
           ...);
        },
        Fields<T>::list);
    out += '}';
  }
}

template <class T>
std::string Encode(const T& value) {
  std::string out;
  Write(out, value);
  return out;
}

// ---- Reading ----

struct ReadContext {
  std::string error;  // first error met, empty when none
  void Fail(std::string_view key, const Value& got, std::string_view expected);
};

template <class T>
void Read(const Value& v, T& out, ReadContext& ctx, std::string_view key);

template <class T>
void ReadRecord(const Value& v, T& out, ReadContext& ctx, std::string_view key) {
  if (v.kind != Value::Kind::Object) {
    ctx.Fail(key, v, "object");
    return;
  }
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Fields<T>::list)>>;
  for (const auto& [name, item] : v.members) {
    // Exact key first, then the first field whose key differs only in letter case.
    bool done = false;
    std::apply(
        [&](const auto&... field) {
          ((!done && name == field.key ? (Read(item, out.*(field.member), ctx, field.key), done = true)
                                       : false),
           ...);
        },
        Fields<T>::list);
    if (done || count == 0) continue;
    std::apply(
        [&](const auto&... field) {
          ((!done && EqualFold(name, field.key)
                ? (Read(item, out.*(field.member), ctx, field.key), done = true)
                : false),
           ...);
        },
        Fields<T>::list);
  }
}

template <class T>
void Read(const Value& v, T& out, ReadContext& ctx, std::string_view key) {
  if constexpr (std::is_same_v<T, Any>) {
    if (v.IsNull()) {
      out.value.reset();
    } else {
      out.value = v;
    }
    return;
  } else {
    if (v.IsNull()) return;  // null leaves the field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind == Value::Kind::String) {
        out = v.text;
      } else {
        ctx.Fail(key, v, "string");
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.kind == Value::Kind::Bool) {
        out = v.boolean;
      } else {
        ctx.Fail(key, v, "bool");
      }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (v.kind == Value::Kind::Number && v.isInt) {
        out = v.integer;
      } else {
        ctx.Fail(key, v, "int64");
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (v.kind == Value::Kind::Number) {
        out = v.number;
      } else {
        ctx.Fail(key, v, "number");
      }
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (out) inner = *out;
      ReadContext local;
      Read(v, inner, local, key);
      if (!local.error.empty() && ctx.error.empty()) ctx.error = local.error;
      // A present value of the wrong kind leaves the optional as it was.
      if (local.error.empty() || out) out = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
      if (v.kind != Value::Kind::Array) {
        ctx.Fail(key, v, "array");
        return;
      }
      out.clear();
      out.reserve(v.items.size());
      for (const auto& item : v.items) {
        typename T::value_type element{};
        Read(item, element, ctx, key);
        out.push_back(std::move(element));
      }
    } else if constexpr (IsMap<T>::value) {
      if (v.kind != Value::Kind::Object) {
        ctx.Fail(key, v, "object");
        return;
      }
      for (const auto& [name, item] : v.members) {
        typename T::mapped_type element{};  // a null member gives the zero value
        ReadContext local;
        Read(item, element, local, name);
        if (local.error.empty()) {
          out[name] = std::move(element);
        } else if (ctx.error.empty()) {
          ctx.error = local.error;
        }
      }
    } else {
      static_assert(IsRecord<T>::value, "type has no JSON binding");
      ReadRecord(v, out, ctx, key);
    }
  }
}

// The outcome of decoding: empty `error` on success.
struct DecodeResult {
  std::string error;
  bool ok() const { return error.empty(); }
};

// Decode `text` into `out` (which keeps its current values where nothing fills them).
template <class T>
[[nodiscard]] DecodeResult Decode(std::string_view text, T& out) {
  std::string error;
  auto parsed = Parse(text, &error);
  if (!parsed) return {std::move(error)};
  ReadContext ctx;
  Read(*parsed, out, ctx, "");
  return {std::move(ctx.error)};
}

}  // namespace common::json
