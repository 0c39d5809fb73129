# Deployment settings compiled into the program: the Ed25519 public key that every signature is
# checked with, the Fernet key for protected settings and the service code that switches
# verification off. None is committed. A value left unset is generated once for this build tree
# and kept in ${CMAKE_BINARY_DIR}/keys (the signing key beside it, for the tests and the demo).

set(KORVANE_SIGNATURE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key, 64 hexadecimal digits")
set(KORVANE_CRYPTO_KEY "" CACHE STRING "Fernet key, 44 characters of URL-safe Base64")
set(KORVANE_SERVICE_CODE "" CACHE STRING
    "Service code (18 printable ASCII characters) that switches verification off; generated when unset")
set(KORVANE_NO_SERVICE_CODE OFF CACHE BOOL "Build without a service code: verification always on")
# The keys trusted to sign release records before any key rotation: the publisher's keys and an
# optional offline recovery key, of which a threshold must sign. Unset, the set is the signature
# key above alone.
set(KORVANE_TRUSTED_PUBLIC_KEYS "" CACHE STRING
    "Ed25519 public keys (64 hexadecimal digits each, ;-separated) trusted to sign release records")
set(KORVANE_RECOVERY_PUBLIC_KEY "" CACHE STRING "Offline recovery key added to the trusted keys")
set(KORVANE_TRUSTED_THRESHOLD 1 CACHE STRING "How many trusted keys must sign a release record")
set(KORVANE_REQUIRE_RELEASE_RECORD OFF CACHE BOOL
    "Refuse every manifest without a valid release record, from the first check on")
set(KORVANE_MINIMUM_SEQUENCE 0 CACHE STRING
    "Refuse release records whose sequence is lower than this (the publisher's at build time)")
# Keys the publisher has revoked by the time of this build: every installation this build runs in
# holds them revoked, even one whose trust state was lost or put back from an older backup.
set(KORVANE_REVOKED_KEY_IDS "" CACHE STRING
    "Key ids (16 lower-case hexadecimal digits each, ;-separated) revoked in every trust state")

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

function(korvane_check_public_key value name)
    string(LENGTH "${value}" _key_len)
    if(NOT value MATCHES "^[0-9a-fA-F]+$" OR NOT _key_len EQUAL 64)
        message(FATAL_ERROR "${name} must be 64 hexadecimal digits per key")
    endif()
endfunction()

if(KORVANE_TRUSTED_PUBLIC_KEYS STREQUAL "")
    set(_trusted_keys ${_public_key})
else()
    set(_trusted_keys)
    foreach(_key IN LISTS KORVANE_TRUSTED_PUBLIC_KEYS)
        korvane_check_public_key("${_key}" KORVANE_TRUSTED_PUBLIC_KEYS)
        string(TOLOWER "${_key}" _key)
        list(APPEND _trusted_keys ${_key})
    endforeach()
endif()
if(NOT KORVANE_RECOVERY_PUBLIC_KEY STREQUAL "")
    korvane_check_public_key("${KORVANE_RECOVERY_PUBLIC_KEY}" KORVANE_RECOVERY_PUBLIC_KEY)
    string(TOLOWER "${KORVANE_RECOVERY_PUBLIC_KEY}" _recovery_key)
    list(APPEND _trusted_keys ${_recovery_key})
endif()
list(REMOVE_DUPLICATES _trusted_keys)
list(LENGTH _trusted_keys _trusted_count)
if(NOT KORVANE_TRUSTED_THRESHOLD MATCHES "^[1-9][0-9]*$" OR
   KORVANE_TRUSTED_THRESHOLD GREATER _trusted_count OR _trusted_count GREATER 16)
    message(FATAL_ERROR "KORVANE_TRUSTED_THRESHOLD must be from 1 to the number of trusted keys "
                        "(${_trusted_count}, at most 16)")
endif()
# CMake's regular expressions have no counted repetition: the digits are counted apart.
string(LENGTH "${KORVANE_MINIMUM_SEQUENCE}" _sequence_digits)
if(NOT KORVANE_MINIMUM_SEQUENCE MATCHES "^(0|[1-9][0-9]*)$" OR _sequence_digits GREATER 18)
    message(FATAL_ERROR "KORVANE_MINIMUM_SEQUENCE must be a whole number below 10^18")
endif()
set(_revoked_ids)
foreach(_id IN LISTS KORVANE_REVOKED_KEY_IDS)
    if(NOT _id MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "KORVANE_REVOKED_KEY_IDS must be key ids of 16 lower-case "
                            "hexadecimal digits, ;-separated: '${_id}' is not one")
    endif()
    string(LENGTH "${_id}" _id_len)
    if(NOT _id_len EQUAL 16)
        message(FATAL_ERROR "KORVANE_REVOKED_KEY_IDS must be key ids of 16 lower-case "
                            "hexadecimal digits, ;-separated: '${_id}' is not one")
    endif()
    list(APPEND _revoked_ids ${_id})
endforeach()
string(REPLACE ";" "," KORVANE_DEPLOY_REVOKED_KEY_IDS "${_revoked_ids}")
string(REPLACE ";" "," KORVANE_DEPLOY_TRUSTED_KEYS "${_trusted_keys}")
set(KORVANE_DEPLOY_TRUSTED_THRESHOLD ${KORVANE_TRUSTED_THRESHOLD})
if(KORVANE_REQUIRE_RELEASE_RECORD)
    set(KORVANE_DEPLOY_REQUIRE_RECORD true)
else()
    set(KORVANE_DEPLOY_REQUIRE_RECORD false)
endif()
set(KORVANE_DEPLOY_MINIMUM_SEQUENCE ${KORVANE_MINIMUM_SEQUENCE})

# The values reach the test scripts through this file; never through the repository.
file(WRITE ${KORVANE_KEYS_DIR}/deployment.env
    "SIGNATURE_PUBLIC_KEY=${_public_key}\nCRYPTO_KEY=${_crypto_key}\nSERVICE_CODE=${_service_code}\n")
file(CHMOD ${KORVANE_KEYS_DIR}/deployment.env PERMISSIONS OWNER_READ OWNER_WRITE)

# Escape for a C++ raw string: service codes may hold quotes and backslashes.
set(KORVANE_DEPLOY_PUBLIC_KEY "${_public_key}")
set(KORVANE_DEPLOY_CRYPTO_KEY "${_crypto_key}")
set(KORVANE_DEPLOY_SERVICE_CODE "${_service_code}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/deployment.h.in ${KORVANE_GENERATED_DIR}/deployment.h @ONLY)
