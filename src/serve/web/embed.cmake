# Turns the web page into a C++ source file: cmake -DIN=<html> -DOUT=<cpp> -P embed.cmake
# Also writes the Content-Security-Policy source of the page's one inline script
# ('sha256-<base64 digest>'), so the policy admits that script and nothing else.
file(READ "${IN}" page)
string(FIND "${page}" ")tw_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw-string delimiter")
endif()

string(FIND "${page}" "<script>" open)
string(FIND "${page}" "<script>" lastOpen REVERSE)
string(FIND "${page}" "</script>" close)
if(open EQUAL -1 OR close EQUAL -1 OR NOT open EQUAL lastOpen)
  message(FATAL_ERROR "the page must hold exactly one inline <script> element")
endif()
math(EXPR start "${open} + 8")
math(EXPR length "${close} - ${start}")
string(SUBSTRING "${page}" ${start} ${length} script)
# The server replaces this placeholder in the page; inside the script it would change the
# script's hash after the fact.
string(FIND "${script}" "__LANG__" langInScript)
if(NOT langInScript EQUAL -1)
  message(FATAL_ERROR "the page's script must not contain the language placeholder")
endif()

# Base64 of the SHA-256 digest, from its hexadecimal form.
string(SHA256 hex "${script}")
set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(b64 "")
# 32 bytes: ten groups of three, then two bytes and one "=".
foreach(group RANGE 0 10)
  math(EXPR at "${group} * 6")
  if(group LESS 10)
    string(SUBSTRING "${hex}" ${at} 6 chunk)
    set(chars 4)
  else()
    string(SUBSTRING "${hex}" ${at} 4 chunk)
    string(APPEND chunk "00")
    set(chars 3)
  endif()
  math(EXPR bits "0x${chunk}")
  foreach(shift 18 12 6 0)
    if(chars GREATER 0)
      math(EXPR index "(${bits} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      string(APPEND b64 "${c}")
      math(EXPR chars "${chars} - 1")
    endif()
  endforeach()
endforeach()
string(APPEND b64 "=")

file(WRITE "${OUT}.tmp"
  "// Generated from web/index.html at build time.\n"
  "#include \"serve/page.h\"\n\n"
  "namespace tarnwick::serve {\n"
  "const std::string_view kPageHTML = R\"tw_page(${page})tw_page\";\n"
  "const std::string_view kPageScriptHash = \"sha256-${b64}\";\n"
  "}  // namespace tarnwick::serve\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
