/*
 * Checks phone key parsing, signature proofs, the key store, phone grants and key registration
 * against real files and real OpenSSL keys. Each file test gets its own temporary folder. A
 * process-wide rename hook lets a test count file replacements or make them fail, which shows
 * whether memory, file and gateway change together. Grant tests talk to a recording gateway,
 * except one that runs the built-in contracts through the real one. Registration tests first bring
 * a session manager to the needed state, because what a phone may register depends on how its
 * connect was approved.
 */
#include "firmware/clientauth/clientauth.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "firmware/base/atomic_file.h"
#include "firmware/base/deadline.h"
#include "firmware/base/test_process_home.h"
#include "firmware/capability/gateway.h"
#include "firmware/session/session.h"

namespace padwire::clientauth {
namespace {

std::string KeyText(EVP_PKEY* key) { return *EncodePublicKey(key); }

// The temporary result that owns the key lives until the end of the full expression, so the raw
// pointer stays valid while its text is made.
std::string NewKey() { return KeyText(GeneratePhoneKey()->get()); }

// Makes a well-formed public key that is not P-256; any kind but "rsa" gives P-384. RSA is kept at
// 1024 bits so that its text stays within 256 characters (162 DER bytes become 216). A 2048-bit
// key would be refused for its length, before its type is looked at.
std::string ForeignKey(const char* kind) {
  EVP_PKEY* k = std::string(kind) == "rsa" ? EVP_RSA_gen(1024) : EVP_EC_gen("P-384");
  std::string text = KeyText(k);
  // The generator hands over ownership of the raw key, and the text is a separate string, so the
  // key can be freed before returning.
  EVP_PKEY_free(k);
  return text;
}

// Gives each test a fresh root. The subfolder dir_ is named but not created, so the store and the
// grants have to make it themselves, and a test that writes a file there first calls MakeDirs.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = padwire::testing::MakeTempFolder("clientauth_test.");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ + "/dtls";
  }
  void TearDown() override {
    // The hook is global and may capture a test's locals by reference, so it must not stay set for
    // the next test.
    padwire::testing::SetRenameHook(nullptr);
    std::filesystem::remove_all(root_);
  }
  std::string Read(const std::string& name) {
    Result<std::string> r = ReadFile(dir_ + "/" + name);
    // Any read failure becomes a text that is not JSON, so a comparison with expected file content
    // fails with a readable message.
    return r.ok() ? *r : "<missing>";
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission bits and drops the file type, so the result compares directly with 0600
    // or 0700. After a failed stat it is 0, from the zeroed struct.
    return st.st_mode & 0777;
  }
  // From here on each replacement of a file fails with an I/O error, until the hook is changed.
  // The new content never takes the target's name.
  void FailRenames() {
    padwire::testing::SetRenameHook([](const char*, const char*) {
      errno = EIO;
      return -1;
    });
  }
  std::string root_, dir_;
};

TEST(KeyTest, ParseKeyErrors) {
  // A P-256 key has 91 DER bytes, so its text is 124 characters ending in "==". Dropping the last
  // character in the "unpadded" case leaves 123, which is not whole groups of four.
  const std::string good = NewKey();
  EXPECT_TRUE(ParseKey(good).ok());
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "invalid public key length"},
      {"257 characters", std::string(257, 'A'), "invalid public key length"},
      {"not base64", "@@@@", "illegal base64 data at input byte 0"},
      {"unpadded", good.substr(0, good.size() - 1), "illegal base64 data"},
      {"not a key", EncodeBase64("hello world"), "invalid public key encoding"},
      {"rsa", ForeignKey("rsa"), "expected P-256 key"},
      {"p-384", ForeignKey("p384"), "expected P-256 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PublicKey> k = ParseKey(c.text);
    ASSERT_FALSE(k.ok());
    // rfind with position 0 is a starts-with test. It lets an expected text leave out a varying
    // tail, such as the byte offset in the "unpadded" case.
    EXPECT_EQ(k.error().message().rfind(c.error, 0), 0u) << k.error().message();
  }
}

TEST(KeyTest, Base64RoundTrip) {
  // Lengths 0 to 4 go through each padding form: one byte left over gives "==", two give "=", and
  // none gives no padding.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
    Result<std::string> back = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  // "ab" is 16 bits and fills 18 bits of text, so I (001000) ends in two unused zero bits. J
  // (001001) sets one of them; accepting it would give the same bytes a second spelling.
  EXPECT_FALSE(DecodeBase64("YWJ=").ok()) << "unused bits must be zero";
  // Padding may stand only at the very end: neither inside a group nor followed by another group.
  EXPECT_FALSE(DecodeBase64("YW=I").ok());
  EXPECT_FALSE(DecodeBase64("YWI=YWI=").ok());
}

TEST(TranscriptTest, LayoutAndProofs) {
  std::string t = Transcript("fp", "dev", "nonce", "chal", "1.2.3.4:5");
  // Six SHA-256 digests of 32 bytes: the fixed label, then the five inputs. The channel transcript
  // has three, hence 96.
  ASSERT_EQ(t.size(), 192u);
  std::string c = ChannelTranscript("cmp", "chal");
  ASSERT_EQ(c.size(), 96u);
  // Each block is the digest of one input: changing only the endpoint changes only the last.
  std::string t2 = Transcript("fp", "dev", "nonce", "chal", "1.2.3.4:6");
  // The first 160 bytes are five digests; the endpoint's digest starts at offset 160. Hashing each
  // input separately gives it a fixed place, so text cannot move from one input to its neighbour
  // unnoticed.
  EXPECT_EQ(t.substr(0, 160), t2.substr(0, 160));
  EXPECT_NE(t.substr(160), t2.substr(160));

  auto phone = *GeneratePhoneKey();
  auto other = *GeneratePhoneKey();
  const std::string key = KeyText(phone.get());
  std::string sig = *SignTranscript(phone.get(), t);
  // The stored key comes first, the connect key second. The result is a plain bool without a
  // reason, so the refusals below each change one argument of this accepted call.
  EXPECT_TRUE(VerifyClientProof(key, key, sig, t));
  EXPECT_FALSE(VerifyClientProof(key, key, sig, t2)) << "other transcript";
  EXPECT_FALSE(VerifyClientProof(key, key, *SignTranscript(other.get(), t), t)) << "other key";
  EXPECT_FALSE(VerifyClientProof(key, KeyText(other.get()), sig, t)) << "connect key differs";
  EXPECT_FALSE(VerifyClientProof(key, key, std::string(257, 'A'), t)) << "too long";
  EXPECT_FALSE(VerifyClientProof(key, key, "!!!!", t)) << "not base64";

  std::string csig = *SignTranscript(phone.get(), c);
  // VerifySignature takes raw DER bytes, so the Base64 layer that VerifyClientProof removes by
  // itself is decoded here.
  EXPECT_TRUE(VerifySignature(*ParseKey(key), c, *DecodeBase64(csig)));
}

using StoreTest = FilesTest;

TEST_F(StoreTest, WritesCompactSortedPrivateFile) {
  const std::string path = dir_ + "/" + kClientKeysFile;
  Result<std::shared_ptr<Store>> store = Store::Open(path);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE((*store)->Snapshot().empty()) << "missing file is an empty store";
  const std::string k1 = NewKey(), k2 = NewKey();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE((*store)->Put("zeta", k1));
  ASSERT_FALSE((*store)->Put("alpha", k2));
  // "zeta" was stored first, yet "alpha" comes first in the file: the order is that of the ids,
  // not of insertion.
  EXPECT_EQ(Read(kClientKeysFile), "{\"alpha\":\"" + k2 + "\",\"zeta\":\"" + k1 + "\"}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(*(*store)->Get("zeta"), k1);
  EXPECT_FALSE((*store)->Get("nobody").has_value());

  // A second store reads the file afresh, so equal snapshots show that the file alone carries the
  // whole content.
  Result<std::shared_ptr<Store>> reopened = Store::Open(path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->Snapshot(), (*store)->Snapshot());

  // The limits are inclusive, 128 characters for an id and 256 for a key text; 129 and 257 are the
  // first lengths refused.
  EXPECT_EQ((*store)->Put("", k1).message(), "invalid device ID");
  EXPECT_EQ((*store)->Put(std::string(129, 'x'), k1).message(), "invalid device ID");
  EXPECT_EQ((*store)->Put("x", std::string(257, 'A')).message(), "invalid public key length");
}

TEST_F(StoreTest, UnchangedContentIsNotRewritten) {
  const std::string path = dir_ + "/" + kClientKeysFile;
  auto store = *Store::Open(path);
  const std::string k = NewKey();
  ASSERT_FALSE(store->Put("a", k));
  ASSERT_FALSE(store->Put("b", NewKey()));
  int renames = 0;
  // Counts replacements and still performs them, so the store sees normal success. It is installed
  // after the two Puts, which therefore do not count.
  padwire::testing::SetRenameHook([&](const char* from, const char* to) {
    ++renames;
    return ::rename(from, to);
  });
  EXPECT_FALSE(store->Put("a", k));
  // `keep` may name ids that are not stored, like "c"; they are not added and cause no write.
  EXPECT_FALSE(store->Prune({"a", "b", "c"}));
  EXPECT_FALSE(store->Remove("absent"));
  EXPECT_EQ(renames, 0);
  EXPECT_FALSE(store->Prune({"a"}));
  EXPECT_EQ(renames, 1);
  // An empty `keep` removes all keys. The file stays, as an empty object.
  EXPECT_FALSE(store->Prune({}));
  EXPECT_EQ(Read(kClientKeysFile), "{}");
}

// Covers the four ways to change content: replacing a key, adding one, removing one and pruning.
// Each must put the new content on disk before adopting it in memory, so a failed rename leaves
// both sides at the old state.
TEST_F(StoreTest, FailedSaveLeavesFileAndMemory) {
  const std::string path = dir_ + "/" + kClientKeysFile;
  auto store = *Store::Open(path);
  const std::string k = NewKey();
  ASSERT_FALSE(store->Put("a", k));
  const std::string before = Read(kClientKeysFile);
  const auto snapshot = store->Snapshot();
  FailRenames();
  EXPECT_TRUE(store->Put("a", NewKey()));
  EXPECT_TRUE(store->Put("b", NewKey()));
  EXPECT_TRUE(store->Remove("a"));
  EXPECT_TRUE(store->Prune({}));
  EXPECT_EQ(store->Snapshot(), snapshot);
  EXPECT_EQ(Read(kClientKeysFile), before);
  // The failed write must also clear away its temporary file, which sits beside the target with
  // ".tmp" appended.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(StoreTest, BadEntriesAreDroppedNotFatal) {
  const std::string good = NewKey();
  // The file is planted before any store has written, so the folder does not exist yet.
  ASSERT_FALSE(MakeDirs(dir_));
  const std::string path = dir_ + "/" + kClientKeysFile;
  ASSERT_FALSE(WriteFileAtomic(
      path, "{\"good\":\"" + good + "\",\"rsa\":\"" + ForeignKey("rsa") + "\",\"p384\":\"" +
                ForeignKey("p384") + "\",\"num\":5,\"\":\"" + good + "\",\"" +
                std::string(129, 'x') + "\":\"" + good + "\"}"));
  Result<std::shared_ptr<Store>> store = Store::Open(path);
  ASSERT_TRUE(store.ok()) << store.error().message();
  // One of six entries survives. The entries with an empty id and a 129-character id carry the
  // good key, so the id alone can be what excludes them.
  EXPECT_EQ((*store)->Snapshot(), (std::map<std::string, std::string>{{"good", good}}));

  // A JSON null opens as a store, but a zero-length file is not JSON and fails, unlike a file that
  // does not exist.
  for (const char* text : {"null", ""}) {
    ASSERT_FALSE(WriteFileAtomic(path, text));
    Result<std::shared_ptr<Store>> s = Store::Open(path);
    EXPECT_EQ(s.ok(), std::string(text) == "null") << text;
  }
  for (const char* text : {"[]", "{", "\"x\""}) {
    ASSERT_FALSE(WriteFileAtomic(path, text));
    EXPECT_FALSE(Store::Open(path).ok()) << text;
  }
  // Unreadable (a folder in its place) is an error, not an empty store.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(Store::Open(path).ok());
}

// A file nested this deeply would take the process down when its value is copied or
// written out; each reader refuses it as it refuses any unreadable file.
TEST_F(FilesTest, DeeplyNestedFilesAreRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_FALSE(MakeDirs(dir_));
  const std::string keys = dir_ + "/" + kClientKeysFile;
  const std::string grants = dir_ + "/" + kGrantsFile;
  // The expected messages are complete, to show that depth is refused while parsing. The bare
  // array would be refused later anyway for not being an object, but with another reason. The
  // grants object can have empty hooks because Load fails before it calls one.
  const struct {
    std::string path;
    std::string text;
    std::function<Error()> read;
    std::string want;
  } cases[] = {
      {keys, deep, [&] { return Store::Open(keys).error(); }, "parse " + keys + ": invalid JSON"},
      {keys, R"({"p":)" + deep + "}", [&] { return Store::Open(keys).error(); },
       "parse " + keys + ": invalid JSON"},
      {grants, R"({"p":)" + deep + "}", [&] { return PhoneGrants(grants, {}).Load(); },
       "parse " + grants + ": invalid JSON"},
  };
  for (const auto& c : cases) {
    // The texts hold about 200,000 characters, so the trace shows just the start.
    SCOPED_TRACE(c.text.substr(0, 10));
    ASSERT_FALSE(WriteFileAtomic(c.path, c.text));
    EXPECT_EQ(c.read().message(), c.want);
  }
  // The nesting sits in a member the registration does not use, beside a usable key; the body is
  // refused as a whole all the same.
  EXPECT_EQ(ParseIdentityRegisterBody(R"({"public_key_spki":"k","x":)" + deep + "}")
                .error()
                .message(),
            "invalid identity registration body");
}

// Records what PhoneGrants tells the gateway. The hooks capture `this`, so the fake must outlive
// the grants object that holds them; tests declare it first.
struct FakeGateway {
  std::map<std::string, std::vector<std::string>> granted;
  std::vector<std::string> revoked;
  bool fail_grant = false;
  GrantHooks Hooks() {
    return GrantHooks{
        [](const std::vector<std::string>& perms) {
          for (const auto& p : perms) {
            // Accepts any name starting with "core.", so a test gets a failing check with a name
            // such as "plugin.thing".
            if (p.rfind("core.", 0) != 0) return Error("unknown permission: " + p);
          }
          return Error();
        },
        [this](const std::string& caller, const std::vector<std::string>& perms) {
          if (fail_grant) return Error("grant failed");
          granted[caller] = perms;
          return Error();
        },
        [this](const std::string& caller) {
          granted.erase(caller);
          // Recorded even when the caller held no grant, so tests can compare the exact list of
          // revoke calls.
          revoked.push_back(caller);
        }};
  }
};

using GrantsTest = FilesTest;

// Every operation of the four built-in contracts with the one permission it needs, and
// whether a phone holding the grant it gets on code approval may use it: a phone relies
// on exactly these, so a permission moved between operations must show up here.
TEST(PhoneGrantTest, CoreOperationsTheirPermissionAndWhatAPhoneMayUse) {
  // One expected row per operation. `request` is null for topics, which are subscribed to rather
  // than called. Requests are valid even for operations a phone may not use, so that a refusal
  // comes from the permission and not from the arguments.
  struct Op {
    const char* capability;
    const char* name;
    bool topic;
    const char* permission;
    bool phone;
    const char* request;  // a valid request of a method
  };
  const Op ops[] = {
      {"core.apps", "launch", false, "core.apps.launch", false, R"({"target":"x"})"},
      {"core.apps", "list", false, "core.apps.read", true, "{}"},
      {"core.keyboard", "press", false, "core.keyboard.press", true, R"({"key":"up"})"},
      {"core.keyboard", "hotkey", false, "core.keyboard.hotkey", false, R"({"combo":"k"})"},
      {"core.media", "getPlayback", false, "core.media.playback.read", true, "{}"},
      {"core.media", "getTrack", false, "core.media.track.read", true, "{}"},
      {"core.media", "getVolume", false, "core.media.volume.read", true, "{}"},
      {"core.media", "togglePlayback", false, "core.media.playback.control", true, "{}"},
      {"core.media", "play", false, "core.media.playback.control", true, "{}"},
      {"core.media", "pause", false, "core.media.playback.control", true, "{}"},
      {"core.media", "next", false, "core.media.playback.control", true, "{}"},
      {"core.media", "previous", false, "core.media.playback.control", true, "{}"},
      {"core.media", "setVolume", false, "core.media.volume.control", true, R"({"level":0.5})"},
      {"core.media", "adjustVolume", false, "core.media.volume.control", true,
       R"({"delta":-0.1})"},
      {"core.media", "setMute", false, "core.media.volume.control", true, R"({"muted":true})"},
      {"core.media", "playback", true, "core.media.playback.read", true, nullptr},
      {"core.media", "track", true, "core.media.track.read", true, nullptr},
      {"core.media", "volume", true, "core.media.volume.read", true, nullptr},
      {"core.pointer", "move", false, "core.pointer.control", true,
       R"({"dx":1,"dy":-1,"sensitivity":1})"},
      {"core.pointer", "scroll", false, "core.pointer.control", true,
       R"({"dx":0,"dy":3,"sensitivity":1})"},
      {"core.pointer", "click", false, "core.pointer.control", true,
       R"({"button":"left","double_click":false})"},
  };

  // The contracts hold exactly these operations, each guarded by its one permission.
  std::map<std::string, std::vector<std::string>> declared;  // "cap.name" (+ " topic")
  for (const capability::Contract& c : capability::CoreContracts()) {
    for (const auto& [name, m] : c.methods) declared[c.id + "." + name] = m.permissions;
    // The suffix keeps a topic from sharing a map key with a method of the same name.
    for (const auto& [name, t] : c.topics) declared[c.id + "." + name + " topic"] = t.permissions;
  }
  std::set<std::string> listed;
  for (const Op& op : ops) {
    const std::string key = std::string(op.capability) + "." + op.name + (op.topic ? " topic" : "");
    listed.insert(key);
    // An operation the contracts lack is inserted here with an empty list, so it fails this
    // comparison. One that the table lacks leaves `declared` larger than `listed` and fails the
    // size check after the loop.
    EXPECT_EQ(declared[key], std::vector<std::string>{op.permission}) << key;
  }
  EXPECT_EQ(listed.size(), declared.size()) << "an operation is missing from the table";

  // A real gateway with a phone holding its default grant.
  capability::Gateway gateway;
  std::mutex mu;
  std::set<std::string> reached;
  for (const capability::Contract& c : capability::CoreContracts()) {
    // The contract id is copied into the provider, which is called after this loop and its `c` are
    // gone. `mu` guards `reached`, whichever thread the gateway runs the provider on.
    auto provider = capability::MakeProvider(
        [&mu, &reached, id = c.id](const Deadline&, const std::string& method, const std::string&)
            -> capability::CapResult<capability::ResultValue> {
          std::lock_guard lock(mu);
          reached.insert(id + "." + method);
          return capability::ResultValue();
        });
    ASSERT_FALSE(gateway.Register("core", provider, c)) << c.id;
  }
  const std::string phone = PhoneCaller("p1");
  ASSERT_FALSE(gateway.Grant(phone, DedicatedPermissions()));
  for (const Op& op : ops) {
    const std::string what = std::string(op.capability) + "." + op.name;
    std::string denied;  // the error code, empty when allowed
    if (op.topic) {
      auto sub = gateway.Subscribe(phone, op.capability, op.name);
      if (sub.ok()) {
        // Only admission matters here, so an accepted subscription is ended at once.
        sub->cancel();
      } else {
        denied = sub.error().code;
      }
    } else {
      auto res = gateway.Call(Deadline::After(std::chrono::seconds(5)), phone, op.capability,
                              op.name, op.request);
      if (!res.ok()) denied = res.error().code;
      std::lock_guard lock(mu);
      // A refused call must stop in the gateway. Checking the error code alone would miss a
      // provider that acted before the refusal.
      EXPECT_EQ(reached.count(what) == 1, op.phone) << what << " reached the provider";
    }
    if (op.phone) {
      // Other errors are tolerated: the provider gives the same default value for each method,
      // which need not suit the method's result.
      EXPECT_NE(denied, capability::kPermissionDenied) << what;
    } else {
      EXPECT_EQ(denied, capability::kPermissionDenied) << what;
    }
  }
}

TEST_F(GrantsTest, GrantWritesAllEightAndTellsGateway) {
  FakeGateway gw;
  PhoneGrants grants(dir_ + "/" + kGrantsFile, gw.Hooks());
  ASSERT_FALSE(grants.Load()) << "missing file";
  EXPECT_FALSE(grants.PhoneApproved("p1"));
  ASSERT_FALSE(grants.GrantPhone("p1"));
  EXPECT_TRUE(grants.PhoneApproved("p1"));
  // The gateway knows the phone as "phone:p1", while the file uses the bare id "p1". The list
  // keeps the granting order in both and is not sorted.
  EXPECT_EQ(gw.granted["phone:p1"], DedicatedPermissions());
  EXPECT_EQ(Read(kGrantsFile),
            "{\"p1\":[\"core.apps.read\",\"core.pointer.control\",\"core.keyboard.press\","
            "\"core.media.playback.read\",\"core.media.playback.control\","
            "\"core.media.track.read\",\"core.media.volume.read\","
            "\"core.media.volume.control\"]}");
  EXPECT_EQ(Mode(dir_ + "/" + kGrantsFile), 0600u);

  ASSERT_FALSE(grants.RevokePhone("p1"));
  EXPECT_FALSE(grants.PhoneApproved("p1"));
  EXPECT_EQ(gw.revoked, std::vector<std::string>{"phone:p1"});
  EXPECT_EQ(Read(kGrantsFile), "{}");
}

TEST_F(GrantsTest, FailedWriteOrCrashLeavesFileAndMemory) {
  FakeGateway gw;
  const std::string path = dir_ + "/" + kGrantsFile;
  PhoneGrants grants(path, gw.Hooks());
  ASSERT_FALSE(grants.GrantPhone("p1"));
  const std::string before = Read(kGrantsFile);
  // Forgets p1's grant, so that anything found here later must come from the failed attempt for
  // p2.
  gw.granted.clear();

  FailRenames();
  EXPECT_TRUE(grants.GrantPhone("p2"));
  EXPECT_FALSE(grants.PhoneApproved("p2"));
  // Granting writes first and tells the gateway second; the other order would leave p2 with live
  // permissions that no file records.
  EXPECT_TRUE(gw.granted.empty()) << "nothing granted when the file was not written";
  // Blocking still takes the phone's grants out of memory; only the file stays behind.
  EXPECT_TRUE(grants.RevokePhone("p1"));
  EXPECT_FALSE(grants.PhoneApproved("p1"));
  EXPECT_EQ(gw.revoked, std::vector<std::string>{"phone:p1"});
  // The file still lists p1, which the reload at the end of this test depends on.
  EXPECT_EQ(Read(kGrantsFile), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A crash after the temporary file is written but before the rename: the old file stays.
  padwire::testing::SetRenameHook([](const char*, const char*) {
    errno = EINTR;
    return -1;
  });
  ASSERT_TRUE(WriteFileAtomic(path, "{\"p9\":[]}"));  // simulated interrupted write
  // Renames must work again before the leftover is planted, since that is itself written by an
  // atomic write.
  padwire::testing::SetRenameHook(nullptr);
  // Truncated JSON: if loading picked up the ".tmp" file instead of the real one, it would fail to
  // parse.
  ASSERT_FALSE(WriteFileAtomic(path + ".tmp", "{\"half"));  // left over by the crash
  PhoneGrants reloaded(path, gw.Hooks());
  ASSERT_FALSE(reloaded.Load());
  EXPECT_TRUE(reloaded.PhoneApproved("p1"));
  EXPECT_FALSE(reloaded.PhoneApproved("p9"));
}

// Load compares the file with what the object already holds, so the file is replaced behind its
// back: "gone" is in memory but no longer listed, and "seven" is listed but new.
TEST_F(GrantsTest, LoadChecksRevokesAndGrants) {
  FakeGateway gw;
  const std::string path = dir_ + "/" + kGrantsFile;
  PhoneGrants grants(path, gw.Hooks());
  ASSERT_FALSE(grants.GrantPhone("gone"));
  auto seven = DedicatedPermissions();
  seven.pop_back();
  std::string list7 = "[";
  // Builds a JSON array by hand: the first name is added as "core.apps.read" in quotes, later ones
  // with a comma in front.
  for (size_t i = 0; i < seven.size(); ++i) list7 += (i ? ",\"" : "\"") + seven[i] + "\"";
  list7 += "]";
  ASSERT_FALSE(WriteFileAtomic(path, "{\"seven\":" + list7 + "}"));
  ASSERT_FALSE(grants.Load());
  // Approval needs the full set of eight. The shorter list is still valid and is granted to the
  // gateway as it stands.
  EXPECT_FALSE(grants.PhoneApproved("seven")) << "seven of eight is not approved";
  EXPECT_FALSE(grants.PhoneApproved("gone"));
  EXPECT_EQ(gw.revoked, std::vector<std::string>{"phone:gone"});
  EXPECT_EQ(gw.granted["phone:seven"], seven);

  // An unknown permission, a value that is not a list, broken JSON and a root that is not an
  // object; one bad entry fails the whole load.
  for (const char* bad : {"{\"x\":[\"plugin.thing\"]}", "{\"x\":5}", "[", "[]"}) {
    ASSERT_FALSE(WriteFileAtomic(path, bad));
    EXPECT_TRUE(grants.Load()) << bad;
  }
  ASSERT_FALSE(WriteFileAtomic(path, "{\"x\":[\"plugin.thing\"]}"));
  EXPECT_EQ(grants.Load().message(), "unknown permission: plugin.thing");
  // The bad files do not list "seven", yet its grant survives: checking finishes before the first
  // revoke or grant is made.
  EXPECT_EQ(gw.granted["phone:seven"], seven) << "a failed load changes nothing";
}

class RegisterTest : public FilesTest {
 protected:
  void SetUp() override {
    // The base must run first, as it sets dir_, from which the store's path is built.
    FilesTest::SetUp();
    store_ = *Store::Open(dir_ + "/" + kClientKeysFile);
    key_ = NewKey();
    addr_ = *transport::UdpAddr::Parse("127.0.0.1:4000");
  }
  session::ConnectRequirements Req() {
    session::ConnectRequirements r;
    r.device_id = "dev";
    // The session keeps the key presented at connect, and registration is compared with it. Using
    // key_ here makes Body(key_) the one matching registration.
    r.public_key_spki = key_;
    r.cert_fingerprint = std::string(64, 'a');
    r.pairing_nonce = std::string(32, '0');
    return r;
  }
  std::string Body(const std::string& key) { return "{\"public_key_spki\":\"" + key + "\"}"; }

  session::Manager manager_;
  std::shared_ptr<Store> store_;
  std::string key_;
  transport::UdpAddr addr_;
};

// Connect, approve with the match code that connect returned, then register. The refused attempts
// run on the same approved session before the good one, so they also show that a refusal does not
// use up the approval.
TEST_F(RegisterTest, CodeApprovedPhoneRegistersItsKey) {
  session::ConnectResult cr = manager_.RequestConnect(addr_, "dev", "Phone", Req());
  ASSERT_FALSE(manager_.Approve("dev", cr.match_code).error);
  EXPECT_EQ(RegisterIdentity(manager_, store_.get(), addr_, "dev", Body(NewKey())).message(),
            "registration key differs from approved identity");
  EXPECT_FALSE(store_->Get("dev").has_value());
  // Just the port differs from the approved phone's address, and that is enough to count as
  // another sender.
  EXPECT_EQ(RegisterIdentity(manager_, store_.get(), *transport::UdpAddr::Parse("127.0.0.1:4001"),
                             "dev", Body(key_))
                .message(),
            "unauthorized identity registration");
  EXPECT_EQ(RegisterIdentity(manager_, nullptr, addr_, "dev", Body(key_)).message(),
            "client identity store unavailable");
  EXPECT_TRUE(RegisterIdentity(manager_, store_.get(), addr_, "dev", "{").Is(
      "invalid identity registration body"));
  ASSERT_FALSE(RegisterIdentity(manager_, store_.get(), addr_, "dev", Body(key_)));
  EXPECT_EQ(*store_->Get("dev"), key_);
  EXPECT_EQ(RegisteredBody(), "{\"ok\":true}");
}

// The same address, id and key as in the accepted case, but the connect was admitted by proof and
// not by match code. Being connected is not enough to store a key.
TEST_F(RegisterTest, ProofConnectedPhoneCannotRegister) {
  ASSERT_TRUE(manager_.ConnectVerified(addr_, "dev", "Phone", Req()).accepted);
  EXPECT_EQ(RegisterIdentity(manager_, store_.get(), addr_, "dev", Body(key_)).message(),
            "identity registration requires fingerprint approval");
  EXPECT_FALSE(store_->Get("dev").has_value());
}

}  // namespace
}  // namespace padwire::clientauth
