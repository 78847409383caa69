// Helpers shared by the files of PluginsViewModel (plugins_view_model.cpp,
// plugins_marketplace.cpp, plugins_dialogs.cpp); not for use elsewhere.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "app/plugininstall/plugin_installer.h"
#include "firmware/base/error.h"

namespace kavora::plugins_view_model_internal {

using padwire::Error;

// The restore entries of the plugins that ship with the app, by their names here. Their
// ids are those of kBundledPluginIds, in its order: the build stops when the two differ.
struct Shipped {
  const char* id;
  const char* name;
};
inline constexpr Shipped kShipped[] = {{"com.kavora.hotkey", "Hotkey"},
                                       {"com.kavora.launch", "Launch App"}};

constexpr bool ListsEveryShippedId() {
  if (std::size(kShipped) != std::size(kBundledPluginIds)) return false;
  for (size_t i = 0; i < std::size(kShipped); ++i) {
    if (std::string_view(kShipped[i].id) != kBundledPluginIds[i]) return false;
  }
  return true;
}
static_assert(ListsEveryShippedId(), "kShipped must name each of kBundledPluginIds in order");

inline QString Text(const std::string& text) { return QString::fromStdString(text); }

// The store's, the approval step's and the reload rule's failures are state errors.
inline QString StateError(const Error& error) {
  return QStringLiteral("Bad state: ") + Text(error.message());
}

inline QVariantMap Block(const QString& text, const char* tone) {
  return {{QStringLiteral("text"), text}, {QStringLiteral("tone"), QString::fromLatin1(tone)}};
}

inline QVariantMap Button(const QString& label, const char* style) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("style"), QString::fromLatin1(style)}};
}

// `focus` is the index of the button that takes the keyboard focus when the dialog opens.
inline QVariantMap DialogLayout(const QString& title, int width, const QVariantList& blocks,
                                const QVariantList& buttons, int focus = 0) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("width"), width},
          {QStringLiteral("blocks"), blocks},
          {QStringLiteral("buttons"), buttons},
          {QStringLiteral("focusButton"), focus}};
}

}  // namespace kavora::plugins_view_model_internal
