# `cmake --install <build> --prefix <prefix>` lays the application out as:
#
#   <prefix>/lib/norva-desktop/            the installation, replaced whole by updates
#       norva-desktop                      the executable
#       libnorva-desktop-gtk.so            the window module (when built)
#       resources/                         the build's staged resource directory
#       icons/                             the application's icons
#       installation.json                  marks the directory as ours for the updater
#   <prefix>/bin/norva-desktop             -> ../lib/norva-desktop/norva-desktop
#   <prefix>/share/applications/norva-desktop.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/norva-desktop.png
#   <prefix>/share/metainfo/ai.tarvex.private.desktop.metainfo.xml   AppStream description
#   <prefix>/share/man/man1/norva-desktop.1                           the command line
#
# The installation lives in a directory of its own so that an update can swap
# it in one rename without touching anything else under the prefix. An update
# package (scripts/package) is that directory's contents.

set(NORVA_INSTALL_DIR lib/norva-desktop)

install(TARGETS norva-desktop RUNTIME DESTINATION ${NORVA_INSTALL_DIR})
if(TARGET norva-desktop-gtk)
  install(TARGETS norva-desktop-gtk LIBRARY DESTINATION ${NORVA_INSTALL_DIR})
endif()
# What the build staged (resources/ plus binaries/norva-gateway), permissions kept.
install(DIRECTORY ${PROJECT_BINARY_DIR}/resources/ DESTINATION ${NORVA_INSTALL_DIR}/resources USE_SOURCE_PERMISSIONS)

set(NORVA_ICONS 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico icon.png)
list(TRANSFORM NORVA_ICONS PREPEND ${PROJECT_SOURCE_DIR}/icons/)
install(FILES ${NORVA_ICONS} DESTINATION ${NORVA_INSTALL_DIR}/icons)
foreach(pair "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps RENAME norva-desktop.png)
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/installation.json
  CONTENT "{\"identifier\": \"ai.tarvex.private.desktop\", \"executable\": \"norva-desktop\", \"version\": \"@PROJECT_VERSION@\"}\n"
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/installation.json DESTINATION ${NORVA_INSTALL_DIR})

# The release date follows SOURCE_DATE_EPOCH when set, so that a package can be
# made again byte for byte.
string(TIMESTAMP NORVA_RELEASE_DATE "%Y-%m-%d" UTC)
foreach(file ai.tarvex.private.desktop.metainfo.xml norva-desktop.1)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${file} ${PROJECT_BINARY_DIR}/packaging/${file} @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/packaging/ai.tarvex.private.desktop.metainfo.xml DESTINATION share/metainfo)
install(FILES ${PROJECT_BINARY_DIR}/packaging/norva-desktop.1 DESTINATION share/man/man1)

# The command link and the menu entry point at the prefix given at install
# time, which may differ from the configured one.
set(NORVA_DESKTOP_NAME "NorvaAI Quorvane")
set(NORVA_DESKTOP_COMMENT "NorvaAI Advanced Local AI desktop — OpenAI proxy manager for frontier MoE")
string(CONFIGURE [=[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
  message(STATUS "Installing: ${root}/bin/norva-desktop")
  file(CREATE_LINK "../@NORVA_INSTALL_DIR@/norva-desktop" "${root}/bin/norva-desktop" SYMBOLIC)
  message(STATUS "Installing: ${root}/share/applications/norva-desktop.desktop")
  file(WRITE "${root}/share/applications/norva-desktop.desktop" "[Desktop Entry]
Type=Application
Name=@NORVA_DESKTOP_NAME@
Comment=@NORVA_DESKTOP_COMMENT@
Exec=\"${CMAKE_INSTALL_PREFIX}/bin/norva-desktop\"
Icon=norva-desktop
Terminal=false
Categories=Development;
Keywords=AI;LLM;OpenAI;GPU;gateway;
StartupWMClass=norva-desktop
")
]=] NORVA_INSTALL_LINKS @ONLY)
install(CODE "${NORVA_INSTALL_LINKS}")
