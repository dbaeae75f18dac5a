# Third-party libraries, all from Debian packages (scripts/install-deps).
if(WIN32)
  # The mingw compiler does not search the host's /usr/include, and must not see
  # it: a folder of links offers it Debian's Asio headers and nothing else.
  find_path(PBX_HOST_ASIO_DIR asio.hpp PATHS /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(PBX_ASIO_LINKS ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${PBX_ASIO_LINKS})
  file(CREATE_LINK ${PBX_HOST_ASIO_DIR}/asio ${PBX_ASIO_LINKS}/asio SYMBOLIC)
  file(CREATE_LINK ${PBX_HOST_ASIO_DIR}/asio.hpp ${PBX_ASIO_LINKS}/asio.hpp SYMBOLIC)
  set(ASIO_INCLUDE_DIR ${PBX_ASIO_LINKS} CACHE PATH "Asio headers" FORCE)
endif()
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(asio INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(asio INTERFACE ws2_32 mswsock)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
