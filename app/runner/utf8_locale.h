// The app's character type is UTF-8 whatever locale it starts in.
#pragma once

namespace kavora {

// Called once the QApplication exists (its constructor applies the environment's locale).
// In a locale whose character set is not UTF-8 (no LANG at all, as a service or a bare
// container starts the app, or LANG=C), switches LC_CTYPE to the locale's UTF-8 form, or
// to C.UTF-8. Qt encodes texts as UTF-8 whatever the locale, but Xlib converts the window
// titles it puts in WM_NAME (which window lists and xdotool read) from the locale's
// character set: in the C locale "Kavora PC — Settings" reached the X server mangled.
// True when it switched.
bool UseUtf8CharacterType();

}  // namespace kavora
