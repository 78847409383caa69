// The bundled icons: every one renders in the colour asked for, the windows name only
// icons the set has, and a name that is not a plain icon name gives nothing.
#include "app/ui/theme/icon_provider.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <cstdlib>

namespace kavora {
namespace {

// Lists the icons in the resource folder by the name Render expects: chopping four characters
// turns "close.svg" into "close".
QStringList BundledIcons() {
  QStringList names;
  for (const QString& file : QDir(QStringLiteral(":/kavora/ui/icons")).entryList({"*.svg"})) {
    names.append(file.chopped(4));
  }
  return names;
}

TEST(IconProviderTest, EveryBundledIconRendersInTheColourAsked) {
  const QStringList names = BundledIcons();
  // Without this floor an empty listing would let the loop below pass without checking anything.
  ASSERT_GE(names.size(), 20);
  const QColor colour(0x8B, 0x93, 0xA1);
  for (const QString& name : names) {
    const QImage image = IconProvider::Render(name, colour, QSize(24, 24));
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    EXPECT_EQ(image.size(), QSize(24, 24));
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // Premultiplied channels are stored in 8 bits, so undoing the multiplication magnifies
        // rounding: one step is about 1.6 at alpha 160 but over 25 at alpha 10.
        if (pixel.alpha() < 160) continue;  // edges: rounding of premultiplied values
        ++opaque;
        // The differences of the three channels are added up, and the sum may reach 6.
        EXPECT_LE(std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                      std::abs(pixel.blue() - colour.blue()),
                  6)
            << name.toStdString() << " at " << x << "," << y << ": " << pixel.name().toStdString();
      }
    }
    // The colour check skips faint pixels, so a blank image would pass it; this asks for at least
    // five solid ones.
    EXPECT_GT(opaque, 4) << name.toStdString() << " draws nothing";
  }
}

TEST(IconProviderTest, AddressesAndRefusals) {
  IconProvider provider;
  QSize size;
  const QImage red = provider.requestImage(QStringLiteral("close/eb6c6b"), &size, QSize(32, 32));
  ASSERT_FALSE(red.isNull());
  EXPECT_EQ(size, QSize(32, 32));
  // A width alone gives a square.
  EXPECT_EQ(provider.requestImage(QStringLiteral("close/ffffff"), &size, QSize(18, 0)).size(),
            QSize(18, 18));
  // Each id fails at its own point: a well-formed name with no file, a name cut to ".." at the
  // first slash, an unreadable colour, a capital letter, a dot, and an empty name.
  for (const char* id : {"no_such_icon/ffffff", "../qml/MainWindow/ffffff", "close/notacolour",
                         "Close/ffffff", "close.svg/ffffff", ""}) {
    EXPECT_TRUE(provider.requestImage(QString::fromLatin1(id), &size, QSize(24, 24)).isNull())
        << id;
  }
}

// Each icon name written in the windows' QML (`iconName: "x"`, AppIcon's `name`, and the
// home screen's kinds) is one of the bundled set.
TEST(IconProviderTest, TheWindowsNameOnlyBundledIcons) {
  const QStringList names = BundledIcons();
  const QSet<QString> bundled(names.begin(), names.end());
  // Captures the rest of the line rather than one string, so both names in `iconName: on ? "a" :
  // "b"` are found by the literal pattern later. The multiline option makes ^ and $ work per line.
  const QRegularExpression icon_line(QStringLiteral(R"((?:\biconName|^\s*name)\s*:(.*)$)"),
                                     QRegularExpression::MultilineOption);
  // Takes the value of a `"key": "value"` pair with its quotes kept, because the literal pattern
  // needs them to find the name.
  const QRegularExpression kind_line(QStringLiteral(R"re("\w+"\s*:\s*("[a-z0-9_-]+"))re"));
  const QRegularExpression literal(QStringLiteral(R"re("([^"]*)")re"));
  int seen = 0;
  const QDir qml(QStringLiteral(":/kavora/ui/qml"));
  for (const QString& file : qml.entryList({"*.qml"})) {
    QFile source(qml.filePath(file));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << file.toStdString();
    const QString text = QString::fromUtf8(source.readAll());
    QStringList expressions;
    for (auto m = icon_line.globalMatch(text); m.hasNext();)
      expressions.append(m.next().captured(1));
    // Limited to this one file, since elsewhere any pair of quoted strings would be taken for an
    // icon name.
    if (file == QLatin1String("HomeIcon.qml")) {
      for (auto m = kind_line.globalMatch(text); m.hasNext();) {
        expressions.append(m.next().captured(1));
      }
    }
    for (const QString& expression : expressions) {
      for (auto m = literal.globalMatch(expression); m.hasNext();) {
        const QString name = m.next().captured(1);
        if (name.isEmpty()) continue;
        ++seen;
        EXPECT_TRUE(bundled.contains(name)) << file.toStdString() << ": " << name.toStdString();
      }
    }
  }
  // Guards the patterns themselves: if they stopped matching the QML, no name would be checked and
  // the loop would pass.
  EXPECT_GE(seen, 20);
}

}  // namespace
}  // namespace kavora
