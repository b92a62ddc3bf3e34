# Sets up Wine for a test run, with WINEPREFIX, WINEARCH and the rest of the
# environment the tests run under:
#   cmake -P cmake/wine_prefix.cmake             a fresh prefix and a server
#   cmake -DSTOP=ON -P cmake/wine_prefix.cmake   ends that server
#
# The server and Wine's own background processes stay up for the whole test
# run: started by a test instead, they would inherit its output pipes (so
# the test would wait for them to end) and any resource limit it sets.
if(NOT DEFINED ENV{WINEPREFIX} OR "$ENV{WINEPREFIX}" STREQUAL "")
  message(FATAL_ERROR "WINEPREFIX is not set")
endif()
set(prefix "$ENV{WINEPREFIX}")
set(log "${prefix}.log")

if(STOP)
  execute_process(COMMAND wineserver -k OUTPUT_QUIET ERROR_QUIET)
  return()
endif()

function(wine_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    INPUT_FILE /dev/null OUTPUT_FILE "${log}.step" ERROR_FILE "${log}.step")
  file(READ "${log}.step" output)
  file(APPEND "${log}" "$ ${ARGN}\n${output}")
  file(REMOVE "${log}.step")
  if(NOT status EQUAL 0)
    file(READ "${log}" all)
    message(FATAL_ERROR "'${ARGN}' failed (${status}):\n${all}")
  endif()
endfunction()

# A server left running for an earlier prefix in that place would keep
# serving the removed one.
execute_process(COMMAND wineserver -k OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND wineserver -w OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE "${prefix}")
file(WRITE "${log}" "")

wine_step(wineboot -i)
# The first server saves the new prefix as it ends; the one that stays for
# the tests outlives the last test by a minute at most.
wine_step(wineserver -w)
wine_step(wineserver -p60)
wine_step(wineboot)
