# The Secret Service (gnome-keyring, KWallet...) through libsecret: the
# login keyring that holds the AI provider key and the Google tokens.
pkg_check_modules(ARVELLE_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(arvelle_lib PUBLIC PkgConfig::ARVELLE_LIBSECRET)
