// AppTheme.dark: the one dark theme of all three windows. QML reads it as the singleton
// `AppTheme` of the module "Kavora"; one instance per engine.
#pragma once

#include <QColor>
#include <QObject>

namespace kavora {

class AppTheme : public QObject {
  Q_OBJECT
  // Colours.
  Q_PROPERTY(QColor accent MEMBER accent_ CONSTANT)
  // Fills that carry a label: a shade deeper than the accent so white text reads on it.
  Q_PROPERTY(QColor accentFill MEMBER accent_fill_ CONSTANT)
  Q_PROPERTY(QColor onAccent MEMBER on_accent_ CONSTANT)
  Q_PROPERTY(QColor background MEMBER background_ CONSTANT)
  Q_PROPERTY(QColor surface MEMBER surface_ CONSTANT)
  Q_PROPERTY(QColor surfaceLow MEMBER surface_low_ CONSTANT)
  Q_PROPERTY(QColor text MEMBER text_ CONSTANT)
  Q_PROPERTY(QColor muted MEMBER muted_ CONSTANT)
  Q_PROPERTY(QColor outline MEMBER outline_ CONSTANT)
  Q_PROPERTY(QColor error MEMBER error_ CONSTANT)
  // The red tile behind an error-coloured label (the stop button).
  Q_PROPERTY(QColor errorFill MEMBER error_fill_ CONSTANT)
  Q_PROPERTY(QColor warning MEMBER warning_ CONSTANT)
  // Shapes.
  Q_PROPERTY(int cardRadius MEMBER card_radius_ CONSTANT)
  Q_PROPERTY(int buttonRadius MEMBER button_radius_ CONSTANT)
  Q_PROPERTY(int dialogRadius MEMBER dialog_radius_ CONSTANT)
  Q_PROPERTY(int messageRadius MEMBER message_radius_ CONSTANT)
  Q_PROPERTY(int outlineWidth MEMBER outline_width_ CONSTANT)
  Q_PROPERTY(int buttonMinHeight MEMBER button_min_height_ CONSTANT)
  Q_PROPERTY(int buttonPaddingH MEMBER button_padding_h_ CONSTANT)
  Q_PROPERTY(int buttonPaddingV MEMBER button_padding_v_ CONSTANT)
  Q_PROPERTY(int buttonLabelSize MEMBER button_label_size_ CONSTANT)
  // Type scale (pixel sizes).
  Q_PROPERTY(int displaySmall MEMBER display_small_ CONSTANT)
  Q_PROPERTY(int headlineMedium MEMBER headline_medium_ CONSTANT)
  Q_PROPERTY(int titleLarge MEMBER title_large_ CONSTANT)
  Q_PROPERTY(int titleMedium MEMBER title_medium_ CONSTANT)
  Q_PROPERTY(int bodyLarge MEMBER body_large_ CONSTANT)
  Q_PROPERTY(int bodyMedium MEMBER body_medium_ CONSTANT)
  Q_PROPERTY(int bodySmall MEMBER body_small_ CONSTANT)
  Q_PROPERTY(int labelLarge MEMBER label_large_ CONSTANT)
  Q_PROPERTY(int labelMedium MEMBER label_medium_ CONSTANT)
  Q_PROPERTY(int labelSmall MEMBER label_small_ CONSTANT)
  Q_PROPERTY(int themeAnimationMs MEMBER theme_animation_ms_ CONSTANT)

 public:
  explicit AppTheme(QObject* parent = nullptr) : QObject(parent) {}

  // Registers the singleton for every engine created afterwards.
  static void RegisterQmlType();

  QColor accent() const { return accent_; }
  QColor accentFill() const { return accent_fill_; }
  QColor onAccent() const { return on_accent_; }
  QColor background() const { return background_; }
  QColor surface() const { return surface_; }
  QColor text() const { return text_; }
  QColor muted() const { return muted_; }
  QColor outline() const { return outline_; }
  QColor error() const { return error_; }
  QColor errorFill() const { return error_fill_; }
  QColor warning() const { return warning_; }

 private:
  QColor accent_{0x3C, 0x82, 0xF6};
  QColor accent_fill_{0x2B, 0x6B, 0xE8};
  QColor on_accent_{0xFF, 0xFF, 0xFF};
  QColor background_{0x0A, 0x0A, 0x0A};
  QColor surface_{0x1E, 0x1E, 0x1E};
  QColor surface_low_{0x14, 0x14, 0x14};
  QColor text_{0xE5, 0xE7, 0xEB};
  // Lighter than the original grey (#4B5563, 2.2:1 on a card): it must read at 4.5:1 on
  // every surface it stands on.
  QColor muted_{0x8B, 0x93, 0xA1};
  QColor outline_{0x26, 0x27, 0x2A};
  QColor error_{0xEB, 0x6C, 0x6B};
  QColor error_fill_{0x42, 0x22, 0x22};
  QColor warning_{0xF5, 0x9E, 0x0B};
  int card_radius_ = 12;
  int button_radius_ = 12;
  int dialog_radius_ = 12;
  int message_radius_ = 8;
  int outline_width_ = 1;
  int button_min_height_ = 48;
  int button_padding_h_ = 20;
  int button_padding_v_ = 12;
  int button_label_size_ = 16;
  int display_small_ = 28;
  int headline_medium_ = 22;
  int title_large_ = 20;
  int title_medium_ = 16;
  int body_large_ = 16;
  int body_medium_ = 14;
  int body_small_ = 13;
  int label_large_ = 14;
  int label_medium_ = 12;
  int label_small_ = 11;
  int theme_animation_ms_ = 200;
};

}  // namespace kavora
