# Writes the header that holds the key text compiled into the programs: the
# keys that sign this build's update manifests, one "<id> <hex key> [channel]"
# a line (the form of the trusted-keys file scripts/package writes), or none.
#
#   cmake -DKEYS_FILE=<file or empty> -DOUT=<header> -P build_keys.cmake
#
# A file that is not such a list fails the build here, not the updater later.

set(head "# Keys that sign this build's update manifests: <id> <hex public key> [preview|release].\n")
if(KEYS_FILE STREQUAL "")
  set(text "${head}# This build carries none; BRINDLET_UPDATE_KEYS names a file of such lines.\n")
else()
  if(NOT EXISTS "${KEYS_FILE}" OR IS_DIRECTORY "${KEYS_FILE}")
    message(FATAL_ERROR "BRINDLET_UPDATE_KEYS_FILE: ${KEYS_FILE}: no such file")
  endif()
  file(SIZE "${KEYS_FILE}" size)
  if(size GREATER 65536)
    message(FATAL_ERROR "BRINDLET_UPDATE_KEYS_FILE: ${KEYS_FILE}: larger than 64 KiB")
  endif()
  file(READ "${KEYS_FILE}" keys)
  string(REPLACE "\r" "" keys "${keys}")
  # Each line: a comment, blank, or a key; the same rule the updater reads by.
  string(REPLACE ";" "\\;" lines "${keys}")
  string(REPLACE "\n" ";" lines "${lines}")
  set(number 0)
  set(count 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z0-9._-]+[ \t]+[0-9A-Fa-f]+([ \t]+(preview|release))?$")
      message(FATAL_ERROR "BRINDLET_UPDATE_KEYS_FILE: ${KEYS_FILE}: line ${number}: <id> <hex key> [preview|release]")
    endif()
    string(REGEX REPLACE "^[^ \t]+[ \t]+([0-9A-Fa-f]+).*$" "\\1" key "${line}")
    string(LENGTH "${key}" key_length)
    if(NOT key_length EQUAL 64)
      message(FATAL_ERROR "BRINDLET_UPDATE_KEYS_FILE: ${KEYS_FILE}: line ${number}: the key is 32 bytes of hex")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "BRINDLET_UPDATE_KEYS_FILE: ${KEYS_FILE}: names no key")
  endif()
  if(NOT keys MATCHES "\n$")
    string(APPEND keys "\n")
  endif()
  set(text "${head}${keys}")
endif()

# Every byte written as an escape: no text in the file can end the literal.
string(HEX "${text}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
set(content "// Written by the build from BRINDLET_UPDATE_KEYS_FILE; not edited by hand.\n#pragma once\n\n#include <string_view>\n\nnamespace brindlet_update::build {\ninline constexpr std::string_view key_text = \"${escaped}\";\n}  // namespace brindlet_update::build\n")
# Written only when it changes, so that a reconfigure rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
