# HTTP and HTTPS for the Google, Ollama and AI-provider calls.
pkg_check_modules(ARVELLE_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(arvelle_lib PUBLIC PkgConfig::ARVELLE_CURL)
