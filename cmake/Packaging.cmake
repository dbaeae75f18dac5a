# Windows: the program's subsystem and resources (the zip is made by
# scripts/package). Linux: the Debian package, built by `cpack -G DEB`
# (scripts/package). The program,
# its settings, its data and its status file stay together in /opt/pbxcollector,
# as the service expects; the systemd unit is made by the same code the --install switch
# writes its unit with, so the two cannot differ but for the account.
if(WIN32)
  # A service shows no console window: pbxcollector.exe is a GUI program.
  target_link_options(pbxcollector PRIVATE -mwindows)
  include(cmake/WindowsResources.cmake)
  pbx_add_version_resource(pbxcollector pbxcollector.exe)
  # Its console twin pbxcollector.com, from the same sources: cmd prefers .com
  # to .exe when "pbxcollector" is typed, waits for it, shows its output in
  # place and sets %ERRORLEVEL% from its status.
  add_executable(pbxcollector_console src/main.cpp)
  set_target_properties(pbxcollector_console PROPERTIES OUTPUT_NAME pbxcollector SUFFIX .com)
  target_link_libraries(pbxcollector_console PRIVATE service platform)
  target_link_options(pbxcollector_console PRIVATE -static -mconsole)
  pbx_add_event_messages(pbxcollector_console ${PROJECT_SOURCE_DIR}/packaging/windows/messages.mc)
  pbx_add_version_resource(pbxcollector_console pbxcollector.com)
  return()
endif()

set(PBX_PACKAGE_FOLDER opt/pbxcollector)
set(PBX_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/debian)
set(PBX_PACKAGE_OUT ${PROJECT_BINARY_DIR}/package)
# The service's account cannot write the program's folder, so the package's
# settings put the status file in a folder postinst makes for that account
# (postinst and postrm name the same folder).
set(PBX_PACKAGE_STATUS_FILE /${PBX_PACKAGE_FOLDER}/status/pbxcollector.prom)

# A fully read-only global offset table, as Debian's own packages are linked.
target_link_options(pbxcollector PRIVATE -Wl,-z,relro -Wl,-z,now)

add_executable(packaged_unit ${PBX_PACKAGE_SOURCE}/packaged_unit.cpp)
target_link_libraries(packaged_unit PRIVATE platform)

find_program(PBX_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${PBX_PACKAGE_OUT}/MorvantiTCPServerService.service
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PBX_PACKAGE_OUT}
  COMMAND packaged_unit /${PBX_PACKAGE_FOLDER}/pbxcollector
          ${PBX_PACKAGE_OUT}/MorvantiTCPServerService.service
  DEPENDS packaged_unit
  COMMENT "Writing the packaged systemd unit"
  VERBATIM)
# Debian wants both compressed, without a time stamp (-n), so that the same
# sources give the same package.
foreach(page pbxcollector.8 changelog)
  add_custom_command(
    OUTPUT ${PBX_PACKAGE_OUT}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PBX_PACKAGE_OUT}
    COMMAND sh -c "${PBX_GZIP} -9n -c \"$0\" > \"$1\"" ${PBX_PACKAGE_SOURCE}/${page}
            ${PBX_PACKAGE_OUT}/${page}.gz
    DEPENDS ${PBX_PACKAGE_SOURCE}/${page}
    VERBATIM)
endforeach()
add_custom_command(
  OUTPUT ${PBX_PACKAGE_OUT}/pbxcollector.ini.example
  COMMAND ${CMAKE_COMMAND} -DEXAMPLE=${PROJECT_SOURCE_DIR}/packaging/example/pbxcollector.ini
          -DSTATUS_FILE=${PBX_PACKAGE_STATUS_FILE} -DOUTPUT=${PBX_PACKAGE_OUT}/pbxcollector.ini.example
          -P ${PROJECT_SOURCE_DIR}/cmake/PackagedExample.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/example/pbxcollector.ini
          ${PROJECT_SOURCE_DIR}/cmake/PackagedExample.cmake
  COMMENT "Writing the packaged example settings"
  VERBATIM)
add_custom_target(package_files ALL
  DEPENDS ${PBX_PACKAGE_OUT}/MorvantiTCPServerService.service
          ${PBX_PACKAGE_OUT}/pbxcollector.ini.example
          ${PBX_PACKAGE_OUT}/pbxcollector.8.gz ${PBX_PACKAGE_OUT}/changelog.gz)

install(TARGETS pbxcollector RUNTIME DESTINATION ${PBX_PACKAGE_FOLDER})
# On the administrator's path too; the program still finds its folder, since
# the system resolves the link when it starts the program.
file(MAKE_DIRECTORY ${PBX_PACKAGE_OUT})
file(CREATE_LINK /${PBX_PACKAGE_FOLDER}/pbxcollector ${PBX_PACKAGE_OUT}/pbxcollector SYMBOLIC)
install(FILES ${PBX_PACKAGE_OUT}/pbxcollector DESTINATION usr/sbin)
install(FILES ${PBX_PACKAGE_OUT}/pbxcollector.ini.example DESTINATION usr/share/pbxcollector)
install(FILES ${PBX_PACKAGE_OUT}/MorvantiTCPServerService.service DESTINATION lib/systemd/system)
install(FILES ${PBX_PACKAGE_OUT}/pbxcollector.8.gz DESTINATION usr/share/man/man8)
install(FILES ${PBX_PACKAGE_OUT}/changelog.gz ${PBX_PACKAGE_SOURCE}/copyright
        DESTINATION usr/share/doc/pbxcollector)
install(FILES ${PBX_PACKAGE_SOURCE}/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME pbxcollector)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pbxcollector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "collects the call records of telephone exchanges into files per site")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "pbxcollector receives the call-record text that telephone exchanges (PBXs)
send over TCP or UDP and keeps each site's stream in rotating files of its
own, for billing and traffic software to pick up. It runs unattended as the
systemd service MorvantiTCPServerService under a system account of its own.")
set(CPACK_PACKAGE_CONTACT "pbxcollector developers <maintainers@pbxcollector.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PBX_PACKAGE_SOURCE}/postinst ${PBX_PACKAGE_SOURCE}/prerm ${PBX_PACKAGE_SOURCE}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
