# How the desktop knows the application: one icon drawn as SVG, the PNG
# sizes made from it at build time (also compiled in as the window's icon),
# and the desktop entry. The window's WM class, the entry's name and
# StartupWMClass and the icon's name are all the identifier.
include(GNUInstallDirs)
set(ARVELLE_APP_ID com.tandrel.arvelle)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(ARVELLE_ICON_SVG ${CMAKE_SOURCE_DIR}/icons/${ARVELLE_APP_ID}.svg)
set(ARVELLE_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
# <pixels>:<file name>; 128x128@2x is the 256-pixel image.
set(ARVELLE_ICON_SIZES 32:32x32 128:128x128 256:128x128@2x)
set(ARVELLE_ICON_PNGS "")
set(ARVELLE_ICON_XML_FILES "")
foreach(entry ${ARVELLE_ICON_SIZES})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 pixels)
  list(GET parts 1 name)
  set(png ${ARVELLE_ICON_DIR}/${name}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARVELLE_ICON_DIR}
    COMMAND ${RSVG_CONVERT} --width=${pixels} --height=${pixels} --format=png --output=${png} ${ARVELLE_ICON_SVG}
    DEPENDS ${ARVELLE_ICON_SVG}
    COMMENT "Drawing the ${pixels}-pixel icon")
  list(APPEND ARVELLE_ICON_PNGS ${png})
  string(APPEND ARVELLE_ICON_XML_FILES "    <file>${name}.png</file>\n")
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${pixels}x${pixels}/apps
          RENAME ${ARVELLE_APP_ID}.png)
endforeach()
install(FILES ${ARVELLE_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The same images inside the executable, so that the window has its icon
# whether or not the icon theme knows it (a build tree, any prefix).
set(ARVELLE_ICONS_XML ${ARVELLE_ICON_DIR}/icons.gresource.xml)
file(WRITE ${ARVELLE_ICONS_XML}.in
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/tandrel/arvelle/icons\">\n"
  "${ARVELLE_ICON_XML_FILES}  </gresource>\n</gresources>\n")
configure_file(${ARVELLE_ICONS_XML}.in ${ARVELLE_ICONS_XML} COPYONLY)
set(ARVELLE_ICONS_C ${CMAKE_BINARY_DIR}/generated/arvelle_icons_resource.c)
add_custom_command(
  OUTPUT ${ARVELLE_ICONS_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${ARVELLE_ICONS_C} --sourcedir=${ARVELLE_ICON_DIR}
          --generate-source --c-name arvelle_icons --manual-register ${ARVELLE_ICONS_XML}
  DEPENDS ${ARVELLE_ICONS_XML} ${ARVELLE_ICON_PNGS}
  COMMENT "Embedding the window's icons")
target_sources(arvelle_lib PRIVATE ${ARVELLE_ICONS_C})

# The desktop entry names the installed executable by its full path, so an
# installation outside the search path starts from the menu too. The path
# is known only at install time (`cmake --install --prefix` may change it).
set(ARVELLE_DESKTOP_IN ${CMAKE_SOURCE_DIR}/data/${ARVELLE_APP_ID}.desktop.in)
install(CODE "
  set(ARVELLE_DESKTOP_TRYEXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/arvelle\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/desktop/exec_quoting.cmake\")
  desktop_exec_argument(ARVELLE_DESKTOP_EXEC \"\${ARVELLE_DESKTOP_TRYEXEC}\")
  desktop_string_value(ARVELLE_DESKTOP_TRYEXEC \"\${ARVELLE_DESKTOP_TRYEXEC}\")
  # Written beside its destination (so that installs to different prefixes
  # can run at once), then installed under its name.
  set(applications \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  set(written \"\$ENV{DESTDIR}\${applications}/.${ARVELLE_APP_ID}.desktop.new\")
  configure_file(\"${ARVELLE_DESKTOP_IN}\" \"\${written}\" @ONLY)
  file(INSTALL DESTINATION \"\${applications}\" TYPE FILE FILES \"\${written}\" RENAME ${ARVELLE_APP_ID}.desktop)
  file(REMOVE \"\${written}\")
")
