# The event log finds an entry's text in the message resource of the file named
# by the source's EventMessageFile: the program itself. windmc turns the .mc
# file into a resource script and its binary table, windres into an object that
# is linked straight into the target (a resource in a static library would be
# dropped by the linker, nothing referring to it).
if(NOT CMAKE_MC_COMPILER)
  find_program(CMAKE_MC_COMPILER NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
endif()
if(NOT CMAKE_RC_COMPILER)
  find_program(CMAKE_RC_COMPILER NAMES x86_64-w64-mingw32-windres windres REQUIRED)
endif()

function(pbx_add_event_messages target mc_file)
  get_filename_component(name ${mc_file} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-messages)
  add_custom_command(
    OUTPUT ${out}/${name}.res.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${CMAKE_MC_COMPILER} -h ${out} -r ${out} ${mc_file}
    COMMAND ${CMAKE_RC_COMPILER} -I ${out} -i ${out}/${name}.rc -o ${out}/${name}.res.o
    DEPENDS ${mc_file}
    COMMENT "Building the event-log message resource ${name}"
    VERBATIM)
  set_source_files_properties(${out}/${name}.res.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${out}/${name}.res.o)
endfunction()
