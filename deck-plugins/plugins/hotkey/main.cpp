// hotkey (earlier build): presses keyboard shortcuts from the deck.
#include "deck-plugins/plugins/hotkey/hotkey_plugin.h"

int main() {
  hotkeyplugin::HotkeyPlugin plugin;
  decksdk::form2::Run(&plugin);
  return 0;
}
