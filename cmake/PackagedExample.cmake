# Makes the Debian package's example settings from the shared example: the same
# text, with the status file named in a folder of the service's account, since
# the program's own folder belongs to root. The Windows zip takes the shared
# example as it is.
# Usage: cmake -DEXAMPLE=<shared example> -DSTATUS_FILE=<path> -DOUTPUT=<file> -P PackagedExample.cmake
foreach(variable EXAMPLE STATUS_FILE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "PackagedExample.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ ${EXAMPLE} text)
# The lines go last in [TCP Server Service], before the blank line that opens
# [Sites].
set(anchor "\n\n[Sites]\n")
string(FIND "${text}" "${anchor}" first)
string(FIND "${text}" "${anchor}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "PackagedExample.cmake: ${EXAMPLE} has no single blank line before [Sites]")
endif()
string(
  REPLACE "${anchor}"
          "\n; The status file for monitoring and --status, in a folder the service's
; account owns (the program's folder is root's).
status_file=${STATUS_FILE}\n\n[Sites]\n"
          text "${text}")
file(WRITE ${OUTPUT} "${text}")
