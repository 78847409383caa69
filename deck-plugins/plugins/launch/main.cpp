// launch (earlier build): starts applications from the deck.
#include "deck-plugins/plugins/launch/launch_plugin.h"

int main() {
  launchplugin::LaunchPlugin plugin;
  decksdk::form2::Run(&plugin);
  return 0;
}
