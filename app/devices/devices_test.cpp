/*
 * Checks how stored phone lists are decoded, saved, moved between and published. The decode tests
 * work on texts alone; the others use a preferences file in a temporary folder, which they also
 * read and write directly through QSettings to see what the repository really stored. Phones are
 * flattened to plain records before comparison, because Device equality would hide a wrong name or
 * version.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/devices/device.h"
#include "app/devices/device_list_cubit.h"
#include "app/devices/device_list_repository.h"

namespace kavora {
namespace {

// The three stored fields of a Device, compared in full, where Device itself compares by id alone.
struct StoredDevice {
  QString id;
  QString name;
  QString version;
};

// Keeps the order of the list, so comparing two results also checks the position of each phone.
std::vector<StoredDevice> Flatten(const QList<Device>& devices) {
  std::vector<StoredDevice> out;
  for (const Device& d : devices) out.push_back({d.deviceId, d.deviceName, d.clientVersion});
  return out;
}

Device Phone(const QString& id, const QString& name, const QString& version = QString()) {
  Device device;
  device.deviceId = id;
  device.deviceName = name;
  device.clientVersion = version;
  return device;
}

// Stands in the same namespace as StoredDevice so that the vector comparison inside EXPECT_EQ
// finds it through argument-dependent lookup.
bool operator==(const StoredDevice& a, const StoredDevice& b) {
  return a.id == b.id && a.name == b.name && a.version == b.version;
}

// Found by GoogleTest in the same way; without it a failure would print the record's raw bytes.
void PrintTo(const StoredDevice& d, std::ostream* os) {
  *os << "{" << d.id.toStdString() << ", " << d.name.toStdString() << ", "
      << d.version.toStdString() << "}";
}

struct DecodeCase {
  const char* label;
  std::optional<QString> stored;
  // None: the text is unreadable (and reads as an empty list).
  std::optional<std::vector<StoredDevice>> devices;
};

TEST(DeviceListDecode, StoredTexts) {
  // Between them the legacy entries take each way through fromLegacyString: object text that
  // parses, a comma split, and a bare id. The unreadable entries separate a wrong field kind, text
  // that is no JSON, and JSON that is no array.
  const DecodeCase cases[] = {
      {"nothing stored", std::nullopt, std::vector<StoredDevice>{}},
      {"json null", "null", std::vector<StoredDevice>{}},
      {"empty array", "[]", std::vector<StoredDevice>{}},
      {"objects",
       R"([{"device_id":"a","device_name":"Pixel","client_version":"1.5.0"},{"device_id":"b"}])",
       std::vector<StoredDevice>{{"a", "Pixel", "1.5.0"}, {"b", "Unknown Device", ""}}},
      {"legacy strings: object text, id and name, bare id",
       R"(["{\"device_id\":\"a\",\"device_name\":\"Pixel\"}", " b , Galaxy , x", "c d"])",
       std::vector<StoredDevice>{
           {"a", "Pixel", ""}, {"b", "Galaxy", ""}, {"c d", "Unknown Device", ""}}},
      {"legacy text that only looks like an object", R"(["{broken, Phone"])",
       std::vector<StoredDevice>{{"{broken", "Phone", ""}}},
      {"legacy bare id is not trimmed", R"([" x "])",
       std::vector<StoredDevice>{{" x ", "Unknown Device", ""}}},
      {"other kinds of element are skipped", R"([1, null, true, [], {"device_id":"a"}])",
       std::vector<StoredDevice>{{"a", "Unknown Device", ""}}},
      {"a later duplicate replaces the earlier in its place",
       R"([{"device_id":"a","device_name":"old"},{"device_id":"b"},{"device_id":"a","device_name":"new"}])",
       std::vector<StoredDevice>{{"a", "new", ""}, {"b", "Unknown Device", ""}}},
      {"numeric id", R"([{"device_id":"a"},{"device_id":7}])", std::nullopt},
      {"null reads as absent",
       R"([{"device_id":"a","device_name":null,"client_version":null},{"device_id":"b"}])",
       std::vector<StoredDevice>{{"a", "Unknown Device", ""}, {"b", "Unknown Device", ""}}},
      {"name of the wrong kind", R"([{"device_id":"a","device_name":5}])", std::nullopt},
      {"not json", "a,b", std::nullopt},
      {"an object, not an array", R"({"device_id":"a"})", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<QList<Device>> decoded = DeviceListRepository::Decode(c.stored);
    // ASSERT leaves the test on a mismatch, so below this line a decoded list means that c.devices
    // holds a value too.
    ASSERT_EQ(decoded.has_value(), c.devices.has_value());
    if (decoded) {
      EXPECT_EQ(Flatten(*decoded), *c.devices);
    }
  }
}

TEST(Device, ComparesByIdAndStoresThreeFields) {
  Device a = Phone("id", "A", "1.0.0");
  // Set to show that toJson leaves it out: the comparison below is with the whole object, so an
  // extra key would fail it.
  a.matchCode = "ff";
  Device b = Phone("id", "B", "2.0.0");
  EXPECT_EQ(a, b);
  // Equal devices must hash alike, or a QHash or QSet could keep the same phone twice.
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_EQ(a.toJson(),
            (QJsonObject{{"device_id", "id"}, {"device_name", "A"}, {"client_version", "1.0.0"}}));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own empty folder and
// no store file.
class DeviceListsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString Path() const { return dir_.filePath("prefs.conf"); }
  PreferenceStore Store() const { return PreferenceStore(Path()); }
  void Put(const char* key, const QString& text) {
    // Bypasses the repository. The settings object writes its changes out when it is destroyed at
    // the end of the function, so a repository opened afterwards reads them.
    QSettings settings(Path(), QSettings::IniFormat);
    settings.setValue(key, text);
  }
  QVariant Stored(const QString& key) {
    QSettings settings(Path(), QSettings::IniFormat);
    return settings.value(key);
  }

  QTemporaryDir dir_;
};

TEST_F(DeviceListsTest, SavedListsReadBackWithAwkwardTexts) {
  DeviceListRepository repository(Store());
  // Commas, equals signs, semicolons and quotes all have a meaning in INI files, and é is outside
  // ASCII; each must survive both the JSON and the INI layer.
  Device phone = Phone("id,with=comma;", "Anna's \"Pixel\" é", "1.5.0");
  // An Error converts to true when something failed, so ASSERT_FALSE here means that the save
  // worked.
  ASSERT_FALSE(repository.addToWhitelist(phone));
  ASSERT_FALSE(repository.addToBlacklist(Phone("blocked", "B")));

  // A second repository shares no memory with the first, so what it shows can only have come from
  // the store.
  DeviceListRepository again(Store());
  again.ensureLoaded();
  EXPECT_EQ(Flatten(again.whitelist()), Flatten({phone}));
  EXPECT_EQ(Flatten(again.blacklist()), (std::vector<StoredDevice>{{"blocked", "B", ""}}));
  EXPECT_EQ(again.actionFor("id,with=comma;"), "approve");
  EXPECT_EQ(again.actionFor("blocked"), "reject");
  EXPECT_EQ(again.actionFor("other"), "ask");
}

TEST_F(DeviceListsTest, BlockingMovesAnApprovedPhoneAndSavesBothLists) {
  DeviceListRepository repository(Store());
  ASSERT_FALSE(repository.addToWhitelist(Phone("a", "A")));
  ASSERT_FALSE(repository.addToBlacklist(Phone("a", "A2")));
  // The emptied list is written as "[]" and its key is not removed.
  EXPECT_EQ(Stored(kWhitelistKey).toString(), "[]");
  // QJsonObject keeps its keys sorted, which is why client_version comes first here although
  // toJson names it last.
  EXPECT_EQ(Stored(kBlacklistKey).toString(),
            R"([{"client_version":"","device_id":"a","device_name":"A2"}])");
  ASSERT_FALSE(repository.addToWhitelist(Phone("a", "A3")));
  EXPECT_EQ(Stored(kBlacklistKey).toString(), "[]");
  EXPECT_TRUE(repository.isWhitelisted("a"));
}

TEST_F(DeviceListsTest, PhoneOnBothListsIsRejected) {
  // Written directly, since the repository's own moves take a phone off the other list. The bare
  // ids are read as legacy strings.
  Put(kWhitelistKey, R"(["a"])");
  Put(kBlacklistKey, R"(["a"])");
  DeviceListRepository repository(Store());
  // No ensureLoaded call comes before this one: the lookup loads the lists by itself.
  EXPECT_EQ(repository.actionFor("a"), "reject");
}

TEST_F(DeviceListsTest, UnblockingAnUnknownIdStillSavesTheBlockedList) {
  DeviceListRepository repository(Store());
  ASSERT_FALSE(repository.removeFromBlacklist("nobody"));
  EXPECT_EQ(Stored(kBlacklistKey).toString(), "[]");
  // The approved key does not exist at all, which shows that only the blocked list was saved.
  EXPECT_FALSE(Stored(kWhitelistKey).isValid());
}

TEST_F(DeviceListsTest, UnreadableListIsKeptBesideItBeforeItIsReplaced) {
  // The numeric id in the second entry makes the whole text unreadable, so the valid phone "a" is
  // not listed either.
  const QString damaged = R"([{"device_id":"a"},{"device_id":5}])";
  Put(kWhitelistKey, damaged);
  DeviceListRepository repository(Store());
  repository.ensureLoaded();
  EXPECT_TRUE(repository.whitelist().isEmpty());
  EXPECT_EQ(Stored(kWhitelistKey).toString(), damaged);  // reading changes nothing

  ASSERT_FALSE(repository.addToWhitelist(Phone("b", "B")));
  EXPECT_EQ(Stored(QString(kWhitelistKey) + ".unreadable").toString(), damaged);
  EXPECT_EQ(Stored(kWhitelistKey).toString(),
            R"([{"client_version":"","device_id":"b","device_name":"B"}])");
  // The blocked list went through the same save but had been readable, with nothing stored, so no
  // copy is made for it.
  EXPECT_FALSE(Stored(QString(kBlacklistKey) + ".unreadable").isValid());

  // Kept once: a later save does not overwrite the kept text with a readable list.
  ASSERT_FALSE(repository.addToWhitelist(Phone("c", "C")));
  EXPECT_EQ(Stored(QString(kWhitelistKey) + ".unreadable").toString(), damaged);
}

// Lists written into the preferences file by hand: the INI reader splits an unquoted
// value at its commas and drops its double quotes.
TEST_F(DeviceListsTest, HandWrittenListsAreReadOrKeptAsWritten) {
  struct Case {
    const char* label;
    const char* line;  // the value after "tellivo_blacklist=" in the file
    std::optional<std::vector<StoredDevice>> devices;
  };
  // In the first case the reader gives parts such as [{device_id:a, and joining them cannot bring
  // the quotes back, so it is no JSON. In the third the escaped quotes survive: ["a" and "b,
  // Galaxy"] join into a valid array of two legacy strings.
  const Case cases[] = {
      {"bare json, split at its commas",
       R"([{"device_id":"a","device_name":"Pixel"}, {"device_id":"b"}])", std::nullopt},
      {"bare json without a comma", R"([{"device_id":"a"}])", std::nullopt},
      {"quoted parts joined back into json", R"("[\"a\"", "\"b, Galaxy\"]")",
       std::vector<StoredDevice>{{"a", "Unknown Device", ""}, {"b", "Galaxy", ""}}},
      {"one quoted text", R"("[{\"device_id\":\"a\"}]")",
       std::vector<StoredDevice>{{"a", "Unknown Device", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QFile file(Path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // QSettings keeps keys without a group under [General], which is where the repository looks
    // for this one.
    file.write(QByteArray("[General]\n") + kBlacklistKey + "=" + c.line + "\n");
    file.close();
    // Taken before the repository saves, because the save replaces the value under this key.
    const QVariant as_read = Stored(kBlacklistKey);

    DeviceListRepository repository(Store());
    repository.ensureLoaded();
    EXPECT_EQ(Flatten(repository.blacklist()), c.devices.value_or(std::vector<StoredDevice>{}));
    // Removing an unknown id changes no list but still saves, and saving is the step that writes
    // the kept copy.
    ASSERT_FALSE(repository.removeFromBlacklist("nobody"));
    const QVariant kept = Stored(QString(kBlacklistKey) + ".unreadable");
    if (c.devices) {
      EXPECT_FALSE(kept.isValid());
    } else {
      // What the file held, in the shape it was read: nothing of it is lost.
      EXPECT_EQ(kept, as_read);
      // The search text has no quotes because the reader has already dropped them from the bare
      // value.
      EXPECT_NE(kept.toStringList().join(QLatin1Char(',')).indexOf("device_id:a"), -1)
          << kept.toString().toStdString();
    }
  }
}

TEST_F(DeviceListsTest, FailedWriteIsAnErrorAndPublishesNothing) {
  // A folder where the store file should be: the store cannot be written.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("prefs.conf"));
  DeviceListRepository repository(Store());
  DeviceListCubit cubit(&repository);
  cubit.ensureLoaded();
  // Attached after ensureLoaded, so the first publish is not counted and a signal from the failed
  // change would be.
  QSignalSpy spy(&cubit, &DeviceListCubit::stateChanged);
  padwire::Error error = cubit.addToWhitelist(Phone("a", "A"));
  ASSERT_TRUE(error);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(error.message().rfind("Bad state: could not save preferences", 0), 0u)
      << error.message();
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(DeviceListsTest, CubitPublishesOnlyChanges) {
  DeviceListRepository repository(Store());
  DeviceListCubit cubit(&repository);
  QSignalSpy spy(&cubit, &DeviceListCubit::stateChanged);
  EXPECT_FALSE(cubit.state().loaded);
  cubit.ensureLoaded();
  // Both lists are empty, yet loaded turns from false to true, and that alone makes a new state.
  // The second call finds nothing changed and stays silent.
  ASSERT_EQ(spy.count(), 1);
  EXPECT_TRUE(cubit.state().loaded);
  cubit.ensureLoaded();
  EXPECT_EQ(spy.count(), 1);

  ASSERT_FALSE(cubit.addToWhitelist(Phone("a", "A")));
  ASSERT_EQ(spy.count(), 2);
  // A new name alone is stored but is no new state: devices compare by id.
  ASSERT_FALSE(cubit.addToWhitelist(Phone("a", "Renamed")));
  EXPECT_EQ(spy.count(), 2);
  // Asked of the repository, since the cubit's state still holds the name "A" from the last
  // publish.
  EXPECT_EQ(repository.whitelist().front().deviceName, "Renamed");

  ASSERT_FALSE(cubit.addToBlacklist(Phone("a", "A")));
  // One move changes both lists but sends a single signal, so listeners do not see the phone on
  // both lists or on neither.
  ASSERT_EQ(spy.count(), 3);
  EXPECT_TRUE(cubit.state().whitelist.isEmpty());
  EXPECT_EQ(DeviceIds(cubit.state().blacklist), QStringList{"a"});
  EXPECT_EQ(cubit.actionFor("a"), "reject");
}

}  // namespace
}  // namespace kavora
