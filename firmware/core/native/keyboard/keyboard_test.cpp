/*
 * Checks the path from a shortcut's text to the key events a backend receives: the name and keysym
 * tables, the parser, the order and flags of the events, and the errors. RecordingInjector takes
 * the place of a backend and keeps each PostKeys call as a separate batch, so the tests compare
 * exact sequences without a display. The last test uses the real X11 injector, but only with
 * DISPLAY values that cannot be opened.
 */
#include "firmware/core/native/keyboard/keyboard.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "firmware/base/scoped_env.h"
#include "firmware/core/native/keyboard/key_syms.h"
#include "firmware/core/native/keyboard/key_tables.h"
#include "firmware/core/native/keyboard/keyboard_fake.h"

namespace padwire::core::native::keyboard {
// gtest finds this printer by argument-dependent lookup, so it has to stay in KeyEvent's own
// namespace. Inside the unnamed namespace below, it would not be found.
void PrintTo(const KeyEvent& e, std::ostream* os) {
  *os << "{" << e.code << (e.down ? " down" : " up") << " 0x" << std::hex << e.flags << "}";
}

namespace {

TEST(KeyTablesTest, SizesAndNamedCodes) {
  EXPECT_EQ(DarwinKeyTable().size(), 65u);
  EXPECT_EQ(WindowsKeyTable().size(), 29u);
  struct Case {
    const char* name;
    uint16_t code;
  } cases[] = {{"a", 0},
               {"k", 40},
               {"return", 36},
               {"enter", 36},
               {"delete", 51},
               {"backspace", 51},
               {"forwarddelete", 117},
               {"escape", 53},
               {"esc", 53},
               {"left", 123},
               {"right", 124},
               {"down", 125},
               {"up", 126},
               {"tab", 48},
               {"space", 49},
               {"f5", 96},
               {"f12", 111},
               {"0", 29},
               {"9", 25}};
  for (const Case& c : cases) {
    EXPECT_EQ(DarwinKeyCode(c.name), std::optional<uint16_t>(c.code)) << c.name;
  }
  // "del" is known only to the Windows table. That is why "option+del" parses in the Accepted test
  // but fails in PressCombo, which needs a macOS code.
  EXPECT_FALSE(DarwinKeyCode("del"));
  EXPECT_EQ(WindowsVirtualKey("del"), std::optional<uint16_t>(0x2E));
  // Two names share a code only where the design says so.
  std::set<std::string_view> names;
  // insert() reports false for a name already in the set, so a duplicate name fails here. Codes
  // may repeat: "return" and "enter" are both 36.
  for (const NamedKey& k : DarwinKeyTable()) EXPECT_TRUE(names.insert(k.name).second);
}

// What both the X11 and the portal sink send for each macOS virtual key code (US ANSI
// layout, as Carbon's kVK_ constants number them), against the standard X keysyms. Every
// other code, among them the punctuation keys the shortcut names leave out, has no keysym.
TEST(KeySymTest, EveryKeyCodeAgainstTheStandardKeySyms) {
  // clang-format off
  const std::map<uint16_t, uint32_t> want = {
      {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
      {8, XK_c}, {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r},
      {16, XK_y}, {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6},
      {23, XK_5}, {25, XK_9}, {26, XK_7}, {28, XK_8}, {29, XK_0}, {31, XK_o}, {32, XK_u},
      {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j}, {40, XK_k}, {45, XK_n},
      {46, XK_m}, {48, XK_Tab}, {49, XK_space}, {51, XK_BackSpace}, {53, XK_Escape},
      {55, XK_Super_L}, {56, XK_Shift_L}, {58, XK_Alt_L}, {59, XK_Control_L}, {96, XK_F5},
      {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9}, {103, XK_F11},
      {109, XK_F10}, {111, XK_F12}, {115, XK_Home}, {116, XK_Prior}, {117, XK_Delete},
      {118, XK_F4}, {119, XK_End}, {120, XK_F2}, {121, XK_Next}, {122, XK_F1}, {123, XK_Left},
      {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
  };
  // clang-format on
  ASSERT_EQ(want.size(), 66u);
  // The counter is wider than the key code on purpose. A uint16_t would wrap from 65535 to 0 and
  // the loop would never end.
  for (uint32_t code = 0; code <= std::numeric_limits<uint16_t>::max(); ++code) {
    auto it = want.find(static_cast<uint16_t>(code));
    std::optional<uint32_t> expected;
    if (it != want.end()) expected = it->second;
    // A code missing from the map must give nullopt, not just some other keysym. ASSERT stops at
    // the first mismatch, which avoids thousands of failures when the table is shifted.
    ASSERT_EQ(KeySymForCode(static_cast<uint16_t>(code)), expected) << "key code " << code;
  }
  // Every shortcut name reaches a keysym.
  for (const NamedKey& k : DarwinKeyTable()) EXPECT_TRUE(want.count(k.code)) << k.name;
}

// Modifiers keep their written order and their duplicates: "Win+Meta+Command" yields "cmd" three
// times. Empty parts are dropped, so "+ctrl++enter+" leaves just "ctrl" and "enter".
TEST(ParseComboTest, Accepted) {
  struct Case {
    const char* text;
    std::vector<std::string> mods;
    const char* key;
  } cases[] = {
      {"cmd+shift+k", {"cmd", "shift"}, "k"},
      {" Cmd + Shift + K ", {"cmd", "shift"}, "k"},
      {"k", {}, "k"},
      {"option+del", {"alt"}, "del"},
      {"Control+Alt+Win+Meta+Command+F5", {"ctrl", "alt", "cmd", "cmd", "cmd"}, "f5"},
      {"shift+shift+7", {"shift", "shift"}, "7"},
      {"+ctrl++enter+", {"ctrl"}, "enter"},
  };
  for (const Case& c : cases) {
    Result<Combo> r = ParseCombo(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->modifiers, c.mods) << c.text;
    EXPECT_EQ(r->key, c.key) << c.text;
  }
}

// Each text breaks one rule: no parts at all, an unknown modifier ("hyper"), no key after the
// modifiers ("cmd+shift"), or a key in neither name table ("kk", "-"). "cmd++" does not mean the
// plus key; its empty parts leave only a modifier.
TEST(ParseComboTest, Refused) {
  for (const char* text :
       {"", "   ", "+", "hyper+k", "cmd+shift", "cmd++", "cmd+kk", "ctrl+é", "cmd+-"}) {
    Result<Combo> r = ParseCombo(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "invalid hotkey combo") << text;
  }
}

// Modifier downs and both key events carry the combined flags, and modifier ups carry 0. For
// Cmd+Shift that is 0x100000 | 0x20000 = 0x120000; for ctrl+shift it is 0x40000 | 0x20000 =
// 0x60000. Releases run in reverse order of the presses, so the first modifier down is the last
// one up.
TEST(PressComboTest, PostsEventsInDesignOrder) {
  constexpr uint64_t kAll = kFlagCtrl | kFlagAlt | kFlagShift | kFlagCmd;
  struct Case {
    const char* text;
    std::vector<KeyEvent> events;
  } cases[] = {
      {"Cmd + Shift + K",
       {{56, true, 0x120000},
        {55, true, 0x120000},
        {40, true, 0x120000},
        {40, false, 0x120000},
        {55, false, 0},
        {56, false, 0}}},
      {"ctrl+alt+shift+cmd+f5",
       {{59, true, kAll},
        {58, true, kAll},
        {56, true, kAll},
        {55, true, kAll},
        {96, true, kAll},
        {96, false, kAll},
        {55, false, 0},
        {56, false, 0},
        {58, false, 0},
        {59, false, 0}}},
      {"k", {{40, true, 0}, {40, false, 0}}},
      // Modifiers go down in fixed order whatever order they were written in.
      {"shift+ctrl+enter",
       {{59, true, 0x60000},
        {56, true, 0x60000},
        {36, true, 0x60000},
        {36, false, 0x60000},
        {56, false, 0},
        {59, false, 0}}},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, because batches pile up over its lifetime and the size check
    // below expects one.
    RecordingInjector rec;
    ASSERT_FALSE(PressCombo(rec, c.text)) << c.text;
    EXPECT_EQ(rec.events(), c.events) << c.text;
    // The whole shortcut must go out in one PostKeys call. The portal injector queues the events
    // of a call together or not at all, so splitting them could leave a modifier pressed.
    EXPECT_EQ(rec.batches().size(), 1u) << c.text;
  }
}

// Covers both points of refusal, each ahead of PostKeys: "hyper+k" fails in the parser, while
// "option+del" parses and then fails for lack of a macOS key code.
TEST(PressComboTest, RefusedCombosPostNothing) {
  for (const char* text : {"option+del", "del", "hyper+k", "cmd+shift", "cmd++", ""}) {
    RecordingInjector rec;
    Error err = PressCombo(rec, text);
    EXPECT_TRUE(err.Is("invalid hotkey combo")) << text;
    EXPECT_TRUE(rec.events().empty()) << text;
  }
}

// The combo is valid, so the error can only come from the injector. Its text must pass through
// unchanged and not turn into the invalid combo error.
TEST(PressComboTest, BackendErrorIsReturned) {
  RecordingInjector rec;
  rec.FailWith(Error("no X display: DISPLAY is not set"));
  EXPECT_EQ(PressCombo(rec, "cmd+k").message(), "no X display: DISPLAY is not set");
}

// Names match exactly, so "Up" is not "up". "escape" has a macOS code but is not among the five
// keys of a single press. Such names still return success, and only the empty event list shows
// that nothing was pressed.
TEST(ControllerTest, PressNamedKeys) {
  struct Case {
    const char* key;
    std::optional<uint16_t> code;
  } cases[] = {{"up", 126},
               {"down", 125},
               {"left", 123},
               {"right", 124},
               {"enter", 36},
               {"Up", std::nullopt},
               {"escape", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) {
    // The controller shares ownership, and the test keeps its own pointer to read the events
    // afterwards.
    auto rec = std::make_shared<RecordingInjector>();
    Controller controller(rec);
    EXPECT_FALSE(controller.Press(c.key)) << c.key;
    std::vector<KeyEvent> want;
    // Without a code, want stays empty, which is the expected result for an ignored name.
    if (c.code) want = {{*c.code, true, 0}, {*c.code, false, 0}};
    EXPECT_EQ(rec->events(), want) << c.key;
  }
}

// An unset and an empty DISPLAY give the same error, while a set but unreachable one is named in
// the message.
TEST(X11InjectorTest, MissingDisplayIsAClearError) {
  struct Case {
    const char* display;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "no X display: DISPLAY is not set"},
      {"", "no X display: DISPLAY is not set"},
      {"unix:/nonexistent/display:9", "cannot open X display \"unix:/nonexistent/display:9\""}};
  for (const Case& c : cases) {
    // DISPLAY is read when PostKeys first opens the connection, so the override has to be in place
    // until that call returns.
    padwire::testing::ScopedEnv display("DISPLAY", c.display);
    // A new injector for each case means no display opened earlier can be reused.
    EXPECT_EQ(NewX11Injector()->PostKeys({{40, true, 0}}).message(), c.want);
  }
}

}  // namespace
}  // namespace padwire::core::native::keyboard
