/*
 * Copies the repository's two lists into one state and signals it when it differs from the last.
 * Changes publish only after the repository has saved them without error.
 */
#include "app/devices/device_list_cubit.h"

namespace kavora {

DeviceListCubit::DeviceListCubit(DeviceListRepository* repository, QObject* parent)
    : QObject(parent), repository_(repository) {}

void DeviceListCubit::PublishFromRepository() {
  DeviceListState next{repository_->whitelist(), repository_->blacklist(), true};
  // Devices compare by id, so a new name or version alone sends no signal, and state_ keeps the
  // older texts. The loaded flag makes the first publish count even with empty lists.
  if (next == state_) return;
  state_ = std::move(next);
  emit stateChanged(state_);
}

void DeviceListCubit::ensureLoaded() {
  repository_->ensureLoaded();
  PublishFromRepository();
}

padwire::Error DeviceListCubit::addToWhitelist(const Device& device) {
  padwire::Error error = repository_->addToWhitelist(device);
  if (!error) PublishFromRepository();
  return error;
}

padwire::Error DeviceListCubit::addToBlacklist(const Device& device) {
  padwire::Error error = repository_->addToBlacklist(device);
  if (!error) PublishFromRepository();
  return error;
}

padwire::Error DeviceListCubit::removeFromBlacklist(const QString& device_id) {
  padwire::Error error = repository_->removeFromBlacklist(device_id);
  if (!error) PublishFromRepository();
  return error;
}

QString DeviceListCubit::actionFor(const QString& device_id) {
  return repository_->actionFor(device_id);
}

}  // namespace kavora
