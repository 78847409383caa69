// For tests: the main window's state holders on one bridge repository, wired in the
// root view's order, with every published state recorded.
#pragma once

#include <QTest>
#include <memory>

#include "app/bridge/bridge_repository.h"
#include "app/devices/device_list_cubit.h"
#include "app/pairing/bridge_service_cubit.h"
#include "app/pairing/compat.h"
#include "app/pairing/pairing_bloc.h"

namespace kavora::testing {

inline constexpr int kHolderWaitMs = 60000;

// Members are built in the order they are declared, and each holder gets plain pointers to ones
// declared before it. Moving a member can therefore hand out a pointer that is not set yet.
struct StateHolders {
  StateHolders(BridgeRepository::Options options, const PreferenceStore& store)
      : repository(std::make_unique<BridgeRepository>(std::move(options))),
        device_repository(std::make_unique<DeviceListRepository>(store)),
        device_lists(std::make_unique<DeviceListCubit>(device_repository.get())),
        compat(
            std::make_unique<CompatCubit>([r = repository.get()] { return r->firmwareVersion(); })),
        service(std::make_unique<BridgeServiceCubit>(repository.get(), device_lists.get())),
        connection(std::make_unique<ConnectionCubit>(repository.get(), service.get())),
        bloc(std::make_unique<PairingBloc>(repository.get(), compat.get(), device_lists.get(),
                                           service.get())) {
    // The recorders are connected once all holders exist, so the lists hold what is published
    // after construction and not the initial states.
    QObject::connect(bloc.get(), &PairingBloc::stateChanged,
                     [this](const PairingState& s) { states.append(s); });
    QObject::connect(service.get(), &BridgeServiceCubit::stateChanged,
                     [this](const BridgeServiceState& s) { service_states.append(s); });
    QObject::connect(repository.get(), &BridgeRepository::eventStream,
                     [this](const BridgeEvent& e) { event_types.append(e.type); });
    QObject::connect(connection.get(), &ConnectionCubit::stateChanged,
                     [this](bool c) { connected_seen |= c; });
    device_lists->ensureLoaded();
  }

  // The repository goes last: the holders hold on to it.
  ~StateHolders() {
    // Written out because the holders are used by one another: each goes before those it was
    // given. The device repository is left to the member destructors, after the list cubit that
    // reads it.
    bloc.reset();
    connection.reset();
    service.reset();
    compat.reset();
    device_lists.reset();
    repository.reset();
  }

  // Runs a start or stop and waits for it; the status it ended in.
  BridgeServiceStatus Run(void (BridgeServiceCubit::*action)(std::function<void()>)) {
    // The callback sets a local flag, so it must run before this returns. After a timeout the
    // check fails, but the current status is still returned.
    bool done = false;
    (service.get()->*action)([&] { done = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, kHolderWaitMs));
    return service->state().status;
  }

  template <typename S>
  bool Is() const {
    return std::holds_alternative<S>(bloc->state());
  }
  template <typename S>
  bool Showed() const {
    // Looks through the recorded history, where Is asks only about the present state. A test that
    // cares about one phase clears the list first.
    for (const PairingState& s : states) {
      if (std::holds_alternative<S>(s)) return true;
    }
    return false;
  }

  std::unique_ptr<BridgeRepository> repository;
  std::unique_ptr<DeviceListRepository> device_repository;
  std::unique_ptr<DeviceListCubit> device_lists;
  std::unique_ptr<CompatCubit> compat;
  std::unique_ptr<BridgeServiceCubit> service;
  std::unique_ptr<ConnectionCubit> connection;
  std::unique_ptr<PairingBloc> bloc;
  QList<PairingState> states;
  QList<BridgeServiceState> service_states;
  QStringList event_types;  // of every session event the repository delivered
  bool connected_seen = false;
};

}  // namespace kavora::testing
