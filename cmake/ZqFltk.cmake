# FLTK 1.3 for the Windows window, built by this build from FLTK's source.
# Included by the top-level CMakeLists.txt for a Windows build of the window.
#
#   -DZQ_FLTK_SOURCE=PATH     FLTK's release archive (.tar.gz, .tar.bz2, .zip)
#                             or its unpacked folder (the one holding FL/Fl.H)
#   -DZQ_FLTK_SHA256=HEX      the SHA-256 an archive must have (default: that of
#                             the 1.3.8 source release the project is tested with)
#
# Without ZQ_FLTK_SOURCE nothing is built here and the window takes the FLTK
# that find_package finds (MSYS2's FLTK 1.3 package on Windows itself).
#
# An archive is checked and unpacked when the build is configured (once per
# archive sum); FLTK's own CMake build then runs as an ExternalProject when the
# window is first built, and only its core library (libfltk.a) is made: no
# tests, no examples, no fluid, no OpenGL, no image libraries (the window's
# logo is an RGB image in memory). The result is the imported target zq_fltk,
# which carries FLTK's headers and the Windows libraries FLTK needs.
include_guard(GLOBAL)
include(ExternalProject)

set(ZQ_FLTK_SOURCE "" CACHE FILEPATH
  "FLTK 1.3 source for the Windows window: the release archive or its unpacked folder")
set(ZQ_FLTK_SHA256 "e30db0c7670ca4852d33cb5ee6690f7e975aaab4c1b6a03e2222eec7155efb13" CACHE STRING
  "SHA-256 that the FLTK source archive must have")
set(ZQ_FLTK_DOWNLOAD "https://www.fltk.org/software.php (release 1.3.8, the source .tar.gz)")

if(NOT ZQ_FLTK_SOURCE)
  return()
endif()

get_filename_component(_zq_fltk_given "${ZQ_FLTK_SOURCE}" ABSOLUTE)
if(NOT EXISTS "${_zq_fltk_given}")
  message(FATAL_ERROR "ZQ_FLTK_SOURCE: ${_zq_fltk_given} does not exist. FLTK's source archive is "
                      "published on ${ZQ_FLTK_DOWNLOAD}.")
endif()

set(ZQ_FLTK_DIR ${CMAKE_BINARY_DIR}/fltk)

if(IS_DIRECTORY "${_zq_fltk_given}")
  set(_zq_fltk_src "${_zq_fltk_given}")
else()
  # The archive's sum first: an archive that is not the one expected is never
  # unpacked, let alone compiled into the program.
  file(SHA256 "${_zq_fltk_given}" _zq_fltk_sum)
  string(TOLOWER "${ZQ_FLTK_SHA256}" _zq_fltk_want)
  if(NOT _zq_fltk_sum STREQUAL _zq_fltk_want)
    message(FATAL_ERROR "ZQ_FLTK_SOURCE: ${_zq_fltk_given} has the SHA-256 ${_zq_fltk_sum}, "
                        "not ${_zq_fltk_want} (ZQ_FLTK_SHA256). Take FLTK's release archive from "
                        "${ZQ_FLTK_DOWNLOAD}, or set ZQ_FLTK_SHA256 to the sum published with it.")
  endif()
  # Unpacked once per archive: a later configure with the same archive keeps
  # the tree, so FLTK is not rebuilt.
  set(_zq_fltk_stamp ${ZQ_FLTK_DIR}/source.sha256)
  set(_zq_fltk_old "")
  if(EXISTS ${_zq_fltk_stamp})
    file(READ ${_zq_fltk_stamp} _zq_fltk_old)
  endif()
  if(NOT _zq_fltk_old STREQUAL _zq_fltk_sum)
    message(STATUS "Unpacking FLTK from ${_zq_fltk_given}")
    file(REMOVE_RECURSE ${ZQ_FLTK_DIR})
    file(ARCHIVE_EXTRACT INPUT "${_zq_fltk_given}" DESTINATION ${ZQ_FLTK_DIR}/source)
    file(WRITE ${_zq_fltk_stamp} "${_zq_fltk_sum}")
  endif()
  # The release's one top folder (fltk-1.3.8/), or the files at the top.
  file(GLOB _zq_fltk_tops LIST_DIRECTORIES true ${ZQ_FLTK_DIR}/source/*/FL/Fl.H)
  if(EXISTS ${ZQ_FLTK_DIR}/source/FL/Fl.H)
    set(_zq_fltk_src ${ZQ_FLTK_DIR}/source)
  elseif(_zq_fltk_tops)
    list(GET _zq_fltk_tops 0 _zq_fltk_top)
    get_filename_component(_zq_fltk_src ${_zq_fltk_top} DIRECTORY)
    get_filename_component(_zq_fltk_src ${_zq_fltk_src} DIRECTORY)
  else()
    set(_zq_fltk_src ${ZQ_FLTK_DIR}/source)
  endif()
endif()

# FLTK 1.3, and its CMake build: 1.4 has other headers and another build.
set(_zq_fltk_enum ${_zq_fltk_src}/FL/Enumerations.H)
if(NOT EXISTS ${_zq_fltk_enum} OR NOT EXISTS ${_zq_fltk_src}/CMakeLists.txt)
  message(FATAL_ERROR "ZQ_FLTK_SOURCE: no FLTK source tree in ${_zq_fltk_given} (FL/Enumerations.H and "
                      "CMakeLists.txt not found). FLTK's source archive is published on ${ZQ_FLTK_DOWNLOAD}.")
endif()
file(STRINGS ${_zq_fltk_enum} _zq_fltk_version REGEX "^#define FL_(MAJOR|MINOR)_VERSION[ \t]+[0-9]+")
string(REGEX REPLACE ".*FL_MAJOR_VERSION[ \t]+([0-9]+).*FL_MINOR_VERSION[ \t]+([0-9]+).*" "\\1.\\2"
  _zq_fltk_version "${_zq_fltk_version}")
if(NOT _zq_fltk_version STREQUAL "1.3")
  message(FATAL_ERROR "ZQ_FLTK_SOURCE: ${_zq_fltk_given} is FLTK ${_zq_fltk_version}; "
                      "the window needs FLTK 1.3 (${ZQ_FLTK_DOWNLOAD})")
endif()

set(_zq_fltk_build ${ZQ_FLTK_DIR}/build)
set(_zq_fltk_lib ${_zq_fltk_build}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}fltk${CMAKE_STATIC_LIBRARY_SUFFIX})
set(_zq_fltk_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POLICY_DEFAULT_CMP0077=NEW
  -DOPTION_BUILD_SHARED_LIBS=OFF
  -DFLTK_BUILD_TEST=OFF
  -DFLTK_BUILD_EXAMPLES=OFF
  -DOPTION_USE_GL=OFF
  -DOPTION_CAIRO=OFF
  -DOPTION_USE_SVG=OFF
  -DOPTION_BUILD_HTML_DOCUMENTATION=OFF
  -DOPTION_BUILD_PDF_DOCUMENTATION=OFF
  # Never a zlib, PNG or JPEG library of the system: the core library needs
  # none, and nothing of the host may slip into a Windows program.
  -DOPTION_USE_SYSTEM_ZLIB=OFF
  -DOPTION_USE_SYSTEM_LIBPNG=OFF
  -DOPTION_USE_SYSTEM_LIBJPEG=OFF)
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND _zq_fltk_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
else()
  list(APPEND _zq_fltk_args -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
endif()
foreach(launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${launcher})
    list(APPEND _zq_fltk_args -D${launcher}=${${launcher}})
  endif()
endforeach()

# Built with the same generator, and only the core library's target: FLTK's
# own "all" would also make fluid and the bundled image libraries. Under make
# the sub-build joins the outer make's job slots (-jN reaches it).
if(CMAKE_GENERATOR MATCHES "Make")
  set(_zq_fltk_make "$(MAKE)" fltk)
else()
  set(_zq_fltk_make ${CMAKE_COMMAND} --build <BINARY_DIR> --target fltk)
endif()
ExternalProject_Add(zq_fltk_build
  SOURCE_DIR ${_zq_fltk_src}
  BINARY_DIR ${_zq_fltk_build}
  PREFIX ${ZQ_FLTK_DIR}/ep
  CMAKE_ARGS ${_zq_fltk_args}
  BUILD_COMMAND ${_zq_fltk_make}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_zq_fltk_lib}
  LOG_CONFIGURE ON
  LOG_OUTPUT_ON_FAILURE ON
  USES_TERMINAL_BUILD OFF)

# The headers: FLTK's FL/ folder and the one header its build generates
# (FL/abi-version.h); the folder is made now, since an imported target may
# only name folders that exist.
file(MAKE_DIRECTORY ${_zq_fltk_build}/FL)
add_library(zq_fltk STATIC IMPORTED GLOBAL)
set_target_properties(zq_fltk PROPERTIES
  IMPORTED_LOCATION ${_zq_fltk_lib}
  INTERFACE_INCLUDE_DIRECTORIES "${_zq_fltk_build};${_zq_fltk_src}"
  # What FLTK's Windows code calls: OLE (drag and drop, the native file
  # chooser), the common controls and dialogs, GDI, the shell, Winsock
  # (Fl::add_fd).
  INTERFACE_LINK_LIBRARIES "ole32;oleaut32;uuid;comctl32;comdlg32;gdi32;user32;shell32;advapi32;ws2_32")
add_dependencies(zq_fltk zq_fltk_build)

# For src/CMakeLists.txt, as find_package(FLTK) would set them.
set(FLTK_FOUND TRUE)
set(FLTK_INCLUDE_DIR "")
set(FLTK_LIBRARIES zq_fltk)
set(ZQ_FLTK_SOURCE_TREE ${_zq_fltk_src})
