# The page's file reader and media source (src/shell/web_process/): a WebKit web extension
# that the page's web process loads from the resource folder's
# web-extensions folder, built there in the build tree and installed into
# share/arvelle/web-extensions.
pkg_check_modules(WEBKIT_WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
pkg_check_modules(GSTREAMER_BASE REQUIRED IMPORTED_TARGET gstreamer-base-1.0)
add_library(arvelle_page_reader MODULE
  ${CMAKE_SOURCE_DIR}/src/shell/web_process/page_reader.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/web_process/asset_media_source.cpp)
set_target_properties(arvelle_page_reader PROPERTIES
  PREFIX "lib" OUTPUT_NAME arvelle-page-reader
  LIBRARY_OUTPUT_DIRECTORY ${ARVELLE_RESOURCE_DIR_BUILD}/web-extensions
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(arvelle_page_reader PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The package a GStreamer plugin names (the module is one, see
# asset_media_source.cpp).
target_compile_definitions(arvelle_page_reader PRIVATE PACKAGE="arvelle")
target_link_libraries(arvelle_page_reader PRIVATE PkgConfig::WEBKIT_WEB_EXTENSION PkgConfig::GSTREAMER_BASE)
# WebKit's web process is no sanitized program, and a sanitized module
# cannot be loaded into it: the reader is built without the sanitizers.
target_compile_options(arvelle_page_reader PRIVATE -fno-sanitize=all)
target_link_options(arvelle_page_reader PRIVATE -fno-sanitize=all)
# The window does not start without it.
add_dependencies(arvelle_lib arvelle_page_reader)
install(TARGETS arvelle_page_reader LIBRARY DESTINATION share/arvelle/web-extensions)
