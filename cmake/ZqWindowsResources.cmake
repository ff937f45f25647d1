# The Windows programs' resources, compiled with the resource compiler of the
# toolchain (windres): update_tool.exe gets the logo as its icon, both
# programs the project's one version. Included by the top-level
# CMakeLists.txt after the programs are defined.
# (The RC language is enabled by the top-level CMakeLists.txt before the
# programs' folder, whose targets compile the scripts.)
include_guard(GLOBAL)

set(ZQ_RC_DIR ${CMAKE_BINARY_DIR}/resources)
# Sizes up to 256 that the shell picks from (Explorer's views, the taskbar,
# the Start menu, the title bar); larger than the logo's 142 only enlarges it.
set(ZQ_ICO_SIZES 16 20 24 32 40 48 64 128)
set(ZQ_ICO ${ZQ_RC_DIR}/update_tool.ico)

# The icon is drawn by tools/make_icons.cpp, which must run where the build
# runs: in a cross build it is compiled with the host's compiler (one file,
# no library), on Windows as a program of this build.
if(CMAKE_CROSSCOMPILING)
  find_program(ZQ_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZQ_HOST_CXX)
    message(FATAL_ERROR "No C++ compiler for the build machine (c++, g++ or clang++) to draw the Windows icon with")
  endif()
  set(ZQ_MAKE_ICONS ${ZQ_RC_DIR}/make_icons_host)
  add_custom_command(OUTPUT ${ZQ_MAKE_ICONS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZQ_RC_DIR}
    COMMAND ${ZQ_HOST_CXX} -std=c++17 -O1 -o ${ZQ_MAKE_ICONS} ${PROJECT_SOURCE_DIR}/tools/make_icons.cpp
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_icons.cpp
    COMMENT "Compiling the icon drawer for the build machine"
    VERBATIM)
  set(ZQ_MAKE_ICONS_DEP ${ZQ_MAKE_ICONS})
else()
  add_executable(zq_make_icons EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/make_icons.cpp)
  set(ZQ_MAKE_ICONS $<TARGET_FILE:zq_make_icons>)
  set(ZQ_MAKE_ICONS_DEP zq_make_icons)
endif()
add_custom_command(OUTPUT ${ZQ_ICO}
  COMMAND ${ZQ_MAKE_ICONS} ${PROJECT_SOURCE_DIR}/src/Update_Interface.cpp ${ZQ_ICO} ${ZQ_ICO_SIZES}
  DEPENDS ${ZQ_MAKE_ICONS_DEP} ${PROJECT_SOURCE_DIR}/src/Update_Interface.cpp
  COMMENT "Drawing the Windows icon from the window's logo"
  VERBATIM)
add_custom_target(zq_windows_icon DEPENDS ${ZQ_ICO})

# The fourth number of a Windows version is the build; the project has three.
set(ZQ_RC_PATCH ${PROJECT_VERSION_PATCH})
if(ZQ_RC_PATCH STREQUAL "")
  set(ZQ_RC_PATCH 0)
endif()

# zq_rc(TARGET NAME DESCRIPTION ICON): the resource script of one program.
function(zq_rc target name description icon)
  set(ZQ_RC_NAME ${name})
  set(ZQ_RC_DESCRIPTION ${description})
  if(icon)
    set(ZQ_RC_ICON "1 ICON \"${icon}\"")
  else()
    set(ZQ_RC_ICON "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/update_tool.rc.in ${ZQ_RC_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${ZQ_RC_DIR}/${name}.rc)
  if(icon)
    add_dependencies(${target} zq_windows_icon)
    # A new logo recompiles the script that embeds it.
    if(NOT CMAKE_VERSION VERSION_LESS 3.18)
      set_source_files_properties(${ZQ_RC_DIR}/${name}.rc TARGET_DIRECTORY ${target}
        PROPERTIES OBJECT_DEPENDS ${icon})
    endif()
  endif()
endfunction()

if(TARGET update_tool)
  zq_rc(update_tool update_tool "ZQ Update Tool: firmware updates over LAN or COM port" ${ZQ_ICO})
endif()
if(TARGET zq_update)
  zq_rc(zq_update zq_update "ZQ Update Tool, command line" "")
endif()
