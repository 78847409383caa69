/*
 * Tests that drive both SDK forms from in-memory input to captured output. A test fills
 * MemIo::input with request lines, passes MemIo::io() to Serve with a small recording plugin, and
 * then compares the reply lines, the log and the plugin's records. Serve returns once the input is
 * used up, so the checks simply follow the call. Most replies are compared as exact text, which
 * pins key order, omitted keys and escaping.
 */
#include "deck-plugins/sdk/decksdk/decksdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/base/json.h"

namespace decksdk {
namespace {

// Feeds `input` in small chunks and collects what the SDK writes.
struct MemIo {
  std::string input;
  size_t pos = 0;
  // Seven bytes is shorter than a request line, so the reader has to join pieces from several
  // reads.
  size_t chunk = 7;
  std::string out;
  std::vector<std::string> log;
  std::vector<size_t> writes;  // size of each write reaching the sink

  // The callbacks hold this object's address, so it must stay alive and in place while the
  // returned Io, or a copy of one callback, is in use.
  Io io() {
    Io io;
    io.read = [this](char* buf, size_t n) -> long {
      // Once the input is used up the remainder is 0, so the read returns 0, which the reader
      // takes as the end.
      size_t take = std::min({n, chunk, input.size() - pos});
      std::memcpy(buf, input.data() + pos, take);
      pos += take;
      return static_cast<long>(take);
    };
    io.write = [this](const char* d, size_t n) {
      out.append(d, n);
      writes.push_back(n);
      return true;
    };
    io.log = [this](std::string_view l) { log.emplace_back(l); };
    return io;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    // Each line feed closes one line and moves start just past it: "a\nb\n" gives "a" and "b" and
    // leaves start at 4, the size of out. A reply cut short leaves start below the size and fails
    // the check after the loop.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    EXPECT_EQ(start, out.size()) << "reply without line feed";
    return lines;
  }
};

// The id holds a character that replies escape, toggle is false so that its key must be missing,
// and component_id is set so that the two forms give different output.
Button MakeButton() {
  Button b;
  b.id = "a<b";
  b.title = "T";
  b.action = "act";
  b.plugin_id = "p";
  b.editor = EditorOpts{true, false};
  b.component_id = "comp";
  return b;
}

// Records each invoke and fails for the action "fail", so a test can choose the outcome from the
// request line alone.
class Form1Plugin : public form1::Plugin {
 public:
  std::vector<Button> buttons;
  std::vector<std::string> invoked;
  std::vector<Button> Catalog() override { return buttons; }
  padwire::Error Invoke(const std::string& type, const std::string& action,
                        const RawJSON& body, const RawJSON& payload) override {
    invoked.push_back(type + "|" + action + "|" + body + "|" + payload);
    if (action == "fail") return padwire::Error("boom");
    return {};
  }
};

// Implements neither optional interface, so the dynamic_casts in form2::Serve find no Poller and
// no BrokerConsumer.
class Form2Plain : public form2::Plugin {
 public:
  std::vector<Button> buttons;
  int invokes = 0;
  std::vector<Button> Catalog() override { return buttons; }
  padwire::Error Invoke(const std::string&, const std::string& action, const RawJSON&,
                        const RawJSON&) override {
    ++invokes;
    if (action == "fail") return padwire::Error("boom");
    return {};
  }
};

class Form2Full : public Form2Plain, public form2::Poller, public form2::BrokerConsumer {
 public:
  bool poll_fails = false;
  std::vector<form2::BrokerState> received;
  padwire::Result<std::vector<form2::BrokerState>> Poll() override {
    if (poll_fails) return padwire::Error("poll broke");
    // One state has a capture time of 0 and the other 1700, to cover both the omitted and the
    // written captured_at_ms. The values are JSON text, so "2" goes out as the number 2.
    return std::vector<form2::BrokerState>{{"b", "k", R"({"x":1})", 0},
                                           {"b", "k2", "2", 1700}};
  }
  void OnBrokerState(const form2::BrokerState& s) override { received.push_back(s); }
};

TEST(LineReaderTest, SplitsDropsCarriageReturnAndStopsAtOverlongLine) {
  MemIo m;
  m.chunk = 5000;
  // One byte over the limit; a line of exactly kMaxLineBytes is accepted further down.
  std::string big(kMaxLineBytes + 1, 'a');
  m.input = "one\r\n\ntwo\n" + big + "\nafter\n";
  LineReader r(m.io().read);
  EXPECT_EQ(r.Next(), "one");
  EXPECT_EQ(r.Next(), "");
  EXPECT_EQ(r.Next(), "two");
  EXPECT_EQ(r.Next(), std::nullopt);  // the overlong line ends reading
  EXPECT_EQ(r.Next(), std::nullopt);

  MemIo last;
  last.input = std::string(kMaxLineBytes, 'b') + "\nx";
  LineReader r2(last.io().read);
  EXPECT_EQ(r2.Next()->size(), kMaxLineBytes);
  EXPECT_EQ(r2.Next(), "x");  // last line without a line feed still counts
  EXPECT_EQ(r2.Next(), std::nullopt);
}

TEST(BufferedWriterTest, FlushesAtFourKiB) {
  std::vector<size_t> writes;
  BufferedWriter w([&](const char*, size_t n) {
    writes.push_back(n);
    return false;  // failures are ignored
  });
  // One write of 5000 bytes passes on a full 4096 at once and keeps 904 until Flush.
  w.Write(std::string(5000, 'x'));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], 4096u);
  w.Flush();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], 5000u - 4096u);
}

TEST(Form1Test, NilPluginFailsWithStatusOne) {
  MemIo m;
  EXPECT_EQ(form1::Serve(nullptr, m.io()), 1);
  EXPECT_EQ(m.log, std::vector<std::string>{"[decksdk] nil plugin"});
  MemIo m2;
  EXPECT_EQ(form2::Serve(nullptr, m2.io()), 1);
  EXPECT_EQ(m2.log, std::vector<std::string>{"[decksdk] nil plugin"});
}

TEST(Form1Test, AnswersEveryDecodedRequest) {
  struct Case {
    std::string line;
    std::string want;  // empty: no reply
  };
  // The ack of false in the failing invoke has no effect, as form 1 has no such field. A JSON null
  // decodes to a request with an empty op, which then counts as unknown.
  const std::vector<Case> cases = {
      {"", ""},
      {R"({"op":"catalog"})", R"({"op":"ok"})"},  // no buttons: list left out
      {R"({"op":"invoke","type":"t","action":"a","body":{"k":"v"},"payload":[1]})",
       R"({"op":"ok"})"},
      {R"({"op":"invoke","action":"fail","ack":false})", R"({"op":"error","error":"boom"})"},
      {R"({"op":"poll"})", R"({"op":"error","error":"unknown op: poll"})"},
      {R"({"op":"broker_state"})", R"({"op":"error","error":"unknown op: broker_state"})"},
      {"null", R"({"op":"error","error":"unknown op: "})"},
  };
  // A fresh plugin and MemIo per case keep one request's output out of the next. Serve returns 0
  // even after error replies, since a failed request does not change its status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Form1Plugin p;
    MemIo m;
    m.input = c.line + "\n";
    EXPECT_EQ(form1::Serve(&p, m.io()), 0);
    if (c.want.empty()) {
      EXPECT_EQ(m.out, "");
    } else {
      EXPECT_EQ(m.Lines(), std::vector<std::string>{c.want});
    }
  }
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Form1Test, DecodingErrorsAreAnsweredAndReadingGoesOn) {
  // A body nested far deeper than any request needs used to overflow the stack while it
  // was decoded; now it is a decoding error like any other.
  const std::string deep = R"({"op":"invoke","body":)" + Nested(200000) + "}";
  for (std::string bad : {std::string("x"), std::string(R"({"op":5})"), std::string("[1,2]"),
                          std::string(R"({"op":"catalog"} trailing)"), deep}) {
    SCOPED_TRACE(bad.substr(0, 40));
    SCOPED_TRACE(bad);
    Form1Plugin p;
    MemIo m;
    // The good catalog line after the bad one shows that the reader stays in step: one reply each,
    // in order.
    m.input = bad + "\n{\"op\":\"catalog\"}\n";
    form1::Serve(&p, m.io());
    auto lines = m.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The JSON library words some of these errors itself, so just the op and a non-empty text are
    // required.
    auto reply = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(reply["op"], "error");
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_EQ(lines[1], R"({"op":"ok"})");
    EXPECT_TRUE(p.invoked.empty());
  }
  // Below the request object, a body as deep as the limit is still served; one level
  // more is refused with the reason.
  Form1Plugin p;
  MemIo m;
  m.chunk = 4096;
  m.input = R"({"op":"invoke","action":"a","body":)" + Nested(padwire::kMaxJsonDepth) +
            "}\n" + R"({"op":"invoke","action":"b","body":)" +
            Nested(padwire::kMaxJsonDepth + 1) + "}\n";
  form1::Serve(&p, m.io());
  EXPECT_EQ(m.Lines(),
            (std::vector<std::string>{R"({"op":"ok"})",
                                      R"({"op":"error","error":"json nested too deeply"})"}));
  // The refused request must not reach the plugin: action "b" is answered with the decoder's
  // error.
  ASSERT_EQ(p.invoked.size(), 1u);
}

TEST(Form1Test, InvokePassesFieldsAndLogsFailures) {
  Form1Plugin p;
  p.buttons = {MakeButton()};
  MemIo m;
  m.input =
      "{\"op\":\"invoke\",\"type\":\"t\",\"action\":\"a\",\"body\":{\"k\":1},"
      "\"payload\":\"s\"}\n{\"op\":\"invoke\",\"action\":\"fail\"}\n{\"op\":\"catalog\"}\n";
  form1::Serve(&p, m.io());
  ASSERT_EQ(p.invoked.size(), 2u);
  EXPECT_EQ(p.invoked[0], R"(t|a|{"k":1}|"s")");
  EXPECT_EQ(p.invoked[1], "|fail||");
  EXPECT_EQ(m.log, std::vector<std::string>{"[decksdk] boom"});
  auto lines = m.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"op":"error","error":"boom"})");
  // Form 1 buttons carry no component_id; "<" is escaped as in every reply.
  EXPECT_EQ(lines[2],
            R"({"op":"ok","buttons":[{"id":"a\u003cb","title":"T","action":"act",)"
            R"("plugin_id":"p","editor":{"tap":true}}]})");
  // One flush per reply.
  EXPECT_EQ(m.writes.size(), 3u);
}

struct Form2Case {
  std::string name;
  bool full;  // plugin implements Poller and BrokerConsumer
  std::string line;
  std::vector<std::string> want;
  int invokes;
  size_t log_lines;
};

TEST(Form2Test, RepliesPerOp) {
  // The ack rule differs by op. False silences a successful invoke or broker_state, but poll,
  // catalog, unknown ops and a failed invoke are answered regardless. An ack of the wrong type
  // fails in decoding, so the plugin sees no invoke.
  const std::vector<Form2Case> cases = {
      {"poll without poller", false, R"({"op":"poll","ack":false})", {R"({"op":"ok"})"}, 0, 0},
      {"poll with states", true, R"({"op":"poll"})",
       {R"({"op":"ok","states":[{"broker":"b","key":"k","value":{"x":1}},)"
        R"({"broker":"b","key":"k2","value":2,"captured_at_ms":1700}]})"},
       0, 0},
      {"catalog always answered", false, R"({"op":"catalog","ack":false})", {R"({"op":"ok"})"},
       0, 0},
      {"invoke ok", false, R"({"op":"invoke","action":"a"})", {R"({"op":"ok"})"}, 1, 0},
      {"invoke ack true", false, R"({"op":"invoke","action":"a","ack":true})",
       {R"({"op":"ok"})"}, 1, 0},
      {"invoke ack false silent", false, R"({"op":"invoke","action":"a","ack":false})", {}, 1, 0},
      {"invoke failure despite ack false", false,
       R"({"op":"invoke","action":"fail","ack":false})", {R"({"op":"error","error":"boom"})"}, 1,
       1},
      {"broker_state without consumer", false, R"({"op":"broker_state"})", {R"({"op":"ok"})"}, 0,
       0},
      {"broker_state without consumer ack false", false,
       R"({"op":"broker_state","ack":false})", {}, 0, 0},
      {"broker_state delivered", true,
       R"({"op":"broker_state","body":{"broker":"b","key":"k","value":true}})",
       {R"({"op":"ok"})"}, 0, 0},
      {"broker_state delivered ack false", true,
       R"({"op":"broker_state","ack":false,"body":{"broker":"b"}})", {}, 0, 0},
      {"unknown op even with ack false", false, R"({"op":"nope","ack":false})",
       {R"({"op":"error","error":"unknown op: nope"})"}, 0, 0},
      {"ack of wrong type", false, R"({"op":"invoke","ack":"no"})",
       {R"({"op":"error","error":"cannot decode string into request field \"ack\" of type bool"})"},
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form2Full full;
    Form2Plain plain;
    form2::Plugin* p = c.full ? static_cast<form2::Plugin*>(&full) : &plain;
    MemIo m;
    m.input = c.line + "\n";
    EXPECT_EQ(form2::Serve(p, m.io()), 0);
    EXPECT_EQ(m.Lines(), c.want);
    // Calls are counted apart from replies, since a silent invoke must still run.
    EXPECT_EQ(c.full ? full.invokes : plain.invokes, c.invokes);
    EXPECT_EQ(m.log.size(), c.log_lines);
  }
}

TEST(Form2Test, BrokerStateDecodingAndPollFailure) {
  Form2Full p;
  MemIo m;
  // Four requests: a complete state, a missing body, a key of the wrong type, and a body that is
  // no object, with ack false. The first alone reaches the plugin; the last fails too but writes
  // nothing, which leaves three replies.
  m.input =
      "{\"op\":\"broker_state\",\"body\":{\"broker\":\"b\",\"key\":\"k\",\"value\":[1],"
      "\"captured_at_ms\":42}}\n"
      "{\"op\":\"broker_state\"}\n"
      "{\"op\":\"broker_state\",\"body\":{\"key\":7}}\n"
      "{\"op\":\"broker_state\",\"ack\":false,\"body\":\"x\"}\n";
  form2::Serve(&p, m.io());
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].broker, "b");
  EXPECT_EQ(p.received[0].key, "k");
  EXPECT_EQ(p.received[0].value, "[1]");
  EXPECT_EQ(p.received[0].captured_at_ms, 42);
  auto lines = m.Lines();
  ASSERT_EQ(lines.size(), 3u);  // the failure with ack false stays silent
  EXPECT_EQ(lines[0], R"({"op":"ok"})");
  EXPECT_EQ(lines[1], R"({"op":"error","error":"unexpected end of JSON input"})");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["op"], "error");

  Form2Full failing;
  failing.poll_fails = true;
  MemIo m2;
  // A failed poll is answered even with ack false, unlike the undecodable broker_state above.
  m2.input = "{\"op\":\"poll\",\"ack\":false}\n";
  form2::Serve(&failing, m2.io());
  EXPECT_EQ(m2.Lines(), std::vector<std::string>{R"({"op":"error","error":"poll broke"})"});
}

TEST(Form2Test, ButtonsKeepComponentIdAndBadJSONIsAnswered) {
  Form2Plain p;
  p.buttons = {MakeButton()};
  // Non-zero sizes and an icon key fill in the optional fields, so the reply shows the full order
  // of the button's keys, with component_id last.
  p.buttons[0].columns = 2;
  p.buttons[0].rows = 1;
  p.buttons[0].icon_key = "i&";
  MemIo m;
  // The blank line gets no reply, so three input lines give two.
  m.input = "x\n\n{\"op\":\"catalog\"}\n";
  form2::Serve(&p, m.io());
  auto lines = m.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["op"], "error");
  EXPECT_EQ(lines[1],
            R"({"op":"ok","buttons":[{"id":"a\u003cb","title":"T","icon_key":"i\u0026",)"
            R"("columns":2,"rows":1,"action":"act","plugin_id":"p","editor":{"tap":true},)"
            R"("component_id":"comp"}]})");
}

// The JSON library throws by default when it dumps invalid UTF-8, and the error text of a reply
// can hold such bytes.
TEST(EncodeTest, InvalidUtf8IsReplacedNotThrown) {
  form1::Response r;
  r.op = "error";
  r.error = std::string("bad \xff byte");
  std::string line = form1::EncodeResponse(r);
  EXPECT_NE(line.find("bad"), std::string::npos);
  EXPECT_NO_THROW(nlohmann::json::parse(line));
}

}  // namespace
}  // namespace decksdk
