// GoogleTest entry for the window tests: they need a QApplication (QML windows, styles)
// and render with the software backend so that grabbed frames can be checked headless.
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickStyle>
#include <QQuickWindow>

#include "app/ui/theme/app_theme.h"

int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  kavora::AppTheme::RegisterQmlType();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
