/*
 * Checks envelope decoding and encoding against exact texts and field values. Tables of accepted
 * and refused inputs drive Decode, while the Encode tests look at key order, omitted fields, a
 * round trip and bad bodies. The last test covers turning JSON values into body text.
 */
#include "firmware/protocol/envelope.h"

#include <gtest/gtest.h>

#include <limits>

namespace padwire::protocol {
namespace {

TEST(DecodeTest, ReadsFields) {
  struct Case {
    const char* name;
    std::string text;
    Envelope want;
  };
  // A row without a body expects an empty string, while a null body expects the text null. The
  // folded-key rows put the competing keys in both orders, so a lookup that took the first match
  // would fail. The limits row uses both ends of int64, the lowest of which has no positive
  // counterpart.
  const Case cases[] = {
      {"all fields",
       R"({"v":6,"type":"ping","device_id":"d1","device_name":"Ann's phone","ts":1700000000,"body":{"a":[1, 2]}})",
       {6, "ping", "d1", "Ann's phone", 1700000000, R"({"a":[1, 2]})"}},
      {"mixed-case keys",
       R"({"V":6,"TYPE":"ping","Device_ID":"d1","DEVICE_NAME":"n","Ts":5,"Body":"x"})",
       {6, "ping", "d1", "n", 5, R"("x")"}},
      {"exact key wins over a folded one in either order",
       R"({"type":"exact","TYPE":"folded","V":1,"v":6})",
       {6, "exact", "", "", 0, ""}},
      {"last folded key wins",
       R"({"v":6,"Type":"first","TYPE":"second"})",
       {6, "second", "", "", 0, ""}},
      {"unknown keys ignored, nulls leave fields empty",
       R"({"v":6,"type":"ping","extra":{"deep":[{}]},"device_id":null,"ts":null})",
       {6, "ping", "", "", 0, ""}},
      {"body kept byte for byte",
       " {\"body\" : [ 1.50, \"\\u00e9\", {\"k\" : true} ] , \"v\":6,\"type\":\"t\"} ",
       {6, "t", "", "", 0, "[ 1.50, \"\\u00e9\", {\"k\" : true} ]"}},
      {"escaped key", R"({"\u0076":6,"type":"ping"})", {6, "ping", "", "", 0, ""}},
      {"strings with braces and quotes",
       R"({"v":6,"type":"a}\"{","body":"}]\\"})",
       {6, "a}\"{", "", "", 0, R"("}]\\")"}},
      {"other versions are returned", R"({"v":-3,"type":"ping"})", {-3, "ping", "", "", 0, ""}},
      {"escaped and plain UTF-8 strings",
       "{\"v\":6,\"type\":\"p\\u0069ng\",\"device_id\":\"\xc3\xa9\",\"device_name\":\"a\\\\b\\n\"}",
       {6, "ping", "\xc3\xa9", "a\\b\n", 0, ""}},
      {"integer limits",
       R"({"v":9223372036854775807,"type":"t","ts":-9223372036854775808})",
       {9223372036854775807, "t", "", "", std::numeric_limits<int64_t>::min(), ""}},
      {"minus zero", R"({"v":6,"type":"t","ts":-0})", {6, "t", "", "", 0, ""}},
      {"null body kept as text",
       R"({"v":6,"type":"ping","body":null})",
       {6, "ping", "", "", 0, "null"}},
  };
  for (const Case& c : cases) {
    Result<Envelope> got = Decode(c.text);
    // ASSERT leaves the test at the first row that fails to decode, which also keeps the lines
    // below from reading a result that holds no envelope.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->v, c.want.v) << c.name;
    EXPECT_EQ(got->type, c.want.type) << c.name;
    EXPECT_EQ(got->device_id, c.want.device_id) << c.name;
    EXPECT_EQ(got->device_name, c.want.device_name) << c.name;
    EXPECT_EQ(got->ts, c.want.ts) << c.name;
    EXPECT_EQ(got->body, c.want.body) << c.name;
  }
}

TEST(DecodeTest, Errors) {
  struct Case {
    std::string text;
    std::string want_prefix;  // whole message when it does not end in ": "
  };
  // 9223372036854775808 and -9223372036854775809 lie one step outside int64. 6e0 and 1E3 are whole
  // numbers in value, but their exponent makes them refused. The last rows break the text itself:
  // empty input, a second value after the object, a missing brace and a byte that is not UTF-8.
  const Case cases[] = {
      {R"({"v":0,"type":"ping"})", "missing protocol version"},
      {R"({"type":"ping"})", "missing protocol version"},
      {R"({"v":6})", "missing message type"},
      {R"({"v":6,"type":""})", "missing message type"},
      {R"({"v":"6","type":"ping"})",
       "decode envelope: cannot unmarshal string into field \"v\" of type integer"},
      {R"({"v":6.5,"type":"ping"})", "decode envelope: cannot unmarshal number 6.5"},
      {R"({"v":6,"type":7})",
       "decode envelope: cannot unmarshal number into field \"type\" of type string"},
      {R"({"v":6,"type":"ping","ts":"now"})", "decode envelope: cannot unmarshal string"},
      {R"({"v":6,"type":"ping","device_id":[]})", "decode envelope: cannot unmarshal array"},
      {R"({"v":9223372036854775808,"type":"ping"})", "decode envelope: cannot unmarshal number"},
      {R"({"v":-9223372036854775809,"type":"ping"})", "decode envelope: cannot unmarshal number"},
      {R"({"v":6e0,"type":"ping"})", "decode envelope: cannot unmarshal number 6e0"},
      {R"({"v":6,"type":"ping","ts":1E3})", "decode envelope: cannot unmarshal number 1E3"},
      {"[1,2]", "decode envelope: cannot unmarshal array into an object"},
      {"\"text\"", "decode envelope: cannot unmarshal string into an object"},
      {"null", "decode envelope: cannot unmarshal null into an object"},
      {"6", "decode envelope: cannot unmarshal number into an object"},
      {"", "decode envelope: "},
      {R"({"v":6,"type":"ping"} {})", "decode envelope: "},
      {R"({"v":6,"type":"ping")", "decode envelope: "},
      {"{\"v\":6,\"type\":\"\xff\"}", "decode envelope: "},
  };
  for (const Case& c : cases) {
    Result<Envelope> got = Decode(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // rfind with position 0 can match at index 0 alone, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u)
        << c.text << " gave " << got.error().message();
    // The two "missing" errors come straight from Decode without the wrapper, so these checks
    // apply to the wrapped rows.
    if (c.want_prefix.starts_with("decode envelope")) {
      EXPECT_TRUE(got.error().Is("decode envelope")) << c.text;
      // Rows that give the bare prefix would also match an error with an empty cause; this demands
      // some text after it.
      EXPECT_GT(got.error().message().size(), std::string("decode envelope: ").size());
    }
  }
}

TEST(EncodeTest, KeyOrderAndOmittedFields) {
  // Empty id, name and body must drop their keys altogether, while ts is written whatever its
  // value.
  Envelope env{6, "ping", "", "", 42, ""};
  EXPECT_EQ(*Encode(env), R"({"v":6,"type":"ping","ts":42})");
  // The quote in the id must come out escaped. In the body, spaces between tokens go but the one
  // inside "b c" stays.
  env = {6, "capability.call", "d\"1", "Ann", 42, "{ \"a\" : [1, \"b c\"] }"};
  EXPECT_EQ(*Encode(env),
            R"({"v":6,"type":"capability.call","device_id":"d\"1","device_name":"Ann","ts":42,)"
            R"("body":{"a":[1,"b c"]}})");
}

TEST(EncodeTest, RoundTripsThroughDecode) {
  // The body is already compact, so it must come back identical, with 1e3 not rewritten as another
  // number form.
  Envelope env{6, "t", "id", "name \xc3\xa9", -1, R"({"x":{"y":[null,true,1e3]}})"};
  Result<Envelope> back = Decode(*Encode(env));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->device_name, env.device_name);
  EXPECT_EQ(back->ts, -1);
  EXPECT_EQ(back->body, env.body);
}

TEST(EncodeTest, InvalidUTF8IsReplacedNotThrown) {
  // Bad bytes sit in both paths: type and device_id are repaired while being quoted, the body by
  // RepairUTF8 before validation. The lone \xc3 starts a two-byte sequence that never finishes.
  Envelope env{6, "t\xff", "\xc3", "ok", 1, "{\"k\":\"\xfe\xff\"}"};
  Result<std::string> text = Encode(env);
  ASSERT_TRUE(text.ok()) << text.error().message();
  Result<Envelope> back = Decode(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->type, "t\xEF\xBF\xBD");
  EXPECT_EQ(back->device_id, "\xEF\xBF\xBD");
  // Each bad byte gives its own U+FFFD, so \xfe\xff becomes two of them.
  EXPECT_EQ(back->body, "{\"k\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(EncodeTest, InvalidBodyIsAnError) {
  // Plain ASCII, so the repair changes nothing and the failure comes from validation.
  Envelope env{6, "t", "", "", 1, "{not json"};
  Result<std::string> text = Encode(env);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is("encode envelope"));
}

TEST(MustBodyJSONTest, Table) {
  nlohmann::ordered_json ordered;
  // Inserting z before a shows that the ordered overload keeps insertion order instead of sorting
  // the keys.
  ordered["z"] = 1;
  ordered["a"] = "\xff";
  EXPECT_EQ(MustBodyJSON(ordered), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(MustBodyJSON(nlohmann::json()), "{}");
  EXPECT_EQ(MustBodyJSON(nlohmann::json(nlohmann::json::value_t::discarded)), "{}");
  EXPECT_EQ(MustBodyJSON(nlohmann::json::array({1, 2})), "[1,2]");
}

}  // namespace
}  // namespace padwire::protocol
