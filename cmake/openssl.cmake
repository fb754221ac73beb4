# SHA-256 and the random source of the Google sign-in's PKCE values.
pkg_check_modules(ARVELLE_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(arvelle_lib PUBLIC PkgConfig::ARVELLE_LIBCRYPTO)
