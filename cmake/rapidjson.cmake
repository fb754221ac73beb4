# RapidJSON's SAX reader (header only) reads JSON from outside the process.
find_package(RapidJSON REQUIRED)
target_include_directories(arvelle_lib PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
