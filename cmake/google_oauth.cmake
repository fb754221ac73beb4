# The Google OAuth client of the installed application, registered by whoever
# builds the system. Kept out of the source: give them at configure time
# (-DARVELLE_GOOGLE_CLIENT_ID=... -DARVELLE_GOOGLE_CLIENT_SECRET=...); the
# environment variables of the same names override them at run time.
set(ARVELLE_GOOGLE_CLIENT_ID "" CACHE STRING "Google OAuth client id of the installed application")
set(ARVELLE_GOOGLE_CLIENT_SECRET "" CACHE STRING "Google OAuth client secret of the installed application")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/online/google_client.cpp PROPERTIES COMPILE_DEFINITIONS
  "ARVELLE_GOOGLE_CLIENT_ID_BUILD=\"${ARVELLE_GOOGLE_CLIENT_ID}\";ARVELLE_GOOGLE_CLIENT_SECRET_BUILD=\"${ARVELLE_GOOGLE_CLIENT_SECRET}\"")
