# Turns the web page into a C++ source file: cmake -DIN=<html> -DOUT=<cpp> -P embed.cmake
file(READ "${IN}" page)
string(FIND "${page}" ")tw_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from web/index.html at build time.\n"
  "#include \"serve/page.h\"\n\n"
  "namespace tarnwick::serve {\n"
  "const std::string_view kPageHTML = R\"tw_page(${page})tw_page\";\n"
  "}  // namespace tarnwick::serve\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
