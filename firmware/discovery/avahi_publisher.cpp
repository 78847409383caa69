// Publication through avahi-daemon with the Avahi client library. The threaded poll
// runs the client's callbacks on a thread of its own, which plays the part of the
// result task: it reports the first outcome and keeps serving the daemon afterwards.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <mutex>

#include "firmware/discovery/discovery.h"
#include "firmware/logging/logging.h"

namespace padwire::discovery {
namespace {

// One publication through the daemon. The client reaching its running state leads to AddService,
// and the entry group's later states produce the report. Once Begin has started the poll, the
// callbacks work on the name and the group until Withdraw has stopped the thread. withdrawn_ is
// never cleared, so an object serves a single publication.
class AvahiPublisher : public Publisher {
 public:
  ~AvahiPublisher() override { Withdraw(); }

  int Begin(const std::string& name, const std::string& type, uint16_t port,
            const std::string& txt_data, Report report) override {
    // The fields are filled before the client exists because avahi_client_new can already call
    // OnClient, which reads them through AddService.
    name_ = name;
    type_ = type;
    port_ = port;
    report_ = std::move(report);
    if (!txt_data.empty() &&
        avahi_string_list_parse(txt_data.data(), txt_data.size(), &txt_) < 0) {
      return AVAHI_ERR_INVALID_RECORD;
    }
    // A failure from here on returns without cleaning up; what was created stays in the fields
    // until Withdraw or the destructor frees it.
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return AVAHI_ERR_NO_MEMORY;
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails here at once.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                               &AvahiPublisher::OnClient, this, &error);
    if (client_ == nullptr) return error != 0 ? error : AVAHI_ERR_FAILURE;
    if (avahi_threaded_poll_start(poll_) < 0) return AVAHI_ERR_FAILURE;
    started_ = true;
    return 0;
  }

  void Withdraw() override {
    // Set first, so that callbacks still running while the thread is being stopped no longer
    // report.
    withdrawn_.store(true);
    // Stopping waits for the poll thread to end, after which no callback can touch what is freed
    // below. For the same reason Withdraw must not be called from a callback: the thread would
    // wait for itself.
    if (poll_ != nullptr && started_) avahi_threaded_poll_stop(poll_);
    started_ = false;
    // The group goes before the client, because freeing a client also frees its groups and the
    // reverse order would free this one twice. The poll follows the client, which still has its
    // watches registered there.
    if (group_ != nullptr) {
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
    if (client_ != nullptr) {
      avahi_client_free(client_);
      client_ = nullptr;
    }
    if (poll_ != nullptr) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
    }
    if (txt_ != nullptr) {
      avahi_string_list_free(txt_);
      txt_ = nullptr;
    }
  }

 private:
  void Report(int code) {
    if (!withdrawn_.load() && report_) report_(code);
  }

  static void OnClient(AvahiClient* client, AvahiClientState state, void* self_ptr) {
    auto* self = static_cast<AvahiPublisher*>(self_ptr);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->AddService(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name changes; the service is added again once it runs.
        if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        self->Report(avahi_client_errno(client));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiPublisher*>(self_ptr);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // Success is reported only here, once the daemon has established the service; a commit
        // that returns 0 just means the request was accepted.
        self->Report(0);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host uses the name: take the next one, as Bonjour does by itself.
        self->Rename();
        avahi_entry_group_reset(group);
        self->AddService(avahi_entry_group_get_client(group));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->Report(avahi_client_errno(avahi_entry_group_get_client(group)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void Rename() {
    // Avahi counts up: "Tellivo" becomes "Tellivo #2", then "Tellivo #3". The returned text is
    // copied into name_ and released with Avahi's own free function.
    char* next = avahi_alternative_service_name(name_.c_str());
    if (next != nullptr) {
      logging::Printf("[discovery] service name %s in use, renamed to %s", name_.c_str(), next);
      name_ = next;
      avahi_free(next);
    }
  }

  // Runs on the poll thread (or inside avahi_client_new, before it starts).
  void AddService(AvahiClient* client) {
    // The client is passed in because client_ is still null while the callback runs inside
    // avahi_client_new. The group is created once and reused after a reset.
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client, &AvahiPublisher::OnGroup, this);
      if (group_ == nullptr) {
        Report(avahi_client_errno(client));
        return;
      }
    }
    // The running state can be entered again. A group that still has its entry is left alone,
    // while one that was reset is empty and gets the service anew.
    if (!avahi_entry_group_is_empty(group_)) return;
    for (;;) {
      int rc = avahi_entry_group_add_service_strlst(
          group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
          type_.c_str(), "local", nullptr, port_, txt_);
      // A clash with a service this daemon already holds shows up here at once; one found on the
      // network arrives later as the group's collision state.
      if (rc == AVAHI_ERR_COLLISION) {
        Rename();
        continue;
      }
      if (rc < 0) {
        Report(rc);
        return;
      }
      break;
    }
    int rc = avahi_entry_group_commit(group_);
    if (rc < 0) Report(rc);
  }

  std::string name_;
  std::string type_;
  uint16_t port_ = 0;
  Publisher::Report report_;
  AvahiStringList* txt_ = nullptr;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool started_ = false;
  std::atomic<bool> withdrawn_{false};
};

}  // namespace

std::unique_ptr<Publisher> NewAvahiPublisher() { return std::make_unique<AvahiPublisher>(); }

}  // namespace padwire::discovery
