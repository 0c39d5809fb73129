# Deployment settings compiled into the program: the Ed25519 public key that every signature is
# checked with, the Fernet key for protected settings and the service code that switches
# verification off. None is committed. A value left unset is generated once for this build tree
# and kept in ${CMAKE_BINARY_DIR}/keys (the signing key beside it, for the tests and the demo).

set(KORVANE_SIGNATURE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key, 64 hexadecimal digits")
set(KORVANE_CRYPTO_KEY "" CACHE STRING "Fernet key, 44 characters of URL-safe Base64")
set(KORVANE_SERVICE_CODE "" CACHE STRING
    "Service code (18 printable ASCII characters) that switches verification off; generated when unset")
set(KORVANE_NO_SERVICE_CODE OFF CACHE BOOL "Build without a service code: verification always on")

set(KORVANE_KEYS_DIR ${CMAKE_BINARY_DIR}/keys)
set(KORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_generated_file ${KORVANE_KEYS_DIR}/generated.env)

if(NOT EXISTS ${_generated_file})
    find_program(KORVANE_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(NOT KORVANE_PYTHON3)
        find_program(KORVANE_PYTHON3 NAMES python3 REQUIRED)
    endif()
    execute_process(
        COMMAND ${KORVANE_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/gen_keys.py
        OUTPUT_VARIABLE _generated RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "Could not generate deployment keys (python3-cryptography missing?)")
    endif()
    file(MAKE_DIRECTORY ${KORVANE_KEYS_DIR})
    file(WRITE ${_generated_file} "${_generated}")
    file(CHMOD ${_generated_file} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

file(STRINGS ${_generated_file} _lines)
foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([A-Z_]+)=(.*)$")
        set(_gen_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
endforeach()

if(KORVANE_SIGNATURE_PUBLIC_KEY STREQUAL "")
    set(_public_key ${_gen_SIGNATURE_PUBLIC_KEY})
    file(WRITE ${KORVANE_KEYS_DIR}/signing_key.hex "${_gen_SIGNING_KEY}")
    file(CHMOD ${KORVANE_KEYS_DIR}/signing_key.hex PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Korvane: generated a signing key pair for this build tree "
                   "(private key in ${KORVANE_KEYS_DIR}/signing_key.hex)")
else()
    set(_public_key ${KORVANE_SIGNATURE_PUBLIC_KEY})
    file(REMOVE ${KORVANE_KEYS_DIR}/signing_key.hex)
endif()
if(NOT _public_key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "KORVANE_SIGNATURE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${_public_key}" _len)
if(NOT _len EQUAL 64)
    message(FATAL_ERROR "KORVANE_SIGNATURE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(TOLOWER "${_public_key}" _public_key)

if(KORVANE_CRYPTO_KEY STREQUAL "")
    set(_crypto_key ${_gen_CRYPTO_KEY})
    message(STATUS "Korvane: generated a Fernet key for this build tree")
else()
    set(_crypto_key ${KORVANE_CRYPTO_KEY})
endif()
if(NOT _crypto_key MATCHES "^[A-Za-z0-9_-]+=$")
    message(FATAL_ERROR "KORVANE_CRYPTO_KEY must be 44 characters of URL-safe Base64")
endif()
string(LENGTH "${_crypto_key}" _len)
if(NOT _len EQUAL 44)
    message(FATAL_ERROR "KORVANE_CRYPTO_KEY must be 44 characters of URL-safe Base64")
endif()

if(KORVANE_NO_SERVICE_CODE)
    set(_service_code "")
elseif(KORVANE_SERVICE_CODE STREQUAL "")
    set(_service_code "${_gen_SERVICE_CODE}")
    message(STATUS "Korvane: generated a service code for this build tree")
else()
    set(_service_code "${KORVANE_SERVICE_CODE}")
    string(LENGTH "${_service_code}" _len)
    if(NOT _len EQUAL 18 OR NOT _service_code MATCHES "^[!-~]+$")
        message(FATAL_ERROR "KORVANE_SERVICE_CODE must be 18 printable ASCII characters")
    endif()
endif()

# The values reach the test scripts through this file; never through the repository.
file(WRITE ${KORVANE_KEYS_DIR}/deployment.env
    "SIGNATURE_PUBLIC_KEY=${_public_key}\nCRYPTO_KEY=${_crypto_key}\nSERVICE_CODE=${_service_code}\n")
file(CHMOD ${KORVANE_KEYS_DIR}/deployment.env PERMISSIONS OWNER_READ OWNER_WRITE)

# Escape for a C++ raw string: service codes may hold quotes and backslashes.
set(KORVANE_DEPLOY_PUBLIC_KEY "${_public_key}")
set(KORVANE_DEPLOY_CRYPTO_KEY "${_crypto_key}")
set(KORVANE_DEPLOY_SERVICE_CODE "${_service_code}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/deployment.h.in ${KORVANE_GENERATED_DIR}/deployment.h @ONLY)
