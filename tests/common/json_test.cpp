// The JSON reading and writing rules: field matching, wrong types, escaping, numbers.

#include "common/json.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string Source;
  std::string Type;
};
struct Optionals {
  std::optional<Inner> Opt;
  common::json::TextOr<Inner> Either;
};
struct Record {
  std::string Name;
  std::int64_t Count = 0;
  bool On = false;
  std::vector<std::string> List;
  std::optional<std::map<std::string, std::string>> Args;
  Inner Event;
  common::json::Any Data;
};

}  // namespace

template <>
struct common::json::Fields<Inner> {
  static constexpr auto list = std::make_tuple(Field{"source", &Inner::Source}, Field{"type", &Inner::Type});
};
template <>
struct common::json::Fields<Record> {
  static constexpr auto list =
      std::make_tuple(Field{"name", &Record::Name}, Field{"count", &Record::Count}, Field{"on", &Record::On},
                      Field{"list", &Record::List}, Field{"args", &Record::Args}, Field{"event", &Record::Event},
                      Field{"data", &Record::Data});
};

namespace {
// Keys that differ only in letter case, and keys long enough to share their length class.
struct CaseTwins {
  std::string Lower;
  std::string Upper;
  std::string Long;
  std::string Longer;
};
}  // namespace

template <>
struct common::json::Fields<CaseTwins> {
  static constexpr auto list =
      std::make_tuple(Field{"value", &CaseTwins::Lower}, Field{"Value", &CaseTwins::Upper},
                      Field{"aKeyOfSixtyThreeCharactersOrMoreWhichSharesTheLastLengthClass_1", &CaseTwins::Long},
                      Field{"aKeyOfSixtyThreeCharactersOrMoreWhichSharesTheLastLengthClass_12", &CaseTwins::Longer});
};

template <>
struct common::json::Fields<Optionals> {
  static constexpr auto list = std::make_tuple(Field{"opt", &Optionals::Opt}, Field{"either", &Optionals::Either});
};

namespace {

using common::json::Decode;
using common::json::Encode;

std::string Str(std::string_view text) {
  std::string out;
  common::json::WriteString(out, text);
  return out;
}

TEST(JsonWriteTest, EscapesByOurRules) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"Q&A", R"("Q\u0026A")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x89", "\"caf\xC3\xA9 \xF0\x9F\x8E\x89\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                              // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x7F", "\"\x7F\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Str(c.in), c.out);
  }
}

// Long texts are scanned sixteen bytes at a time, the last block overlapping the one before:
// a byte to escape must be found wherever it falls.
TEST(JsonWriteTest, EscapesAByteAtAnyPlaceInALongText) {
  for (const std::size_t size : {15, 16, 17, 31, 32, 33, 47}) {
    EXPECT_TRUE(common::json::IsPlainString(std::string(size, 'a')));
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << size << " bytes, escape at " << at);
      std::string in(size, 'a');
      in[at] = '<';
      EXPECT_FALSE(common::json::IsPlainString(in));
      std::string want(1, '"');
      want.append(at, 'a').append("\\u003c").append(size - at - 1, 'a').push_back('"');
      EXPECT_EQ(Str(in), want);
    }
  }
}

TEST(JsonWriteTest, RecordsInFieldOrderWithNullsForAbsentListsAndMaps) {
  Record r;
  EXPECT_EQ(Encode(r),
            R"({"name":"","count":0,"on":false,"list":null,"args":null,"event":{"source":"","type":""},"data":null})");
  r.Name = "n";
  r.Count = -5;
  r.On = true;
  r.List = {"b", "a"};
  r.Args = std::map<std::string, std::string>{};
  EXPECT_EQ(
      Encode(r),
      R"({"name":"n","count":-5,"on":true,"list":["b","a"],"args":{},"event":{"source":"","type":""},"data":null})");
}

TEST(JsonWriteTest, MapKeysInAscendingByteOrder) {
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}, {"\xC3\xA9", "3"}, {"B", "0"}, {"", "e"}};
  EXPECT_EQ(Encode(m), "{\"\":\"e\",\"B\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xC3\xA9\":\"3\"}");
}

TEST(JsonReadTest, ExactKeyBeatsAnEarlierFieldThatMatchesOnlyInLetterCase) {
  struct Case {
    std::string key;
    std::string CaseTwins::*filled;
  } cases[] = {
      {"value", &CaseTwins::Lower},
      {"Value", &CaseTwins::Upper},
      {"VALUE", &CaseTwins::Lower},  // no exact match: the first field in another case
      {"vALUE", &CaseTwins::Lower},
      {"aKeyOfSixtyThreeCharactersOrMoreWhichSharesTheLastLengthClass_1", &CaseTwins::Long},
      {"AKEYOFSIXTYTHREECHARACTERSORMOREWHICHSHARESTHELASTLENGTHCLASS_12", &CaseTwins::Longer},
      {"aKeyOfSixtyThreeCharactersOrMoreWhichSharesTheLastLengthClass_123", nullptr},
      {"valuf", nullptr},
      {"valu", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CaseTwins r;
    ASSERT_TRUE(Decode("{" + Str(c.key) + R"(:"x"})", r).ok());
    for (auto member : {&CaseTwins::Lower, &CaseTwins::Upper, &CaseTwins::Long, &CaseTwins::Longer}) {
      EXPECT_EQ(r.*member, member == c.filled ? "x" : "");
    }
  }
}

TEST(JsonReadTest, FillsFieldsByKeyWithCaseInsensitiveFallbackAndLastKeyWins) {
  struct Case {
    std::string in;
    std::string name;
    std::int64_t count;
  } cases[] = {
      {R"({"name":"a","count":1})", "a", 1},  {R"({"NAME":"a","Count":2})", "a", 2},
      {R"({"name":"a","name":"b"})", "b", 0}, {R"({"Name":"x","name":"y"})", "y", 0},
      {R"({"name":"y","NAME":"x"})", "x", 0}, {R"({"other":1,"name":null,"count":null})", "", 0},
      {" \n{\"name\":\"ws\"}\r\n ", "ws", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Record r;
    EXPECT_TRUE(Decode(c.in, r).ok());
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Count, c.count);
  }
}

TEST(JsonReadTest, WrongTypesLeaveTheFieldAndReportWhileOthersFill) {
  struct Case {
    std::string in;
    std::int64_t count;
    bool on;
  } cases[] = {
      {R"({"name":"k","count":"5","on":true})", 0, true},
      {R"({"name":"k","count":1.5,"on":true})", 0, true},
      {R"({"name":"k","count":1e2,"on":true})", 0, true},
      {R"({"name":"k","count":9223372036854775808,"on":true})", 0, true},
      {R"({"name":"k","count":3,"on":"true"})", 3, false},
      {R"({"name":"k","count":3,"on":1})", 3, false},
      {R"({"name":"k","count":3,"list":"x"})", 3, false},
      {R"({"name":"k","count":3,"event":[]})", 3, false},
      {R"({"name":"k","count":3,"args":{"a":1}})", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Record r;
    auto result = Decode(c.in, r);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(r.Name, "k");
    EXPECT_EQ(r.Count, c.count);
    EXPECT_EQ(r.On, c.on);
  }
  Record r;
  EXPECT_FALSE(Decode(R"({"name":5})", r).ok());
  EXPECT_EQ(r.Name, "");
}

TEST(JsonReadTest, IntegersAtTheLimitsAndNumbersOfNoFixedType) {
  Record r;
  ASSERT_TRUE(Decode(R"({"count":-9223372036854775808})", r).ok());
  EXPECT_EQ(r.Count, INT64_MIN);
  ASSERT_TRUE(Decode(R"({"count":9223372036854775807,"data":5})", r).ok());
  EXPECT_EQ(r.Count, INT64_MAX);
  ASSERT_EQ(r.Data.kind, common::json::Any::Kind::Number);
  EXPECT_EQ(r.Data.number, 5.0);
  ASSERT_TRUE(Decode(R"({"data":null})", r).ok());
  EXPECT_TRUE(r.Data.IsNull());
}

TEST(JsonReadTest, InvalidTextFillsNothing) {
  for (std::string in : {"", "{", R"({"name":"a"} {"name":"b"})", R"({"name":"a",})", "nul", R"({"name":"a"}x)"}) {
    SCOPED_TRACE(in);
    Record r;
    EXPECT_FALSE(Decode(in, r).ok());
    EXPECT_EQ(r.Name, "");
  }
}

TEST(JsonReadTest, IsValidAcceptsWhatDecodingAcceptsAndBuildsNothing) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  for (std::string in :
       {std::string(" {\"a\":[1,2.5e3,true,null,{}]} \n"), std::string("\"x\xFF\""), std::string("-0"), deep}) {
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_TRUE(common::json::IsValid(in));
  }
  for (std::string in : {"", "{", R"({"name":"a"} {"name":"b"})", R"({"name":"a",})", "nul", R"({"name":"a"}x)", "01",
                         "[1,]", "{'a':1}"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(common::json::IsValid(in));
  }
}

TEST(JsonReadTest, MapsTakeNullAsEmptyTextAndNestedRecordsAndListsFill) {
  Record r;
  ASSERT_TRUE(
      Decode(R"({"args":{"a":"1","b":null},"list":["x","y"],"event":{"Source":"Twitch","type":"Cheer"}})", r).ok());
  ASSERT_TRUE(r.Args);
  EXPECT_EQ((*r.Args), (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(r.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Event.Source, "Twitch");
  EXPECT_EQ(r.Event.Type, "Cheer");
}

TEST(JsonReadTest, DeepNestingAndInvalidUtf8AreAccepted) {
  std::string deep = R"({"data":)" + std::string(200, '[') + std::string(200, ']') + R"(,"name":"d"})";
  Record r;
  ASSERT_TRUE(Decode(deep, r).ok());
  EXPECT_EQ(r.Name, "d");
  ASSERT_TRUE(Decode("{\"name\":\"a\xFF\"}", r).ok());
  EXPECT_EQ(r.Name, "a\xFF");
  EXPECT_EQ(Encode(r.Name), R"("a\ufffd")");
}

TEST(JsonReadTest, AnyValueRoundTripsCompactly) {
  Record r;
  ASSERT_TRUE(Decode(R"({"data": {"a": [1, 2.5, true, null, "x"], "b": {}}})", r).ok());
  EXPECT_EQ(Encode(r.Data), R"({"a":[1,2.5,true,null,"x"],"b":{}})");
}

TEST(JsonReadTest, NumbersOutsideTheDoubleRangeAreWrongValuesAndDoublesAreTheNearest) {
  struct Case {
    const char* in;
    bool ok;
    std::string text;  // the value's %v text
  } cases[] = {
      {R"({"data":1e999})", false, "<nil>"},
      {R"({"data":-1e999})", false, "<nil>"},
      {R"({"data":[1,1e999]})", false, "<nil>"},
      {R"({"data":0e999})", true, "0"},
      {R"({"data":0.5e50})", true, "5e+49"},
      {R"({"data":1.7976931348623157e308})", true, "1.7976931348623157e+308"},
      {R"({"data":18446744073709551616})", true, "1.8446744073709552e+19"},
      {R"({"data":{"a":2.50e1}})", true, R"({"a":25})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Record r;
    r.Name = "kept";
    EXPECT_EQ(Decode(c.in, r).ok(), c.ok);
    EXPECT_EQ(common::TextOf(r.Data), c.text);
    EXPECT_EQ(r.Name, "kept");
  }
}

TEST(JsonReadTest, AnOptionalStaysAbsentWhenItsValueFailsAndTextOrTakesEither) {
  Optionals o;
  EXPECT_FALSE(Decode(R"({"opt":{"source":5,"type":"t"}})", o).ok());
  EXPECT_FALSE(o.Opt);
  EXPECT_FALSE(Decode(R"({"opt":"x"})", o).ok());
  EXPECT_FALSE(o.Opt);
  ASSERT_TRUE(Decode(R"({"opt":{"source":"s"},"either":"text"})", o).ok());
  ASSERT_TRUE(o.Opt);
  EXPECT_EQ(o.Opt->Source, "s");
  EXPECT_EQ(o.Either.Text, "text");
  ASSERT_TRUE(Decode(R"({"opt":null,"either":{"type":"t"}})", o).ok());
  EXPECT_TRUE(o.Opt);  // null leaves it as it is
  EXPECT_EQ(o.Either.Record.Type, "t");
}

TEST(JsonReadTest, DecodeEachFillsSeveralRecordsFromOneParseWithTheirOwnErrors) {
  Record r;
  Inner i;
  auto results = common::json::DecodeEach(R"({"name":"n","source":"s","count":"bad"})", r, i);
  EXPECT_FALSE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(i.Source, "s");
  Record untouched;
  untouched.Name = "before";
  results = common::json::DecodeEach(R"({"name":"n"} x)", untouched, i);
  EXPECT_FALSE(results[0].ok());
  EXPECT_FALSE(results[1].ok());
  EXPECT_EQ(untouched.Name, "before");
}

}  // namespace

namespace {

// The one-pass reader against Boost's parser on the same text: when the reader takes a text, the
// parser must take it too and fill the same values with the same errors; the ordinary forms must
// be taken by the reader (else every message would be read twice).
struct Pass {
  bool read;
  std::string values;  // the record as written back
  std::string error;
};

Pass ReadBy(bool fast, std::string_view text) {
  Record record;
  record.Name = "kept";
  common::json::detail::Reader reader(common::json::detail::Slot{&record, common::json::detail::OpsFor<Record>()});
  const bool read =
      fast ? common::json::detail::ReadFast(text, &reader, 1) : common::json::detail::Run(text, &reader, 1).empty();
  return {read, Encode(record), reader.error};
}

TEST(JsonReadTest, TheOnePassReaderReadsAsTheParserDoes) {
  const std::string nested62 = std::string(62, '[') + std::string(62, ']');  // 64 levels in all
  const std::string nested65 = std::string(65, '[') + std::string(65, ']');
  struct Case {
    std::string text;
    bool ordinary;  // the one-pass reader takes it
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","count":-0,"on":true,"list":["x","y"],"event":{"source":"s"},"data":{"k":[1,2.5e3,null]}})",
       true},
      {" {\t\"name\" :\r\n\"w\" , \"count\": 7 }\n", true},
      {R"({"name":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac","NAME":"late"})", true},
      {R"({"name":"\ud83d\ude00"})", false},  // surrogates: left to the parser
      {R"({"name":"\ud800"})", false},
      {R"({"count":123456789012345678})", true},
      {R"({"count":1234567890123456789})", false},
      {R"({"count":79322036836854775809})", false},
      {R"({"count":-9223372036854775808})", false},
      {R"({"count":1.5})", true},  // a fraction into an integer: an error, alike
      {R"({"data":1E400,"name":"n"})", true},
      {R"({"data":1e99999})", false},
      {R"({"data":0.0000000000000000000000000000000000000001})", false},
      {R"({"data":[)" + nested62 + "]}", true},
      {R"({"data":)" + nested65 + "}", false},
      {"{\"name\":\"a\xFF\xFE\"}", true},
      {R"({"name":"a)" + std::string(1, '\x01') + "\"}", false},
      {R"({"name":"\x"})", false},
      {R"({"name":01})", false},
      {R"({"name":-})", false},
      {R"({"name":1.})", false},
      {R"({"name":1e})", false},
      {R"({"name":tru})", false},
      {R"({"name":"a",})", false},
      {R"([1,])", false},
      {R"({"name":"a"} x)", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Pass fast = ReadBy(true, c.text);
    EXPECT_EQ(fast.read, c.ordinary);
    if (!fast.read) continue;
    const Pass parsed = ReadBy(false, c.text);
    EXPECT_TRUE(parsed.read);
    EXPECT_EQ(fast.values, parsed.values);
    EXPECT_EQ(fast.error, parsed.error);
  }
}

// A record read again and again keeps its room but never its last values.
TEST(JsonReadTest, ARefreshedRecordReadsAsANewOne) {
  const std::vector<std::string> texts = {
      R"({"name":"a name longer than the small-text room","list":["one long element text here","b"],"data":[1]})",
      R"({"count":3,"event":{"source":"Twitch"}})",
      R"({"list":["only one, and it is also long enough"],"args":{"k":"v"}})",
      R"({"name":null})",
  };
  Record reused;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    common::json::Refresh(reused);
    Record fresh;
    ASSERT_TRUE(common::json::DecodeEachFresh(text, reused)[0].ok());
    ASSERT_TRUE(Decode(text, fresh).ok());
    EXPECT_EQ(Encode(reused), Encode(fresh));
  }
}

}  // namespace
