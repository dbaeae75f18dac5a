# The files made from the setting table: docs/settings.md and the example
# settings file whole, the man page between its two marker lines.
# MODE=check fails naming each file that differs from what settings_docs
# prints; MODE=write rewrites those.
# Usage: cmake -DSETTINGS_DOCS=<program> -DSOURCE=<source tree> -DMODE=check|write -P SettingsDocs.cmake
foreach(variable SETTINGS_DOCS SOURCE MODE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "SettingsDocs.cmake: ${variable} is not set")
  endif()
endforeach()

set(begin_marker ".\\\" settings: begin (generated from the setting table: do not edit by hand)\n")
set(end_marker ".\\\" settings: end\n")

function(generated what out)
  execute_process(COMMAND ${SETTINGS_DOCS} ${what} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "settings_docs ${what} failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(stale "")
function(compare file wanted)
  set(path ${SOURCE}/${file})
  set(present "")
  if(EXISTS ${path})
    file(READ ${path} present)
  endif()
  if(present STREQUAL wanted)
    return()
  endif()
  if(MODE STREQUAL "write")
    file(WRITE ${path} "${wanted}")
    message(STATUS "wrote ${file}")
  else()
    set(stale "${stale} ${file}" PARENT_SCOPE)
  endif()
endfunction()

generated(markdown markdown)
compare(docs/settings.md "${markdown}")
generated(example example)
compare(packaging/example/pbxcollector.ini "${example}")

set(page_file packaging/debian/pbxcollector.8)
file(READ ${SOURCE}/${page_file} page)
string(FIND "${page}" "${begin_marker}" first)
string(FIND "${page}" "${end_marker}" last)
if(first EQUAL -1 OR last EQUAL -1 OR last LESS first)
  message(FATAL_ERROR "${page_file} lacks the marker lines ${begin_marker} and ${end_marker}")
endif()
string(LENGTH "${begin_marker}" begin_length)
math(EXPR after_begin "${first} + ${begin_length}")
string(SUBSTRING "${page}" 0 ${after_begin} head)
string(SUBSTRING "${page}" ${last} -1 tail)
generated(man section)
compare(${page_file} "${head}${section}${tail}")

if(stale)
  message(FATAL_ERROR
    "stale, not what the setting table gives:${stale}\n"
    "run scripts/update-settings-docs (or build the target settings_docs_update) and commit the result")
endif()
