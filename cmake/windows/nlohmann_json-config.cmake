# nlohmann-json, header-only, for the Windows cross-build (see ../mingw-w64-x86_64.cmake).
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${TAVO_WINDOWS_PREFIX}/include)
endif()
set(nlohmann_json_FOUND TRUE)
