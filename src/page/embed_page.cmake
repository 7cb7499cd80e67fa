# cmake -DASSET=login.html -DSETTINGS=page_settings.cmake -DOUT=login_html.cpp -P embed_page.cmake
# Fills the build settings into the start page and writes it out as a byte array, so no text in the page
# can ever end a C++ literal early.
include(${SETTINGS})
file(READ ${ASSET} page)

string(FIND "${page}" "__CV_IPC_KEY__" first)
string(FIND "${page}" "__CV_IPC_KEY__" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${ASSET} must hold the IPC key placeholder exactly once")
endif()

function(html_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
foreach(var OFFICIAL_SITE PRIVATE_SITE OFFICIAL_NAME PRIVATE_NAME)
  html_escape(value "${${var}}")
  string(REPLACE "@CORVANE_${var}@" "${value}" page "${page}")
endforeach()
if(page MATCHES "@CORVANE_[A-Z_]+@")
  message(FATAL_ERROR "${ASSET} names a build setting the page build does not know: ${CMAKE_MATCH_0}")
endif()

string(HEX "${page}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from src/page/assets/login.html by embed_page.cmake; edit the page, not this file.
#include <string_view>

#include \"page/local_endpoint.h\"

namespace corvane {
namespace {
const unsigned char START_PAGE[] = {
${bytes}
};
}  // namespace

std::string_view start_page_template() {
    return {reinterpret_cast<const char*>(START_PAGE), sizeof START_PAGE};
}

}  // namespace corvane
")
