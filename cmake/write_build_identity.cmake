# cmake -DOUT=file.cpp -DVERSION=… -DENDPOINT=… [-DPUBKEY=… | -DPUBKEY_FILE=…] [-DCA_FILE=…]
#       -P cmake/write_build_identity.cmake
# Writes one executable's identity source. A key given as a file (one made during the build) is
# read here; the file may end in a line break.
if(DEFINED PUBKEY_FILE)
  file(READ "${PUBKEY_FILE}" PUBKEY)
  string(STRIP "${PUBKEY}" PUBKEY)
endif()
foreach(value VERSION ENDPOINT PUBKEY CA_FILE)
  foreach(forbidden "\"" "\\" "\n")
    string(FIND "${${value}}" "${forbidden}" found)
    if(NOT found EQUAL -1)
      message(FATAL_ERROR "the build identity's ${value} may not hold quotes, backslashes or line breaks")
    endif()
  endforeach()
endforeach()
set(KESTROVA_IDENTITY_VERSION "${VERSION}")
set(KESTROVA_IDENTITY_ENDPOINT "${ENDPOINT}")
set(KESTROVA_IDENTITY_PUBKEY "${PUBKEY}")
set(KESTROVA_IDENTITY_CA_FILE "${CA_FILE}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_identity.cpp.in" "${OUT}" @ONLY)
