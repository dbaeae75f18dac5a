# Makes the Debian package's settings from the shared example: the same text,
# every key commented out at its default, but for the three that say where the
# instance keeps its files, set to the folder of the unit's StateDirectory=
# (the defaults, beside the settings file, would be in /etc). The Windows zip
# takes the shared example as it is.
# Usage: cmake -DEXAMPLE=<shared example> -DSTATE=<folder> -DOUTPUT=<file> -P PackagedExample.cmake
foreach(variable EXAMPLE STATE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "PackagedExample.cmake: ${variable} is not set")
  endif()
endforeach()

file(READ ${EXAMPLE} text)
function(replace_once from to)
  string(FIND "${text}" "${from}" first)
  string(FIND "${text}" "${from}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "PackagedExample.cmake: ${EXAMPLE} does not hold \"${from}\" once")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${text}")
  set(text "${replaced}" PARENT_SCOPE)
endfunction()

replace_once("; pbxcollector settings. The service reads this file once per start, from the
; folder that holds the program; restart the service after a change."
             "; pbxcollector settings. The service (pbxcollector.service) reads this file
; once per start, given by --config; restart the service after a change.")
replace_once(";status_file=pbxcollector.prom\n"
             "; The package's place for it (the unit's StateDirectory=):
status_file=${STATE}/pbxcollector.prom\n")
replace_once(";data_folder=data\n" "; The package's place for it:
data_folder=${STATE}/data\n")
replace_once(";state_file=pbxcollector.cursors\n" "; The package's place for it:
state_file=${STATE}/pbxcollector.cursors\n")
file(WRITE ${OUTPUT} "${text}")
