# Configures scratch build trees of this project with -DKORVANE_MINIMUM_SEQUENCE and checks what
# the generated deployment header holds, or that the configuration refuses the value.
#
#   cmake -DSOURCE_DIR=<source> -DSCRATCH_DIR=<empty folder> -DGENERATOR=<generator>
#         -P minimum_sequence_test.cmake

set(_failures 0)

function(configure_with value result_var output_var)
    set(_tree ${SCRATCH_DIR}/tree)
    file(REMOVE_RECURSE ${_tree})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${_tree} -G ${GENERATOR}
                "-DKORVANE_MINIMUM_SEQUENCE=${value}"
        RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    set(${result_var} ${_result} PARENT_SCOPE)
    set(${output_var} "${_out}${_err}" PARENT_SCOPE)
endfunction()

# (value, what the header's line must read)
foreach(_row IN ITEMS "100|100ULL" "0|0ULL" "999999999999999999|999999999999999999ULL")
    string(REPLACE "|" ";" _row "${_row}")
    list(GET _row 0 _value)
    list(GET _row 1 _expected)
    configure_with("${_value}" _result _output)
    set(_header ${SCRATCH_DIR}/tree/generated/deployment.h)
    if(NOT _result EQUAL 0 OR NOT EXISTS ${_header})
        message(SEND_ERROR "minimum sequence ${_value}: configuration failed:\n${_output}")
        continue()
    endif()
    file(READ ${_header} _text)
    if(NOT _text MATCHES "unsigned long long minimum_sequence = ${_expected};\n")
        message(SEND_ERROR "minimum sequence ${_value}: the header holds\n${_text}")
    endif()
endforeach()

foreach(_value IN ITEMS "1000000000000000000" "0100" "-1" "1e3" "")
    configure_with("${_value}" _result _output)
    if(_result EQUAL 0 OR NOT _output MATCHES "KORVANE_MINIMUM_SEQUENCE must be a whole number")
        message(SEND_ERROR "minimum sequence '${_value}' was not refused:\n${_output}")
    endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH_DIR}/tree)
