# Writes the launcher entry at install time, with Exec naming the installed program.
# Runs inside cmake_install.cmake: CMAKE_INSTALL_PREFIX is the prefix being installed to.
set(program "${CMAKE_INSTALL_PREFIX}/bin/kavora-pc")
# A quoted Exec argument needs '"', '`', '$' and '\' escaped and '%' doubled; a prefix
# holding them (or control characters) is refused rather than written half-escaped.
if(program MATCHES "[\"`$\\\\%]" OR program MATCHES "[\t\n\r]")
  message(FATAL_ERROR "kavora-pc: the install prefix ${CMAKE_INSTALL_PREFIX} holds characters "
                      "that a desktop entry cannot carry; choose another prefix")
endif()
if(program MATCHES " ")
  set(KAVORA_EXEC "\"${program}\"")
else()
  set(KAVORA_EXEC "${program}")
endif()
set(KAVORA_TRY_EXEC "${program}")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.kavora.pcApp.desktop")
configure_file("${KAVORA_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
message(STATUS "Installing: ${entry}")
# In install_manifest.txt with the rest, so that removing what it lists uninstalls it.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
