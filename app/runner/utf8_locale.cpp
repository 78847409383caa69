/*
 * Moves the process to a UTF-8 LC_CTYPE when its current one is not, trying locale names in turn
 * and asking the C library after each which character set is really in force.
 */
#include "app/runner/utf8_locale.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <string>

namespace kavora {

namespace {

bool Utf8Codeset() {
  const char* codeset = ::nl_langinfo(CODESET);
  return ::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "utf8") == 0;
}

}  // namespace

bool UseUtf8CharacterType() {
  if (Utf8Codeset()) return false;
  // "de_DE.ISO-8859-1" becomes "de_DE.UTF-8", keeping the language's conventions.
  const char* current = ::setlocale(LC_CTYPE, nullptr);
  std::string name = current != nullptr ? current : "";
  // Cutting at the first dot or @ drops a modifier too: "de_DE@euro" gives "de_DE.UTF-8", and "C"
  // gives "C.UTF-8".
  name = name.substr(0, name.find_first_of(".@"));
  for (const std::string& candidate : {name + ".UTF-8", std::string("C.UTF-8")}) {
    if (::setlocale(LC_CTYPE, candidate.c_str()) != nullptr && Utf8Codeset()) return true;
  }
  return false;
}

}  // namespace kavora
