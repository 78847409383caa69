// Host settings in the preference store ("host_settings.*"). Holds nothing itself: each
// call re-reads or writes the store, which other windows may change in between.
#pragma once

#include "app/settings/host_settings.h"
#include "app/settings/preference_store.h"
#include "firmware/base/error.h"

namespace kavora {

class SettingsRepository {
 public:
  explicit SettingsRepository(PreferenceStore store = PreferenceStore());

  // A newer schema, or intervals whose effective policy breaks the bounds, give the
  // defaults (every field).
  HostSettings load() const;
  // Writes schema 1 and every field and drops the obsolete "host_settings.debug".
  padwire::Error save(const HostSettings& settings) const;

 private:
  PreferenceStore store_;
};

}  // namespace kavora
