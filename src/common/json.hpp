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
// ascending byte order of their keys, `Members` in the order held.
//
// Reading: the whole input must be one valid JSON value; a key fills the field with exactly that
// key, else the field whose key differs only in ASCII letter case; the last key that fills a field
// wins; unknown keys are ignored; null leaves a field as it is; a value of the wrong JSON type
// leaves its field as it is, the other fields are still filled, and the decode reports an error.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/text.hpp"

namespace common::json {

using common::Status;

// Whether `text` is one valid JSON value (white space around it allowed; invalid UTF-8 inside
// strings passes, as everywhere we read). Builds nothing.
bool IsValid(std::string_view text);

// A member of no fixed type ("data", a donation amount), held compactly: a scalar as itself, an
// array or object as its compact JSON text by our writing rules.
struct Any {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Composite };
  Kind kind = Kind::Null;  // Null: absent or null
  bool boolean = false;
  // Numbers are doubles; `isInt` says the literal was a whole number in the signed 64-bit range,
  // which is then in `integer` (kept for writing the value back as it came).
  double number = 0;
  bool isInt = false;
  std::int64_t integer = 0;
  std::string text;  // String: the text; Composite: the compact JSON

  bool IsNull() const { return kind == Kind::Null; }
};

// Append `text` as a JSON string literal, escaped by our rules.
void WriteString(std::string& out, std::string_view text);
// Whether WriteString writes `text` as it is between its quotes (nothing in it is escaped).
bool IsPlainString(std::string_view text);

// Append `value` as compact JSON.
void WriteAny(std::string& out, const Any& value);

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

// An object whose keys are known only at run time, written in the order held (written only).
template <class V>
struct Members {
  std::vector<std::pair<std::string, V>> list;
};
template <class T>
struct IsMembers : std::false_type {};
template <class V>
struct IsMembers<Members<V>> : std::true_type {};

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
    WriteAny(out, value);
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
  } else if constexpr (IsMap<T>::value || IsMembers<T>::value) {
    out += '{';
    bool first = true;
    const auto& members = [&]() -> const auto& {
      if constexpr (IsMembers<T>::value) {
        return value.list;
      } else {
        return value;
      }
    }
    ();
    for (const auto& [key, item] : members) {  // std::map orders keys bytewise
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
//
// Boost.JSON's SAX parser walks the text once and its events go straight into the records: no
// tree is built, a member that fills no field is skipped without a copy, and only the texts that
// fields keep are copied. Only a field of no fixed type (`Any`) keeps an array or object, as its
// compact text.

// A member that is a text in some messages and an object in others.
template <class R>
struct TextOr {
  std::string Text;
  R Record;
};

// The outcome of decoding: success, or the first error met.
using DecodeResult = Status;

namespace detail {
inline DecodeResult Outcome(std::string error) {
  return error.empty() ? DecodeResult() : DecodeResult::Fail(std::move(error));
}
}  // namespace detail

// ---- Reuse ----
//
// A record read again for every message keeps the room of its texts and lists: `Refresh` makes
// it equal to a new record without giving that room back, and the elements of a list emptied by
// `Refresh` or by the reader wait (up to kSpareElements of each type, per thread) for the next
// list that is read, so that a steady stream of like messages allocates nothing.

template <class T>
void Refresh(T& value);

namespace detail {

inline constexpr std::size_t kSpareElements = 64;
// A text or list kept for reuse gives back room beyond this, so that one huge message is not
// held on to.
inline constexpr std::size_t kKeptRoom = 4096;

#ifdef _WIN32
// MinGW's thread-local storage cannot hold these (a thread-local in a template crashed the
// Windows build's readers under Wine): there lists are emptied and grown the plain way.
inline constexpr bool kKeepSpares = false;
#else
inline constexpr bool kKeepSpares = true;
#endif

template <class T>
std::vector<T>& Spares() {
  thread_local std::vector<T> spares;
  return spares;
}

// Empty `list`, keeping its elements, refreshed, as spares.
template <class T>
void Recycle(std::vector<T>& list) {
  if constexpr (kKeepSpares) {
    auto& spares = Spares<T>();
    for (auto& element : list) {
      if (spares.size() >= kSpareElements) break;
      Refresh(element);
      spares.push_back(std::move(element));
    }
  }
  if (list.capacity() > kKeptRoom / sizeof(T) + 1) {
    std::vector<T>().swap(list);
  } else {
    list.clear();
  }
}

// A new element at the end of `list`, equal to a new one: a spare when there is one.
template <class T>
T& AppendElement(std::vector<T>& list) {
  if constexpr (kKeepSpares) {
    auto& spares = Spares<T>();
    if (!spares.empty()) {
      list.push_back(std::move(spares.back()));
      spares.pop_back();
      return list.back();
    }
  }
  return list.emplace_back();
}

template <class T>
struct IsTextOr : std::false_type {};
template <class R>
struct IsTextOr<TextOr<R>> : std::true_type {};

}  // namespace detail

template <class T>
void Refresh(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.capacity() > detail::kKeptRoom) {
      std::string().swap(value);
    } else {
      value.clear();
    }
  } else if constexpr (std::is_same_v<T, Any>) {
    value.kind = Any::Kind::Null;
    value.boolean = false;
    value.number = 0;
    value.isInt = false;
    value.integer = 0;
    Refresh(value.text);
  } else if constexpr (IsVector<T>::value) {
    detail::Recycle(value);
  } else if constexpr (detail::IsTextOr<T>::value) {
    Refresh(value.Text);
    Refresh(value.Record);
  } else if constexpr (IsRecord<T>::value) {
    // Each member as a new record has it: texts and plain values copied from one (a text of no
    // length keeps its room), the others refreshed in turn.
    static const T fresh{};
    std::apply(
        [&](const auto&... field) {
          const auto one = [&](const auto& f) {
            auto& member = value.*(f.member);
            using M = std::remove_reference_t<decltype(member)>;
            if constexpr (std::is_same_v<M, std::string>) {
              Refresh(member);
              if (!(fresh.*(f.member)).empty()) member.append(fresh.*(f.member));
            } else if constexpr (std::is_arithmetic_v<M>) {
              member = fresh.*(f.member);
            } else {
              Refresh(member);
            }
          };
          (one(field), ...);
        },
        Fields<T>::list);
  } else {
    value = T{};  // optionals, maps
  }
}

namespace detail {

enum class Target : std::uint8_t {
  String,
  Int64,
  Double,
  Bool,
  Any,
  Record,
  Vector,
  StringMap,
  Optional,
  TextOr,
  MapValue
};

struct Ops;

// Where the next value goes: a field, an element, or nowhere (`target` null: skipped). Two
// words, so that it travels in registers; the key that names it in error texts is kept apart.
struct Slot {
  void* target = nullptr;
  const Ops* ops = nullptr;
};

// What the reader needs to know of one field type.
struct Ops {
  Target target;
  // Record: the slot that the member `key` fills (its field's key in `*field`), or an empty slot.
  // Vector: a new zero element at the end. Optional: the value, made present. TextOr: its record.
  Slot (*child)(void* target, std::string_view key, std::string_view* field) = nullptr;
  // Vector: remove every element. Optional: make absent.
  void (*reset)(void* target) = nullptr;
  // Optional: whether a value is present.
  bool (*present)(void* target) = nullptr;
  // TextOr: its text.
  std::string* (*text)(void* target) = nullptr;
  // Record: the lengths of its keys (see KeyLengthBit); a key of another length fills nothing.
  std::uint64_t keyLengths = ~std::uint64_t{0};
};

template <class T>
const Ops* OpsFor();

template <class T, std::size_t I>
Slot FieldSlot(void* record) {
  const auto& field = std::get<I>(Fields<T>::list);
  auto& member = static_cast<T*>(record)->*(field.member);
  return Slot{&member, OpsFor<std::remove_reference_t<decltype(member)>>()};
}

// The bit of a key's length in a record's set of key lengths (lengths of 63 and more share one).
constexpr std::uint64_t KeyLengthBit(std::size_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }
constexpr std::size_t LengthBucket(std::size_t length) { return length < 63 ? length : 63; }

// A record's keys as the reader looks them up: sorted by length (in field order within one
// length), with where each length starts, so that a key is compared only with keys of its length.
template <class T>
struct FieldTable {
  struct Entry {
    std::string_view key;
    Slot (*slot)(void* record);
  };
  static constexpr std::size_t size = std::tuple_size_v<std::decay_t<decltype(Fields<T>::list)>>;
  template <std::size_t... I>
  static constexpr std::array<Entry, size> make(std::index_sequence<I...>) {
    std::array<Entry, size> sorted{Entry{std::get<I>(Fields<T>::list).key, &FieldSlot<T, I>}...};
    // Insertion sort: stable, so that fields of one length keep their order.
    for (std::size_t i = 1; i < size; ++i) {
      for (std::size_t j = i; j > 0 && LengthBucket(sorted[j - 1].key.size()) > LengthBucket(sorted[j].key.size());
           --j) {
        const Entry moved = sorted[j];
        sorted[j] = sorted[j - 1];
        sorted[j - 1] = moved;
      }
    }
    return sorted;
  }
  static constexpr std::array<Entry, size> entries = make(std::make_index_sequence<size>{});
  // The first byte of each key, letter case aside (0 for the empty key): a key that starts
  // otherwise is neither the same nor the same but for letter case.
  static constexpr std::array<char, size> firsts = [] {
    std::array<char, size> at{};
    for (std::size_t i = 0; i < size; ++i) at[i] = entries[i].key.empty() ? '\0' : LowerAscii(entries[i].key[0]);
    return at;
  }();
  // The entries of length bucket b are [starts[b], starts[b + 1]).
  static constexpr std::array<std::uint8_t, 65> starts = [] {
    static_assert(size < 256, "too many fields for one record");
    std::array<std::uint8_t, 65> at{};
    std::size_t i = 0;
    for (std::size_t bucket = 0; bucket <= 64; ++bucket) {
      while (i < size && LengthBucket(entries[i].key.size()) < bucket) ++i;
      at[bucket] = static_cast<std::uint8_t>(i);
    }
    return at;
  }();
  static constexpr std::uint64_t lengths = [] {
    std::uint64_t bits = 0;
    for (const auto& entry : entries) bits |= KeyLengthBit(entry.key.size());
    return bits;
  }();
};

template <class T>
Slot RecordChild(void* record, std::string_view key, std::string_view* field) {
  // Exact key first, then the first field whose key differs only in letter case: one walk over
  // the keys of this length finds both.
  using Table = FieldTable<T>;
  const std::size_t bucket = LengthBucket(key.size());
  const std::size_t first = Table::starts[bucket];
  const std::size_t last = Table::starts[bucket + 1];
  std::size_t folded = last;
  const char start = key.empty() ? '\0' : LowerAscii(key[0]);
  for (std::size_t i = first; i < last; ++i) {
    if (Table::firsts[i] != start) continue;
    // Keys are short: a loop beats a call to memcmp.
    const std::string_view name = Table::entries[i].key;
    if (name.size() != key.size()) continue;  // lengths of 63 and more share a bucket
    std::size_t at = 0;
    while (at < key.size() && name[at] == key[at]) ++at;
    if (at == key.size()) {
      *field = name;
      return Table::entries[i].slot(record);
    }
    if (folded != last) continue;
    while (at < key.size() && LowerAscii(name[at]) == LowerAscii(key[at])) ++at;
    if (at == key.size()) folded = i;
  }
  if (folded == last) return {};
  *field = Table::entries[folded].key;
  return Table::entries[folded].slot(record);
}

template <class V>
Slot VectorChild(void* target, std::string_view, std::string_view*) {
  auto& element = AppendElement(*static_cast<V*>(target));
  return Slot{&element, OpsFor<typename V::value_type>()};
}

template <class O>
Slot OptionalChild(void* target, std::string_view, std::string_view*) {
  auto& optional = *static_cast<O*>(target);
  if (!optional) optional.emplace();
  return Slot{&*optional, OpsFor<typename O::value_type>()};
}

template <class T>
Slot TextOrChild(void* target, std::string_view, std::string_view*) {
  auto& value = *static_cast<T*>(target);
  return Slot{&value.Record, OpsFor<decltype(value.Record)>()};
}

template <class T>
constexpr Ops MakeOps() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Ops{Target::String};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return Ops{Target::Int64};
  } else if constexpr (std::is_same_v<T, double>) {
    return Ops{Target::Double};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Ops{Target::Bool};
  } else if constexpr (std::is_same_v<T, Any>) {
    return Ops{Target::Any};
  } else if constexpr (IsVector<T>::value) {
    return Ops{Target::Vector, &VectorChild<T>, [](void* t) { Recycle(*static_cast<T*>(t)); }};
  } else if constexpr (IsOptional<T>::value) {
    return Ops{Target::Optional, &OptionalChild<T>, [](void* t) { static_cast<T*>(t)->reset(); },
               [](void* t) { return static_cast<T*>(t)->has_value(); }};
  } else if constexpr (IsMap<T>::value) {
    static_assert(std::is_same_v<typename T::mapped_type, std::string>, "maps are read with text values only");
    return Ops{Target::StringMap};
  } else if constexpr (IsTextOr<T>::value) {
    return Ops{Target::TextOr, &TextOrChild<T>, nullptr, nullptr, [](void* t) { return &static_cast<T*>(t)->Text; }};
  } else {
    static_assert(IsRecord<T>::value, "type has no JSON binding");
    return Ops{Target::Record, &RecordChild<T>, nullptr, nullptr, nullptr, FieldTable<T>::lengths};
  }
}

template <class T>
inline constexpr Ops kOps = MakeOps<T>();

template <class T>
const Ops* OpsFor() {
  return &kOps<T>;
}

// Takes the SAX events of one text into one record. Used through `Decode` and `DecodeEach`.
class Reader {
 public:
  explicit Reader(Slot root) : m_root(root), m_pending(root) {}

  // Back to the state before the first event, with no error.
  void Restart() { *this = Reader(m_root); }
  // The lengths of the keys that the container being read can take (see KeyLengthBit); a key of
  // another length is passed over by `Key` as if never given.
  std::uint64_t KeyLengths() const {
    if (m_skip != 0 || m_stack.empty()) return capturing() && m_skip == 0 ? ~std::uint64_t{0} : 0;
    return capturing() ? ~std::uint64_t{0} : m_stack.back().slot.ops->keyLengths;
  }
  // Whether the next value fills anything: when no reader wants it, the value may be passed over
  // without its events (each reader would take them and keep nothing).
  bool Wants() const {
    return m_skip == 0 && (m_pending.target != nullptr || capturing() || (!m_stack.empty() && !m_stack.back().object));
  }

  void BeginObject();
  void BeginArray();
  void End();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int64(std::int64_t value);
  // A whole number above the signed 64-bit range, or one with a fraction or exponent; `text` is
  // the literal.
  void Uint64(std::string_view text);
  void Double(std::string_view text);
  void Bool(bool value);
  void Null();

  std::string error;  // the first error met
  unsigned errors = 0;

 private:
  struct Frame {
    Slot slot;  // the record, vector or map being filled
    bool object = false;
    Slot undo;  // an optional made present for this container: absent again if it fails
    unsigned errorsAtStart = 0;
    std::string_view key;  // names the container, and its elements, in error texts
  };
  // The containers being filled: the first few in place, so that a usual message allocates none.
  class Stack {
   public:
    bool empty() const { return m_size == 0; }
    const Frame& back() const { return m_size <= kInPlace ? m_inPlace.frames[m_size - 1] : m_more.back(); }
    Frame& back() { return m_size <= kInPlace ? m_inPlace.frames[m_size - 1] : m_more.back(); }
    void push_back(const Frame& frame) {
      if (m_size < kInPlace) {
        m_inPlace.frames[m_size] = frame;
      } else {
        m_more.push_back(frame);
      }
      ++m_size;
    }
    void pop_back() {
      if (m_size > kInPlace) m_more.pop_back();
      --m_size;
    }

   private:
    static constexpr std::size_t kInPlace = 8;
    // Left unset until pushed: a reader is made for every message.
    union InPlace {
      InPlace() {}
      Frame frames[kInPlace];
    };
    InPlace m_inPlace;
    std::vector<Frame> m_more;
    std::size_t m_size = 0;
  };
  // An `Any` that is taking in an array or object as compact text.
  struct Capture {
    Any* any = nullptr;
    std::string_view key;
    std::string closers;      // one per open container
    std::vector<bool> first;  // per open container: no element written yet
    bool afterKey = false;
    bool outOfRange = false;  // a number too large for a double
  };

  Slot m_root;
  Stack m_stack;
  std::string m_mapKey;  // a map: the key of the member being read (map values are texts)
  Slot m_pending;
  std::string_view m_pendingKey;  // the key naming m_pending
  std::string_view m_key;         // the key naming the value being read
  std::size_t m_skip = 0;         // depth inside a container that fills nothing
  Capture m_capture;

  // The slot the next value fills.
  Slot next() {
    if (!m_stack.empty() && !m_stack.back().object) [[unlikely]]
      return nextElement();
    m_key = m_pendingKey;
    const Slot slot = m_pending;
    m_pending.target = nullptr;
    return slot;
  }
  Slot nextElement();
  // The slot itself, or for an optional the value in it, made present (`undo` makes it absent).
  Slot unwrap(const Slot& slot, Slot& undo) {
    if (!slot.target || slot.ops->target != Target::Optional) [[likely]]
      return slot;
    return unwrapOptional(slot, undo);
  }
  Slot unwrapOptional(Slot slot, Slot& undo);
  void fail(const Slot& slot, std::string_view got, const Slot& undo);
  void failRange(std::string_view key);
  bool capturing() const { return m_capture.any != nullptr; }
  std::string& captureValue();
  void beginCapture(const Slot& slot, char open, char close);
  void beginContainer(bool object);
};

// Parse `text` as one JSON value and hand its events to every reader. Returns the syntax error,
// or "" when the text is one valid JSON value.
std::string Run(std::string_view text, Reader* readers, std::size_t count);

// The same in one pass of our own, for the texts Streamer.bot and Touch Portal send: a value that
// no reader wants is checked and passed over without events. Returns false, with the readers and
// their records part-filled, for a text it leaves to `Run`: any invalid text, and the rare forms
// it does not take itself (see json.cpp). Whatever it accepts, `Run` accepts with the same events.
bool ReadFast(std::string_view text, Reader* readers, std::size_t count);

// `ReadFast`, else `reset` (the records back to their values before) and `Run` with the readers
// restarted.
template <class Reset>
std::string ReadWhole(std::string_view text, Reader* readers, std::size_t count, Reset&& reset) {
  if (ReadFast(text, readers, count)) return {};
  reset();
  for (std::size_t i = 0; i < count; ++i) readers[i].Restart();
  return Run(text, readers, count);
}

}  // namespace detail

// Decode `text` into `out`. The whole text must be one valid JSON value, else `out` keeps every
// value it had; otherwise the members fill their fields and the first wrong-typed value is the
// error (its field keeps its value, the others are still filled).
template <class T>
[[nodiscard]] DecodeResult Decode(std::string_view text, T& out) {
  T staged = out;
  detail::Reader reader(detail::Slot{&staged, detail::OpsFor<T>()});
  if (std::string error = detail::ReadWhole(text, &reader, 1, [&] { staged = out; }); !error.empty()) {
    return DecodeResult::Fail(std::move(error));
  }
  out = std::move(staged);
  return detail::Outcome(std::move(reader.error));
}

// Decode `text` into several records from one parse, each with its own outcome as `Decode`
// gives it.
template <class... T>
[[nodiscard]] std::array<DecodeResult, sizeof...(T)> DecodeEach(std::string_view text, T&... out) {
  std::tuple<T...> staged{out...};
  auto readers = std::apply(
      [](auto&... record) {
        return std::array<detail::Reader, sizeof...(T)>{
            detail::Reader(detail::Slot{&record, detail::OpsFor<std::remove_reference_t<decltype(record)>>()})...};
      },
      staged);
  std::array<DecodeResult, sizeof...(T)> results;
  const auto reset = [&] { staged = std::tuple<T...>{out...}; };
  if (std::string error = detail::ReadWhole(text, readers.data(), readers.size(), reset); !error.empty()) {
    for (auto& result : results) result = DecodeResult::Fail(error);
    return results;
  }
  std::apply([&](auto&... record) { ((out = std::move(record)), ...); }, staged);
  for (std::size_t i = 0; i < results.size(); ++i) results[i] = detail::Outcome(std::move(readers[i].error));
  return results;
}

// `DecodeEach` for records as newly made (value-initialised), read in place without staging
// copies; on a syntax error they are made anew, so the outcome is the same as `DecodeEach`'s.
template <class... T>
[[nodiscard]] std::array<DecodeResult, sizeof...(T)> DecodeEachFresh(std::string_view text, T&... out) {
  std::array<detail::Reader, sizeof...(T)> readers{detail::Reader(detail::Slot{&out, detail::OpsFor<T>()})...};
  std::array<DecodeResult, sizeof...(T)> results;
  const auto reset = [&] { ((out = T{}), ...); };
  if (std::string error = detail::ReadWhole(text, readers.data(), readers.size(), reset); !error.empty()) {
    reset();
    for (auto& result : results) result = DecodeResult::Fail(error);
    return results;
  }
  for (std::size_t i = 0; i < results.size(); ++i) results[i] = detail::Outcome(std::move(readers[i].error));
  return results;
}

// The debug echo of a message: `text` with every non-empty string value of a member whose key
// `isSecret` replaced by `mask`, written compactly into `out`. Returns false (and leaves `out`
// alone) when `text` is not one valid JSON value or nothing was replaced.
bool MaskMembers(std::string_view text, bool (*isSecret)(std::string_view key, const void* context),
                 const void* context, std::string_view mask, std::string& out);

}  // namespace common::json
