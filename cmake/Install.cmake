# cmake --install: both programs to bin, the video decoder beside the desktop program (which looks
# for it there), the licences of Lato and DejaVu Sans Mono (the fonts themselves are compiled in),
# and a menu entry that starts the desktop program in its normal mode.
include(GNUInstallDirs)

if(TARGET tavrune-remote)
  install(TARGETS tavrune-remote tavrune-video-decoder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# tavrune-svc installs itself from winsvc/CMakeLists.txt.

set(TAVRUNE_LATO_COPYRIGHT /usr/share/doc/fonts-lato/copyright CACHE FILEPATH "Lato's licence text (SIL OFL)")
if(EXISTS ${TAVRUNE_LATO_COPYRIGHT})
  install(FILES ${TAVRUNE_LATO_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrune-remote/fonts-lato
          RENAME LICENSE)
endif()
set(TAVRUNE_DEJAVU_COPYRIGHT /usr/share/doc/fonts-dejavu-core/copyright CACHE FILEPATH
    "DejaVu Sans Mono's licence text (Bitstream Vera and public-domain changes)")
if(EXISTS ${TAVRUNE_DEJAVU_COPYRIGHT})
  install(FILES ${TAVRUNE_DEJAVU_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrune-remote/fonts-dejavu-core
          RENAME LICENSE)
endif()

# Exec names the installed binary; the prefix is taken at install time, so --prefix is honoured.
install(CODE "
  set(bin \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrune-remote\")
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/tavrune-remote.desktop\" entry)
  string(REPLACE \"@TAVRUNE_INSTALLED_BIN@\" \"\${bin}\" entry \"\${entry}\")
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  file(MAKE_DIRECTORY \"\${dest}\")
  file(WRITE \"\${dest}/tavrune-remote.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \${dest}/tavrune-remote.desktop\")
")
