/*
 * Hands the shortcut plugin to Run, which serves it until input ends.
 */
#include "plugin-sdk/deck-plugins/plugins/hotkey/hotkey_plugin.h"

int main() {
  decksdk::hotkey::HotkeyPlugin plugin;
  return decksdk::Run(&plugin);
}
