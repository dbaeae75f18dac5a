# The program's version resource and application manifest, compiled by windres
# into an object linked straight into the target, as the message resource is.
# `file_name` is the program file's own name, as its version resource gives it.
function(pbx_add_version_resource target file_name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-version)
  set(PBX_FILE_NAME ${file_name})
  set(PBX_MANIFEST ${out}/pbxcollector.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/pbxcollector.manifest ${PBX_MANIFEST}
                 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/pbxcollector.rc.in ${out}/version.rc @ONLY)
  add_custom_command(
    OUTPUT ${out}/version.res.o
    COMMAND ${CMAKE_RC_COMPILER} -i ${out}/version.rc -o ${out}/version.res.o
    DEPENDS ${out}/version.rc ${PBX_MANIFEST}
    COMMENT "Building the version resource and the manifest"
    VERBATIM)
  set_source_files_properties(${out}/version.res.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${out}/version.res.o)
endfunction()
