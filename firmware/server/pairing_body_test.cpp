/*
 * Feeds JSON texts straight into the body readers, without a server or a socket, and compares the
 * fields or error messages that come back. The version tests check that separators, control
 * characters and excess length are gone after parsing, and carry the result on into a session
 * event line. The others check which malformed bodies are emptied or refused, and with which
 * message.
 */
#include "firmware/server/pairing_body.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware/session/session.h"

namespace padwire::server {
namespace {

// Connect bodies found by the event-line fuzzer: a version text carrying "|" or a
// control character reached the session event line as it was, and the app's reading
// (split at every "|") shifted every later field or stopped at the NUL.
TEST(ConnectBodyTest, VersionTextsFitTheEventLine) {
  struct Case {
    std::string body;
    std::string client, min_host, min_firmware, recommended_host, recommended_firmware;
  };
  const Case cases[] = {
      {R"({"client_version":"1.0|x"})", "1.0 x", "", "", "", ""},
      {R"({"client_version":"1.6.0","min_host":"9|evil|which"})", "1.6.0", "9 evil which", "",
       "", ""},
      {R"({"min_firmware":"2.0\u0000.0","recommended_host":"1\n2","recommended_firmware":"|"})",
       "", "", "2.0 .0", "1 2", " "},
      {R"({"client_version":"1.5.0","min_host":"1.0.0"})", "1.5.0", "1.0.0", "", "", ""},
  };
  for (const Case& c : cases) {
    ConnectBody b = ReadConnectBody(c.body);
    EXPECT_EQ(b.client_version, c.client) << c.body;
    EXPECT_EQ(b.min_host, c.min_host) << c.body;
    EXPECT_EQ(b.min_firmware, c.min_firmware) << c.body;
    EXPECT_EQ(b.recommended_host, c.recommended_host) << c.body;
    EXPECT_EQ(b.recommended_firmware, c.recommended_firmware) << c.body;

    session::Event e;
    e.type = "incompatible";
    e.client_version = b.client_version;
    e.min_host = b.min_host;
    e.min_firmware = b.min_firmware;
    e.recommended_host = b.recommended_host;
    e.recommended_firmware = b.recommended_firmware;
    const std::string line = e.ToLine();
    // Thirteen separators belong to the line itself, so a higher count would mean that a version
    // text brought in its own "|" and moved the later fields.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 13) << c.body;
    EXPECT_EQ(line.find('\0'), std::string::npos) << c.body;
  }
}

// Versions are echoed in the plaintext answer to an unverified sender; a long one
// made that answer several times the size of the request.
TEST(ConnectBodyTest, LongVersionTextsAreCutAtACharacterBoundary) {
  const std::string long_ascii(60000, '9');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Grows to 34 characters, 102 bytes. The limit of 64 is not a multiple of three, so a plain byte
  // cut would split a character.
  std::string euros;
  while (euros.size() < 100) euros += euro;
  struct Case {
    std::string version, want;
  };
  // Exactly 64 bytes stay whole. Euros alone keep 21 characters, 63 bytes; after "xx" there is
  // room for 20, 62 bytes in all, as a 21st would end at byte 65.
  const Case cases[] = {
      {"1." + long_ascii, "1." + long_ascii.substr(0, kMaxVersionText - 2)},
      {std::string(kMaxVersionText, '1'), std::string(kMaxVersionText, '1')},
      {euros, euros.substr(0, (kMaxVersionText / 3) * 3)},
      {"xx" + euros, "xx" + euros.substr(0, ((kMaxVersionText - 2) / 3) * 3)},
  };
  for (const Case& c : cases) {
    nlohmann::json body = {{"client_version", c.version}, {"min_host", c.version}};
    ConnectBody b = ReadConnectBody(body.dump());
    EXPECT_EQ(b.client_version, c.want) << c.version.substr(0, 8);
    EXPECT_EQ(b.min_host, c.want) << c.version.substr(0, 8);
  }
}

TEST(ConnectBodyTest, AnyBadMemberEmptiesTheBody) {
  // One bad member discards the good ones beside it: client_version 1.5.0 is lost because
  // client_auth_v is a text.
  for (const char* text : {"", "[]", "null", "{", R"({"client_auth_v":"2","client_version":"1.5.0"})",
                           R"({"client_auth_v":2.0})", R"({"pairing_nonce":1})"}) {
    ConnectBody b = ReadConnectBody(text);
    EXPECT_EQ(b.client_version, "") << text;
    EXPECT_EQ(b.client_auth_v, 0) << text;
  }
  // An integer too large for the field does not spoil the body; it is kept as -1.
  EXPECT_EQ(ReadConnectBody(R"({"client_auth_v":18446744073709551615})").client_auth_v, -1);
}

TEST(ProofBodyTest, ReadsTextsAndRefusesOtherKinds) {
  Result<ProofBody> ok = ReadProofBody(R"({"challenge":"c","signature":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->challenge, "c");
  EXPECT_EQ(ok->signature, "");
  // No text at all counts as a body without members and succeeds, whereas "{" below is an error.
  EXPECT_TRUE(ReadProofBody("").ok());
  EXPECT_EQ(ReadProofBody(R"({"signature":5})").error().message(),
            "invalid proof body: field signature");
  EXPECT_EQ(ReadProofBody("[1]").error().message(), "invalid proof body: not an object");
  EXPECT_EQ(ReadProofBody("{").error().message(), "invalid proof body: not JSON");
}

TEST(ChannelProofTest, ChecksChallengeLengthAndBase64) {
  const std::string ch(64, 'a');
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // AAEC decodes to the bytes 0, 1 and 2, which the accepted case must return. The last case has
  // the right challenge and valid Base64 characters, so only its 260-character signature can
  // refuse it.
  const Case cases[] = {
      {R"({"challenge":")" + ch + R"(","signature":"AAEC"})", ""},
      {"null", "invalid channel proof body"},
      {"{", "invalid channel proof body"},
      {R"({"challenge":"b","signature":"AAEC"})", "invalid channel challenge"},
      {R"({"challenge":")" + ch + R"(","signature":")" + std::string(260, 'A') + R"("})",
       "invalid channel challenge"},
  };
  for (const Case& c : cases) {
    Result<std::string> der = ChannelProofSignature(c.body, ch);
    if (c.error.empty()) {
      ASSERT_TRUE(der.ok()) << c.body;
      EXPECT_EQ(*der, std::string("\x00\x01\x02", 3));
    } else {
      ASSERT_FALSE(der.ok()) << c.body;
      EXPECT_EQ(der.error().message(), c.error);
    }
  }
  // The challenge is right and the signature short, so the refusal can come only from the Base64
  // decoder.
  EXPECT_FALSE(ChannelProofSignature(R"({"challenge":")" + ch + R"(","signature":"!!"})", ch)
                   .ok());
}

}  // namespace
}  // namespace padwire::server
