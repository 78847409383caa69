// obsremote: controls OBS Studio from the deck over its websocket (earlier SDK, form 1).
#include "deck-plugins/plugins/obsremote/obs_plugin.h"

int main() {
  obsremote::ObsPlugin plugin;
  decksdk::form1::Run(&plugin);
  return 0;
}
