// Races of our own code in the shapes that tests/tsan-suppressions.txt must not hide,
// each passing through a library that the file suppresses reports of:
//   dbus   two of our mutexes taken in inverted order, once inside a callback that
//          libdbus calls (as the Avahi publisher's report callback runs inside libdbus);
//   pulse  our buffer written by one thread while libpulse's common library reads it on
//          another (as a volume call hands libpulse our sink's name).
// ThreadSanitizer must report each; suppressions_test runs this program and checks.
#include <dbus/dbus.h>
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex first;
std::mutex second;

// Called by libdbus when the message it was attached to is freed.
void FreeCallback(void*) {
  std::lock_guard hold_second(second);
  std::lock_guard hold_first(first);
  std::puts("callback ran inside libdbus");
}

int DbusInversion() {
  {
    std::lock_guard hold_first(first);
    std::lock_guard hold_second(second);
  }
  dbus_int32_t slot = -1;
  if (!dbus_message_allocate_data_slot(&slot)) return 1;
  DBusMessage* message = dbus_message_new(DBUS_MESSAGE_TYPE_SIGNAL);
  if (message == nullptr) return 1;
  dbus_message_set_data(message, slot, &slot, &FreeCallback);
  dbus_message_unref(message);
  dbus_message_free_data_slot(&slot);
  return 0;
}

int PulseCopyRace() {
  // A server address that names no socket: the context only parses it (in libpulse's
  // common library) and fails to connect, without a sound server.
  static const char kAddress[] = "unix:/nonexistent/padwire-suppression-probe";
  static char address[sizeof kAddress];
  std::thread writer([] {
    for (size_t i = 0; i < sizeof kAddress; ++i) address[i] = kAddress[i];
  });
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "padwire-probe");
  // libpulse reads the address while the writer may still be filling it.
  pa_context_connect(context, address, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  writer.join();
  pa_context_unref(context);
  pa_mainloop_free(loop);
  std::puts("libpulse read the address");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dbus") return DbusInversion();
  if (mode == "pulse") return PulseCopyRace();
  std::fprintf(stderr, "usage: %s dbus|pulse\n", argv[0]);
  return 2;
}
