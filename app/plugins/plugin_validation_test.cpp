/*
 * Checks which plugin packages are accepted, which are refused, and in what words. Manifest writes
 * the JSON text, Package puts it into a zip built in memory together with some payload files, and
 * ValidatePackageBytes judges the bytes. Only PathChecks writes to disk, since ValidatePackageFile
 * starts from a path. The tables of refused packages compare the whole error list, so both the
 * wording and the order of the checks are pinned. The remaining tests call the path, id, display
 * text and list cutting helpers directly, and no test leaves state behind for another.
 */
#include "app/plugins/plugin_validation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "app/plugins/package_reader.h"
#include "app/plugins/zip_forger.h"

namespace kavora {
namespace {

using testing::Forge;
using testing::ForgedZip;

// A package holding `manifest` and, by default, the files "run", "bin/run", "lib/a.so",
// "conf/settings.json".
QByteArray Package(const std::string& manifest,
                   std::vector<std::string> files = {"run", "bin/run", "lib/a.so",
                                                     "conf/settings.json"}) {
  // The manifest and the payload come from separate arguments, so a test can name a file in the
  // manifest that the archive lacks, or carry an entry the manifest never lists.
  ForgedZip zip;
  zip.entries.push_back({.name = "manifest.json", .data = manifest});
  for (auto& f : files) zip.entries.push_back({.name = f, .data = "content of " + f});
  return Forge(zip);
}

// `extra` goes in just before the closing brace, so it must be empty or start with a comma. It may
// repeat a key written earlier: the table cases rely on the later value winning, as with an
// "entrypoint" of "../run" replacing "run".
std::string Manifest(const std::string& extra, const std::string& id = "com.example.echo") {
  return R"({"api_version":2,"permissions":["core.apps.launch"],"id":")" + id +
         R"(","name":"Echo","entrypoint":"run","version":"1.0.0")" + extra + "}";
}

// Covers the accepting path with the optional fields filled in. The "./" in front of the paths is
// stripped only for the lookup in the archive, so the manifest handed back still has the paths as
// they were written.
TEST(PluginValidationTest, AValidPackageGivesItsManifest) {
  auto result = ValidatePackageBytes(
      Package(Manifest(R"(,"files":["./lib/a.so"],"config":"./conf/settings.json",)"
                       R"("dependencies":[{"id":"com.example.base","min_version":"1.0.0"}])")));
  // This has to be an ASSERT: `manifest` is set only on success, and the lines below dereference
  // it.
  ASSERT_TRUE(result.ok) << result.errors.join("\n").toStdString();
  EXPECT_TRUE(result.warnings.isEmpty());
  const PluginManifest& m = *result.manifest;
  EXPECT_EQ(m.id, "com.example.echo");
  // The JSON names no mode, so this pins the value the manifest parser fills in by itself.
  EXPECT_EQ(m.mode, "targeted");
  EXPECT_EQ(m.files, QStringList{"./lib/a.so"});
  EXPECT_EQ(m.config, "./conf/settings.json");
  EXPECT_EQ(m.permissions, QStringList{"core.apps.launch"});
  ASSERT_EQ(m.dependencies.size(), 1u);
  EXPECT_EQ(m.dependencies[0]["min_version"], "1.0.0");
}

// One row of the table: a complete manifest text, put into the default package, and the exact
// messages it must give.
struct ManifestCase {
  const char* what;
  std::string manifest;
  QStringList errors;  // empty: the package is accepted
};

class ManifestRulesTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRulesTest, Messages) {
  auto result = ValidatePackageBytes(Package(GetParam().manifest));
  // Comparing the full list catches a message too many or out of order as well as a missing one;
  // `what` identifies the row when it fails.
  EXPECT_EQ(result.errors, GetParam().errors) << GetParam().what;
  // Acceptance must agree with the messages: a refusal without a reason, or a success that still
  // carries errors, fails here.
  EXPECT_EQ(result.ok, GetParam().errors.isEmpty()) << GetParam().what;
}

// Starts with a blank because the rows append it directly to the quoted id.
const QString kInvalidId = " is invalid (use reverse-DNS without path separators).";
const QString kEntrypointOutside = "Entrypoint must be a relative path inside the plugin package.";
// The path is quoted exactly as the manifest gives it, without any clean-up, so it can be compared
// with the real message even for an empty path.
QString FileOutside(const QString& p) {
  return "File path \"" + p + "\" must be relative and stay inside the package.";
}

// Rows that expect "Invalid manifest" stop at parsing and so give one message; the others gather
// everything ManifestMessages finds. In "files outside and missing" the path rule runs over all
// files and then the config before any lookup starts, so the three bad paths come first and the
// four missing ones after; "lib/b.so" is well formed and is only missing. In "blanks around
// values" the parsed manifest is already trimmed, so " run" finds its entry and only the check of
// the raw values objects, in the order id, entrypoint, files, permissions.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRulesTest,
    ::testing::Values(
        ManifestCase{"three messages in order",
                     R"({"api_version":1,"id":"com.x","entrypoint":"run","version":"1.0"})",
                     {"Plugin update required: API version 2 is required.",
                      "Required permissions must be declared.",
                      "Plugin version must use major.minor.patch."}},
        ManifestCase{"null permissions are not declared",
                     R"({"api_version":2,"permissions":null,"id":"com.x","entrypoint":"run",)"
                     R"("version":"1.0.0"})",
                     {"Required permissions must be declared."}},
        ManifestCase{"empty permissions pass",
                     R"({"api_version":2,"permissions":[],"id":"com.x","entrypoint":"run",)"
                     R"("version":"1.0.0"})",
                     {}},
        ManifestCase{"empty entrypoint",
                     Manifest(R"(,"entrypoint":"")"),
                     {"Invalid manifest (need id + entrypoint)"}},
        ManifestCase{"not an object", "[1]", {"Invalid manifest (need id + entrypoint)"}},
        ManifestCase{"api_version as text",
                     R"({"api_version":"2","id":"com.x","entrypoint":"run"})",
                     {"Invalid manifest: api_version: not an integer"}},
        ManifestCase{"dependency not an object",
                     Manifest(R"(,"dependencies":[1])"),
                     {"Invalid manifest: dependencies: element is not an object"}},
        ManifestCase{"entrypoint with ./", Manifest(R"(,"entrypoint":"./bin/run")"), {}},
        ManifestCase{"id with double dot",
                     Manifest("", "com.example..x"),
                     {"Plugin id \"com.example..x\"" + kInvalidId}},
        ManifestCase{"id with dash and underscore", Manifest("", "com.example.x-1_y"), {}},
        ManifestCase{"reserved id",
                     Manifest("", "builtin.tool"),
                     {"Plugin id \"builtin.tool\" is reserved."}},
        ManifestCase{
            "id with a slash", Manifest("", "com/x"), {"Plugin id \"com/x\"" + kInvalidId}},
        ManifestCase{
            "the built-in owner as id", Manifest("", "core"), {"Plugin id \"core\"" + kInvalidId}},
        ManifestCase{"entrypoint outside",
                     Manifest(R"(,"entrypoint":"../run")"),
                     {kEntrypointOutside, "Archive missing entrypoint \"../run\""}},
        ManifestCase{"entrypoint with a doubled slash",
                     Manifest(R"(,"entrypoint":"bin//run")"),
                     {kEntrypointOutside, "Archive missing entrypoint \"bin//run\""}},
        ManifestCase{"files outside and missing",
                     Manifest(R"(,"files":["/etc/passwd","c:x","lib/b.so"],"config":"a\\b")"),
                     {FileOutside("/etc/passwd"), FileOutside("c:x"), FileOutside("a\\b"),
                      "Archive missing file \"/etc/passwd\"", "Archive missing file \"c:x\"",
                      "Archive missing file \"lib/b.so\"", "Archive missing file \"a\\b\""}},
        ManifestCase{"file with a trailing slash",
                     Manifest(R"(,"files":["lib/"])"),
                     {FileOutside("lib/"), "Archive missing file \"lib/\""}},
        ManifestCase{"empty files entry beside a config",
                     Manifest(R"(,"files":[""],"config":"conf/settings.json")"),
                     {FileOutside("")}},
        ManifestCase{"empty files entry without a config", Manifest(R"(,"files":[""])"), {}},
        ManifestCase{"blanks around values",
                     R"({"api_version":2,"permissions":[" core.apps.launch"],"id":"com.x ",)"
                     R"("entrypoint":" run","version":"1.0.0","files":["lib/a.so "]})",
                     {"Manifest value \"com.x \" must not begin or end with blanks.",
                      "Manifest value \" run\" must not begin or end with blanks.",
                      "Manifest value \"lib/a.so \" must not begin or end with blanks.",
                      "Manifest value \" core.apps.launch\" must not begin or end with blanks."}},
        ManifestCase{"a kind the library refuses",
                     Manifest(R"(,"types":"plugin.x")"),
                     {"Invalid manifest: types: not a list"}},
        ManifestCase{"a permission that is not text",
                     Manifest(R"(,"permissions":[1])"),
                     {"Invalid manifest: permissions: element is not a string"}},
        ManifestCase{"a contract the gateway refuses",
                     Manifest(R"(,"capabilities":[{"id":"com.example.echo.x","version":"1.0.0",)"
                              R"("permissions":{},"types":{},"methods":{},"topics":{}}])"),
                     {"Invalid capability permissions"}},
        ManifestCase{"a contract outside the plugin's namespace",
                     Manifest(R"(,"capabilities":[{"id":"core.echo","version":"1.0.0",)"
                              R"("permissions":{"core.echo.use":"Use"},"types":{"T":{"type":)"
                              R"("object","properties":{},"additionalProperties":false}},)"
                              R"("methods":{"m":{"request":"T","result":"T","permissions":)"
                              R"(["core.echo.use"]}},"topics":{}}])"),
                     {"Invalid or duplicate capability owner: core.echo"}}));

// What the library would refuse is refused here already, in the words of the install
// plan's contract checks.
TEST(PluginValidationTest, RefusedContractsInTheInstallPlansWords) {
  using nlohmann::json;
  // A contract that passes every rule, so that each case below fails for its own change alone. Its
  // id has to begin with "com.example.echo.", the default id of Manifest plus a dot, or the owner
  // check would answer before any contract rule.
  const json good = json::parse(R"({
    "id": "com.example.echo.x", "version": "1.0.0",
    "permissions": {"com.example.echo.x.use": "Use"},
    "types": {"T": {"type": "object", "properties": {"s": {"type": "string"}},
                    "additionalProperties": false}},
    "methods": {"m": {"request": "T", "result": "T", "permissions": ["com.example.echo.x.use"]}},
    "topics": {}})");
  // A bounded list of T, which is a valid field as long as T itself holds no array. The cases that
  // use it take one of these two conditions away.
  const json array_of_t = {{"type", "array"}, {"items", {{"$ref", "T"}}}, {"maxItems", 4}};
  struct Case {
    const char* what;
    // Edits a copy of the good contract in place. The array cases capture `array_of_t` by
    // reference, which holds because they run inside this test.
    std::function<void(json&)> change;  // of the one declared contract
    QString error;                      // empty: accepted
  } cases[] = {
      {"a good contract", [](json&) {}, ""},
      {"a host-owned id", [](json& c) { c["id"] = "core.echo"; },
       "Invalid or duplicate capability owner: core.echo"},
      {"another plugin's id", [](json& c) { c["id"] = "com.other.x"; },
       "Invalid or duplicate capability owner: com.other.x"},
      {"a two-part version", [](json& c) { c["version"] = "1.0"; },
       "Invalid capability identity or version"},
      {"no permissions", [](json& c) { c["permissions"] = json::object(); },
       "Invalid capability permissions"},
      {"a group named like a permission",
       [](json& c) {
         // The group takes the name of a permission that the good contract already declares; the
         // collision is what gets refused, as the permission it lists is a declared one.
         c["groups"] = {{"com.example.echo.x.use", {"com.example.echo.x.use"}}};
       },
       "Invalid capability permission group"},
      {"an operation without permissions",
       [](json& c) { c["methods"]["m"]["permissions"] = json::array(); },
       "Operation requires declared permissions"},
      {"an unknown request type", [](json& c) { c["methods"]["m"]["request"] = "U"; },
       "Unknown contract type"},
      {"an open type", [](json& c) { c["types"]["T"]["additionalProperties"] = true; },
       "Capability types must be closed objects"},
      {"an unknown required field", [](json& c) { c["types"]["T"]["required"] = {"z"}; },
       "Unknown required field"},
      {"an object field", [](json& c) { c["types"]["T"]["properties"]["s"]["type"] = "object"; },
       "Unsupported capability field type"},
      {"an array without a size",
       [&](json& c) {
         // The array goes into a second type, so that T stays free of arrays and the missing size
         // is the only thing wrong.
         c["types"]["U"] = c["types"]["T"];
         c["types"]["U"]["properties"]["a"] = array_of_t;
         c["types"]["U"]["properties"]["a"].erase("maxItems");
       },
       "Invalid array field"},
      {"an array of arrays",
       [&](json& c) {
         // T now has a field that is a list of T, so every element would bring a list of its own.
         // The size limit is still there, which leaves the nesting as the reason for refusal.
         c["types"]["T"]["properties"]["a"] = array_of_t;
         c["types"]["U"] = c["types"]["T"];
         c["types"]["U"]["properties"]["a"]["items"]["$ref"] = "T";
       },
       "Nested arrays unsupported"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy; otherwise the change of one row would still be there in
    // the next and its error would hide the expected one.
    json contract = good;
    c.change(contract);
    auto result = ValidatePackageBytes(
        Package(Manifest(",\"capabilities\":" + json::array({contract}).dump())));
    // The library decides whether a contract is refused, while the text comes from the app's own
    // ValidateContract when that finds a fault too. A rule that only the library enforced would
    // show up here as "Capability ... is invalid: ..." instead of the expected words.
    EXPECT_EQ(result.errors, c.error.isEmpty() ? QStringList() : QStringList{c.error}) << c.what;
  }
  // Both copies are valid by themselves. The first puts its id into the set of seen ids, the
  // second finds it there, so exactly one message results.
  auto twice = ValidatePackageBytes(
      Package(Manifest(",\"capabilities\":" + json::array({good, good}).dump())));
  EXPECT_EQ(twice.errors, QStringList{"Invalid or duplicate capability owner: com.example.echo.x"});
}

// The files the store itself keeps in a plugin's folder never come from a package.
TEST(PluginValidationTest, StoreFileNamesAreReserved) {
  // Every path the cases name is present in the archive, so no "Archive missing" message can mix
  // with the reserved name message.
  const std::vector<std::string> entries = {"run",           ".disabled",          ".runtime-error",
                                            ".disabled.tmp", ".Runtime-Error.tmp", ".disabled/x",
                                            "conf/.disabled"};
  // The message repeats the path as written, "./" included, although the comparison is made on the
  // stripped first segment.
  auto reserved = [](const QString& p) {
    return "File path \"" + p + "\" is reserved for the plugin store.";
  };
  // Only the first path segment counts, and case does not: ".disabled/x" would put a folder where
  // a marker belongs and is refused, while "conf/.disabled" lies deeper and passes. Files, config
  // and entrypoint are all covered, since each of them is written on install.
  struct Case {
    const char* manifest_extra;
    QStringList errors;
  } cases[] = {
      {R"(,"files":[".disabled"])", {reserved(".disabled")}},
      {R"(,"config":".runtime-error")", {reserved(".runtime-error")}},
      {R"(,"files":["./.disabled.tmp"])", {reserved("./.disabled.tmp")}},
      {R"(,"files":[".Runtime-Error.tmp"])", {reserved(".Runtime-Error.tmp")}},
      {R"(,"files":[".disabled/x"])", {reserved(".disabled/x")}},
      {R"(,"entrypoint":".runtime-error")", {reserved(".runtime-error")}},
      {R"(,"files":["conf/.disabled"])", {}},
      {"", {}},  // unlisted entries are never written
  };
  for (const Case& c : cases) {
    auto result = ValidatePackageBytes(Package(Manifest(c.manifest_extra), entries));
    EXPECT_EQ(result.errors, c.errors) << c.manifest_extra;
  }
}

TEST(PluginValidationTest, ReaderAndJsonErrorsKeepTheirPrefix) {
  auto not_json = ValidatePackageBytes(Package("{"));
  // The ASSERT on the size protects the access to the first element below, and shows that a failed
  // parse ends the check with a single message.
  ASSERT_EQ(not_json.errors.size(), 1);
  // Only the beginning is compared, because the rest is the JSON parser's own description of the
  // fault.
  EXPECT_TRUE(not_json.errors[0].startsWith("manifest.json is not valid JSON: invalid json:"))
      << not_json.errors[0].toStdString();
  auto bad_utf8 = ValidatePackageBytes(Package(Manifest(R"(,"name":"\xC3(")")));
  ASSERT_EQ(bad_utf8.errors.size(), 1);
  EXPECT_TRUE(bad_utf8.errors[0].startsWith("manifest.json is not valid JSON: "));
  // These bytes fail while the archive is decoded, before any manifest is looked for, so the zip
  // prefix appears and not the JSON one.
  EXPECT_EQ(ValidatePackageBytes("not a zip").errors,
            QStringList{"Not a valid zip/.deckPlugin: Missing zip directory"});
}

// The same claim is made under two ids. The validator clears the flag without an error when the id
// is not a shipped one, so the community package is still accepted, just not as a builtin.
TEST(PluginValidationTest, BuiltinIsHonouredOnlyForShippedPackages) {
  auto community = ValidatePackageBytes(Package(Manifest(R"(,"builtin":true)")));
  ASSERT_TRUE(community.ok);
  EXPECT_FALSE(community.manifest->builtin);
  auto shipped = ValidatePackageBytes(Package(Manifest(R"(,"builtin":true)", "com.kavora.hotkey")));
  ASSERT_TRUE(shipped.ok);
  EXPECT_TRUE(shipped.manifest->builtin);
  // BundledAssetFor asks the same id list that decides about the flag, so an id outside it gets no
  // asset path rather than one that leads nowhere.
  EXPECT_EQ(BundledAssetFor("com.kavora.launch"), "assets/plugins/com.kavora.launch.deckPlugin");
  EXPECT_FALSE(BundledAssetFor("com.example.echo"));
}

TEST(PluginValidationTest, PathChecks) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The upper-case suffix is deliberate: the suffix is compared on a lowered copy of the path,
  // while the file is opened under its original name.
  const QString good = dir.filePath("echo.ZIP");
  {
    // The inner scope closes the file, and so flushes it, before the validator opens the path for
    // itself.
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Package(Manifest("")));
  }
  const QString folder = dir.filePath("folder.deckPlugin");
  ASSERT_TRUE(QDir().mkdir(folder));
  const QString fifo = dir.filePath("fifo.deckPlugin");
  // Nobody ever opens this FIFO for writing, so a blocking open for reading would hang the test.
  // With O_NONBLOCK the open returns and the file type check refuses it.
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString huge = dir.filePath("huge.deckplugin");
  {
    QFile f(huge);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One byte over the limit is the smallest size that must be refused, and the size reported by
    // fstat settles it before anything is read.
    ASSERT_TRUE(f.resize(kMaxPackageBytes + 1));  // sparse: nothing is written
  }
  const QString missing = dir.filePath("missing.deckPlugin");
  struct Case {
    QString path;
    QStringList errors;
  };
  const Case cases[] = {
      {"   ", {"No file selected."}},
      {dir.filePath("x.tar"), {"Select a .deckPlugin package (zip)."}},
      {missing, {"File does not exist:\n" + missing}},
      {folder, {"Not a regular file:\n" + folder}},
      {fifo, {"Not a regular file:\n" + fifo}},
      {huge, {kPackageTooLarge}},
      {good, {}},
  };
  for (const auto& c : cases) {
    // A recognisable value shows that the output argument is left alone on refusal; an empty array
    // could not be told from one that had been cleared.
    QByteArray checked("untouched");
    auto result = ValidatePackageFile(c.path, &checked);
    // Two levels of success are in play: `result.ok()` says that the file could be examined,
    // `result->ok` that the package passed. A missing file, a folder or a FIFO is an ordinary
    // refusal, so the outer level must succeed in every row.
    ASSERT_TRUE(result.ok()) << c.path.toStdString() << ": " << result.error().message();
    EXPECT_EQ(result->errors, c.errors) << c.path.toStdString();
    EXPECT_EQ(result->ok, c.errors.isEmpty()) << c.path.toStdString();
    // Only a package that passed is handed back, exactly as it was read.
    EXPECT_EQ(checked, result->ok ? Package(Manifest("")) : QByteArray("untouched"))
        << c.path.toStdString();
  }
}

// IsSafeRelativePath is the looser of the two path rules: it lets "a//b" and "a/" through, and the
// manifest check refuses them only because it asks the library's rule as well. One leading "./" is
// allowed, but a "." segment further in is not.
TEST(PluginValidationTest, SafePathAndIdRules) {
  for (const char* p : {"run", "./bin/run", "a//b", "a/", " x "}) {
    EXPECT_TRUE(IsSafeRelativePath(p)) << p;
  }
  for (const char* p : {"", "  ", "./", "/x", "a\\b", "c:x", "..", "a/../b", "./a/./b", "."}) {
    EXPECT_FALSE(IsSafeRelativePath(p)) << p;
  }
  for (const char* id : {"com.x", "A1", "com.example.x-1_y"}) EXPECT_TRUE(IsSafePluginId(id));
  for (const char* id : {"", ".x", "-x", "a..b", "a/b", "a b"}) EXPECT_FALSE(IsSafePluginId(id));
}

// Outside text shown in a dialog: one line, nothing that reorders or hides the text around
// it, cut with an ellipsis.
TEST(DisplayLineTest, OneCleanLineCutToLength) {
  // `max` counts characters, not UTF-16 units, and the ellipsis is one of them.
  struct Case {
    const char* what;
    QString in;
    qsizetype max;
    QString out;
  };
  const QString ellipsis(QChar(0x2026));
  // An emoji outside the basic plane takes two QChars, which lets the rows tell counting
  // characters from counting units.
  const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
  // With a limit of 5, "abcdef" keeps four characters plus the ellipsis. "abc def" would keep "abc
  // " in the same way, but the trailing blank is dropped, so the result is only four long. With a
  // limit of 4, "ab", the emoji and "cd" make five characters: three stay, the emoji whole, and
  // the ellipsis is the fourth.
  const Case cases[] = {
      {"plain", "Clock", 80, "Clock"},
      {"line feeds become one blank", "Clock (1.0.0)\n\u2022 Read playback status\n\n\n", 80,
       QString::fromUtf8("Clock (1.0.0) \u2022 Read playback status")},
      {"carriage return, tab, NEL, line and paragraph separators",
       QString::fromUtf8("a\rb\tc\u0085d\u2028e\u2029f"), 80, "a b c d e f"},
      {"other controls", QString::fromUtf8("a\x01\x1b[2Jb\x7f\u009bc"), 80, "a [2Jb c"},
      {"bidirectional overrides, isolates and marks",
       QString::fromUtf8("\u202Eexe.txt\u202C \u2066x\u2069\u200E\u200F\u061C"), 80, "exe.txt x"},
      {"blanks collapsed and trimmed", "   a    b   ", 80, "a b"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one past the limit", "abcdef", 5, "abcd" + ellipsis},
      {"no blank left before the ellipsis", "abc def", 5, "abc" + ellipsis},
      {"a surrogate pair counts once", face + face + face, 3, face + face + face},
      {"a surrogate pair is never split", "ab" + face + "cd", 4, "ab" + face + ellipsis},
      {"a lone surrogate goes", QString(QChar(0xD800)) + "a", 80, "a"},
      {"nothing left", QString::fromUtf8("\n\u202E\t"), 80, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayLine(c.in, c.max), c.out) << c.what;
    // size() counts UTF-16 units, and a character takes at most two, hence twice the limit.
    EXPECT_LE(DisplayLine(c.in, c.max).size(), 2 * c.max) << c.what;
  }
}

// A manifest listing 80 000 missing files gives a report of a screen's length.
TEST(PluginValidationTest, LongErrorListsEndInACount) {
  nlohmann::json files = nlohmann::json::array();
  // None of these names is in the archive, so each gives exactly one message and the uncut list
  // has 80,000 entries.
  for (int i = 0; i < 80'000; ++i) files.push_back("f" + std::to_string(i));
  auto result = ValidatePackageBytes(Package(Manifest(",\"files\":" + files.dump())));
  ASSERT_FALSE(result.ok);
  ASSERT_EQ(result.errors.size(), kMaxListedErrors);
  EXPECT_EQ(result.errors.front(), "Archive missing file \"f0\"");
  // The count itself takes the last of the 20 places, so 19 messages stay and 80,000 - 19 = 79,981
  // are left out.
  EXPECT_EQ(result.errors.back(), "and 79981 more");
  // A list exactly at the limit comes back as it is. One entry more costs two of them, because the
  // count needs a place too.
  EXPECT_EQ(CutList({"a", "b", "c"}, 3), QStringList({"a", "b", "c"}));
  EXPECT_EQ(CutList({"a", "b", "c", "d"}, 3), QStringList({"a", "b", "and 2 more"}));
  // Cut again (a one-line message of the same errors), the count stays the true remainder.
  EXPECT_EQ(CutList(result.errors, 3),
            QStringList(
                {"Archive missing file \"f0\"", "Archive missing file \"f1\"", "and 79998 more"}));
  // The trailing count is taken off first, leaving three real entries. Two of them are kept, and
  // the dropped one is added to the 5 already counted, which makes 6.
  EXPECT_EQ(CutList({"a", "b", "c", "and 5 more"}, 3), QStringList({"a", "b", "and 6 more"}));
}

// A name of a million characters is cut as the manifest is read, so no window ever lays
// out more than a line of it.
TEST(PluginValidationTest, NamesAreCutAtRead) {
  const std::string huge(1'000'000, 'N');
  // The six characters replaced are the word Echo with its quotes, so the new text has to bring
  // quotes of its own.
  auto result = ValidatePackageBytes(
      Package(Manifest("").replace(Manifest("").find("\"Echo\""), 6, "\"" + huge + "\"")));
  ASSERT_TRUE(result.ok) << result.errors.join(' ').toStdString();
  // Each N is a single UTF-16 unit, so size() equals the character limit here, with the ellipsis
  // included in it.
  EXPECT_EQ(result.manifest->name.size(), kMaxPluginNameChars);
  EXPECT_TRUE(result.manifest->name.endsWith(QChar(0x2026)));
  // In the raw string the two escapes reach the JSON parser undecoded, and only there become a
  // line feed and a right-to-left override. The first turns into a blank and the second
  // disappears.
  auto forged = ValidatePackageBytes(
      Package(Manifest("").replace(Manifest("").find("\"Echo\""), 6, R"("Clock\n\u202eevil")")));
  ASSERT_TRUE(forged.ok);
  EXPECT_EQ(forged.manifest->name, "Clock evil");
}

}  // namespace
}  // namespace kavora
