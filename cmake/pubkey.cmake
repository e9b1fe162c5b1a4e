# The minisign public key that update packages and the catalog are checked
# against: base64 of the whole public-key file (comment line and key line).
# The default is the development key whose secret half is committed for the
# tests; a release build must pass its own with -DNORVA_UPDATER_PUBKEY=...

# Standard base64 (with padding) of a file's bytes, in pure CMake so the
# default needs no external program at configure time.
function(norva_base64_file path out_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR n "${hex_len} / 2")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(result "")
  set(i 0)
  while(i LESS n)
    set(group 0)
    set(count 0)
    foreach(k RANGE 0 2)
      math(EXPR idx "${i} + ${k}")
      if(idx LESS n)
        math(EXPR pos "${idx} * 2")
        string(SUBSTRING "${hex}" ${pos} 2 byte_hex)
        math(EXPR group "(${group} << 8) | 0x${byte_hex}")
        math(EXPR count "${count} + 1")
      else()
        math(EXPR group "${group} << 8")
      endif()
    endforeach()
    foreach(k RANGE 0 3)
      math(EXPR shift "18 - 6 * ${k}")
      if(k LESS_EQUAL count)
        math(EXPR c "(${group} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${c} 1 ch)
        string(APPEND result "${ch}")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 3")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

norva_base64_file("${PROJECT_SOURCE_DIR}/tests/fixtures/keys/dev.pub" NORVA_DEV_UPDATER_PUBKEY)
set(NORVA_UPDATER_PUBKEY "${NORVA_DEV_UPDATER_PUBKEY}" CACHE STRING
  "Base64 of the minisign public-key file that updates and the catalog are verified with")

# It ends up in a C++ string literal: only base64 characters may pass.
if(NOT NORVA_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]*=*$")
  message(FATAL_ERROR "NORVA_UPDATER_PUBKEY is not standard base64")
endif()
if(NORVA_UPDATER_PUBKEY STREQUAL NORVA_DEV_UPDATER_PUBKEY)
  message(STATUS "Updater public key: the development key (tests only; a release build must set NORVA_UPDATER_PUBKEY)")
endif()
