# Windows: the program's subsystem and resources (the zip is made by
# scripts/package). Linux: the Debian package, built by `cpack -G DEB`
# (scripts/package): the program in /usr/sbin, its settings a conffile in
# /etc/pbxcollector, its data, status and cursor files in /var/lib/pbxcollector,
# and the hardened unit pbxcollector.service (packaging/systemd), which runs
# it with --config.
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

set(PBX_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/debian)
set(PBX_PACKAGE_OUT ${PROJECT_BINARY_DIR}/package)
# Where the packaged settings put the instance's files: the folder of the
# unit's StateDirectory= (postinst and postrm name the same folders).
set(PBX_PACKAGE_STATE /var/lib/pbxcollector)

# A fully read-only global offset table, as Debian's own packages are linked
# (scripts/package adds the rest of dpkg-buildflags' hardening).
target_link_options(pbxcollector PRIVATE -Wl,-z,relro -Wl,-z,now)

find_program(PBX_GZIP gzip REQUIRED)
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
  OUTPUT ${PBX_PACKAGE_OUT}/pbxcollector.ini
  COMMAND ${CMAKE_COMMAND} -DEXAMPLE=${PROJECT_SOURCE_DIR}/packaging/example/pbxcollector.ini
          -DSTATE=${PBX_PACKAGE_STATE} -DOUTPUT=${PBX_PACKAGE_OUT}/pbxcollector.ini
          -P ${PROJECT_SOURCE_DIR}/cmake/PackagedExample.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/example/pbxcollector.ini
          ${PROJECT_SOURCE_DIR}/cmake/PackagedExample.cmake
  COMMENT "Writing the packaged settings"
  VERBATIM)
add_custom_target(package_files ALL
  DEPENDS ${PBX_PACKAGE_OUT}/pbxcollector.ini ${PBX_PACKAGE_OUT}/pbxcollector.8.gz
          ${PBX_PACKAGE_OUT}/changelog.gz)

install(TARGETS pbxcollector RUNTIME DESTINATION usr/sbin)
# The settings as a conffile, and the same text where postinst tells an
# untouched conffile from the administrator's.
install(FILES ${PBX_PACKAGE_OUT}/pbxcollector.ini DESTINATION etc/pbxcollector)
install(FILES ${PBX_PACKAGE_OUT}/pbxcollector.ini DESTINATION usr/share/pbxcollector
        RENAME pbxcollector.ini.example)
install(FILES ${PBX_PACKAGE_SOURCE}/opt-layout-settings.awk DESTINATION usr/share/pbxcollector)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/pbxcollector.service
        DESTINATION lib/systemd/system)
install(FILES ${PBX_PACKAGE_OUT}/pbxcollector.8.gz DESTINATION usr/share/man/man8)
install(FILES ${PBX_PACKAGE_OUT}/changelog.gz ${PBX_PACKAGE_SOURCE}/copyright
        DESTINATION usr/share/doc/pbxcollector)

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
systemd service pbxcollector (also known as MorvantiTCPServerService) under
a system account of its own, with its settings in /etc/pbxcollector and its
files in /var/lib/pbxcollector.")
set(CPACK_PACKAGE_CONTACT "pbxcollector developers <maintainers@pbxcollector.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PBX_PACKAGE_SOURCE}/conffiles ${PBX_PACKAGE_SOURCE}/preinst ${PBX_PACKAGE_SOURCE}/postinst
    ${PBX_PACKAGE_SOURCE}/prerm ${PBX_PACKAGE_SOURCE}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
