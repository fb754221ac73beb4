# The window: GTK 3 and WebKitGTK, with the page of ui/ compiled in as a
# GResource bundle.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
target_link_libraries(arvelle_lib PUBLIC PkgConfig::GTK3 PkgConfig::WEBKITGTK)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(ARVELLE_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(ARVELLE_UI_XML ${ARVELLE_UI_DIR}/ui.gresource.xml)
set(ARVELLE_UI_C ${CMAKE_BINARY_DIR}/generated/arvelle_ui_resource.c)
file(GLOB ARVELLE_UI_FILES CONFIGURE_DEPENDS ${ARVELLE_UI_DIR}/*.html ${ARVELLE_UI_DIR}/*.js ${ARVELLE_UI_DIR}/*.css)
add_custom_command(
  OUTPUT ${ARVELLE_UI_C}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${ARVELLE_UI_C} --sourcedir=${ARVELLE_UI_DIR}
          --generate-source --c-name arvelle_ui --manual-register ${ARVELLE_UI_XML}
  DEPENDS ${ARVELLE_UI_XML} ${ARVELLE_UI_FILES}
  COMMENT "Embedding the page of ui/")
target_sources(arvelle_lib PRIVATE ${ARVELLE_UI_C})
