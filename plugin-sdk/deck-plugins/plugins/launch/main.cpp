/*
 * Hands the launch plugin to Run, which serves it until input ends.
 */
#include "plugin-sdk/deck-plugins/plugins/launch/launch_plugin.h"

int main() {
  decksdk::launch::LaunchPlugin plugin;
  return decksdk::Run(&plugin);
}
