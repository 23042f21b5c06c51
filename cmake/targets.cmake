# random_walk_target_field(TOOLCHAIN_FILE COLUMN OUT): sets OUT to COLUMN of
# the row of the table of machine targets for TOOLCHAIN_FILE, as the
# table's reader, targets.sh, gives it; a table that the reader refuses,
# or one without such a row, stops the configure with its message.
function(random_walk_target_field toolchain_file column out)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/targets.sh toolchain
            ${column}
    OUTPUT_VARIABLE rows
    ERROR_VARIABLE problem
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${problem}")
  endif()
  get_filename_component(toolchain_name "${toolchain_file}" NAME)
  string(REPLACE "\n" ";" rows "${rows}")
  foreach(row IN LISTS rows)
    if(row MATCHES "^([^\t]*)\t(.*)$")
      get_filename_component(name "${CMAKE_MATCH_1}" NAME)
      if(name STREQUAL toolchain_name)
        set(${out}
            "${CMAKE_MATCH_2}"
            PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "targets.tsv has no row for ${toolchain_name}")
endfunction()
