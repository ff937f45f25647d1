# Installing and packaging, included by the top-level CMakeLists.txt after
# the targets are defined.
#
#   cmake --install build [--prefix DIR]    programs, desktop entry, icons, AppStream
#                                           metadata, manual pages, bash completion, the
#                                           rollout playbook, copyright, changelog
#   (cd build && cpack -G DEB)              Debian package (Linux build)
#   (cd build-windows && cpack -G ZIP)      update_tool.exe, zq_update.exe and a README
#   (cd build-windows && cpack -G NSIS64)   the same as a Windows installer (makensis)
#
# Everything carries the project's one version (project(... VERSION ...)); the
# release date below goes into the changelog, the metadata and the manuals.
include(GNUInstallDirs)

# Release moment, 2026-12-15 12:00 UTC, in seconds since 1970: also handed to
# help2man as SOURCE_DATE_EPOCH, so a rebuild makes the same manual page.
set(ZQ_RELEASE_EPOCH 1797336000)
set(ZQ_DEB_PACKAGE zq-update-tool)
set(ZQ_MAINTAINER "ZQ Update Tool developers <update-tool@example.com>")
set(ZQ_APPSTREAM_ID com.example.zq.update_tool)
# Icon sizes up to the logo's own width (142): larger ones would only enlarge it.
set(ZQ_ICON_SIZES 16 22 24 32 48 64 128)
set(ZQ_PKG_DIR ${CMAKE_BINARY_DIR}/packaging)
set(ZQ_PKG_SRC ${PROJECT_SOURCE_DIR}/packaging)

set(_zq_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${ZQ_RELEASE_EPOCH})
string(TIMESTAMP ZQ_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ZQ_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_zq_saved_epoch}")

set(CPACK_PACKAGE_NAME ${ZQ_DEB_PACKAGE})
set(CPACK_PACKAGE_VENDOR "ZQ")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZQ_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for ZQ devices over LAN or serial port")
set(CPACK_STRIP_FILES ON)

# Everything that goes into a package and is made by the build; built with
# `all` and on its own by `--target zq_package_files`.
add_custom_target(zq_package_files ALL)

if(WIN32)
  # The Windows programs: a zip to unpack anywhere (update_tool.exe beside
  # zq_update.exe, with a README), and an installer (NSIS, by makensis) that
  # puts both under Program Files, the window into the Start menu with a
  # console opened in the install folder beside it (zq_update.exe there, or
  # by its full path from any console), and an uninstaller into the system's
  # list of programs. The system's PATH is left alone: the installer's PATH
  # editing cuts a PATH longer than its 1024-character strings. Without FLTK for Windows
  # (ZQ_FLTK_SOURCE) the window is missing from both, and the README says how
  # to build it.
  #   (cd build-windows && cpack -G ZIP)     (cd build-windows && cpack -G NSIS64)
  install(TARGETS zq_update RUNTIME DESTINATION .)
  add_dependencies(zq_package_files zq_update)
  set(ZQ_WINDOWS_WINDOW OFF)
  if(TARGET update_tool)
    set(ZQ_WINDOWS_WINDOW ON)
    install(TARGETS update_tool RUNTIME DESTINATION .)
    add_dependencies(zq_package_files update_tool)
  endif()
  configure_file(${ZQ_PKG_SRC}/README-windows.txt.in ${ZQ_PKG_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${ZQ_PKG_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zq_update-${PROJECT_VERSION}-win64)

  # The installer: 64-bit (wine64 and 64-bit Windows run it natively), into
  # "Program Files\ZQ Update Tool".
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "ZQ Update Tool")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "ZQ Update Tool")
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_PACKAGE_NAME "ZQ Update Tool ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "ZQ Update Tool")
  set(CPACK_NSIS_MODIFY_PATH OFF)
  # An earlier installation is uninstalled before the new one is written, by
  # the lines below rather than CPack's own (CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL),
  # which, where the earlier folder was removed by hand and only its entry in
  # the list of programs is left, shows "Uninstall failed." in a message box
  # that waits for a click even in a silent install (/S), and refuses to
  # install at all. Here an entry whose uninstaller is gone is nothing to
  # uninstall (the installation replaces the entry), and every message box
  # has its silent answer (/SD): a silent install never waits.
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL OFF)
  set(zq_nsis_uninstall_before [=[
  ReadRegStr $0 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "UninstallString"
  StrCmp $0 "" zq_earlier_done
  ; The entry's path is quoted: unquoted here.
  StrCpy $2 $0 1 0
  StrCmp $2 "$\"" 0 +2
  StrCpy $0 $0 "" 1
  StrCpy $2 $0 1 -1
  StrCmp $2 "$\"" 0 +2
  StrCpy $0 $0 -1
  IfFileExists "$0" 0 zq_earlier_done
  MessageBox MB_YESNOCANCEL|MB_ICONEXCLAMATION "@CPACK_NSIS_PACKAGE_NAME@ is already installed. $\n$\nDo you want to uninstall the old version before installing the new one?" /SD IDYES IDYES zq_earlier_uninstall IDNO zq_earlier_done
  Abort
zq_earlier_uninstall:
  ClearErrors
  StrLen $2 "\@CPACK_NSIS_UNINSTALL_NAME@.exe"
  StrCpy $3 $0 -$2
  ; Run in place (_?=), so that it is waited for.
  ExecWait '"$0" /S _?=$3'
  IfErrors 0 zq_earlier_done
  MessageBox MB_OK|MB_ICONSTOP "Uninstall failed." /SD IDOK
  Abort
zq_earlier_done:
  ; The old uninstaller may have removed the folder made for this one.
  SetOutPath "$INSTDIR"
]=])
  set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
  string(CONFIGURE "${zq_nsis_uninstall_before}" CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS @ONLY)
  set(CPACK_NSIS_CONTACT ${ZQ_MAINTAINER})
  if(ZQ_WINDOWS_WINDOW)
    # (A menu link, not CPACK_PACKAGE_EXECUTABLES, which expects bin\.)
    set(CPACK_NSIS_MENU_LINKS update_tool.exe "ZQ Update Tool")
    set(CPACK_NSIS_INSTALLED_ICON_NAME update_tool.exe)
    set(CPACK_NSIS_MUI_ICON ${CMAKE_BINARY_DIR}/resources/update_tool.ico)
    set(CPACK_NSIS_MUI_UNIICON ${CMAKE_BINARY_DIR}/resources/update_tool.ico)
  endif()
  # The extra lines hold quotes, which reach the installer's script only
  # written out verbatim.
  set(CPACK_VERBATIM_VARIABLES ON)
  set(CPACK_NSIS_CREATE_ICONS_EXTRA
    "CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\ZQ Update Tool command line.lnk\" \"$SYSDIR\\cmd.exe\" `/K cd /d \"$INSTDIR\"`")
  set(CPACK_NSIS_DELETE_ICONS_EXTRA
    "Delete \"$SMPROGRAMS\\$MUI_TEMP\\ZQ Update Tool command line.lnk\"")
  include(CPack)
  return()
endif()

set(ZQ_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZQ_DEB_PACKAGE})
find_program(ZQ_GZIP gzip)
if(NOT ZQ_GZIP)
  message(FATAL_ERROR "gzip is needed for the manual pages and the changelog")
endif()

# A file made at build time, gzipped as Debian wants it (-n: no name or time
# stamp inside, so the same input gives the same bytes).
function(zq_gzip_file in out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${in} ${out}.tmp
    COMMAND ${ZQ_GZIP} -9nf ${out}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp.gz ${out}
    DEPENDS ${in}
    VERBATIM)
endfunction()

# --- Programs ----------------------------------------------------------------------
# (update_tool's rule is beside its target in src/.)
if(TARGET update_tool)
  add_dependencies(zq_package_files update_tool)
endif()
install(TARGETS zq_update)
add_dependencies(zq_package_files zq_update)

# --- Desktop entry and AppStream metadata -----------------------------------------------
# The entry starts the program by its full path, which tells it where it was
# installed (a folder the user cannot write: it then keeps its settings in the
# user's configuration folder); the program started by a bare name uses the
# current folder instead. The path is only known when installing (a package
# installs under another prefix than the build's default).
install(CODE "
  file(READ \"${ZQ_PKG_SRC}/update_tool.desktop.in\" entry)
  string(REPLACE \"@ZQ_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" entry \"\${entry}\")
  file(WRITE \"${ZQ_PKG_DIR}/update_tool.desktop\" \"\${entry}\")
")
install(FILES ${ZQ_PKG_DIR}/update_tool.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
configure_file(${ZQ_PKG_SRC}/update_tool.metainfo.xml.in
  ${ZQ_PKG_DIR}/${ZQ_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${ZQ_PKG_DIR}/${ZQ_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)

# --- Icons, drawn from the window's logo pixels -------------------------------------------
if(NOT TARGET make_icons)
  add_executable(make_icons EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/make_icons.cpp)
endif()
set(ZQ_ICON_FILES)
foreach(size ${ZQ_ICON_SIZES})
  list(APPEND ZQ_ICON_FILES ${ZQ_PKG_DIR}/icons/${size}x${size}.png)
  install(FILES ${ZQ_PKG_DIR}/icons/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
    RENAME update_tool.png)
endforeach()
add_custom_command(OUTPUT ${ZQ_ICON_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZQ_PKG_DIR}/icons
  COMMAND make_icons ${PROJECT_SOURCE_DIR}/src/Update_Interface.cpp ${ZQ_PKG_DIR}/icons ${ZQ_ICON_SIZES}
  DEPENDS make_icons ${PROJECT_SOURCE_DIR}/src/Update_Interface.cpp
  COMMENT "Drawing the icons from the window's logo"
  VERBATIM)

# --- Manual pages ----------------------------------------------------------------------
set(ZQ_MAN_DIR ${CMAKE_INSTALL_MANDIR}/man1)
configure_file(${ZQ_PKG_SRC}/update_tool.1.in ${ZQ_PKG_DIR}/update_tool.1 @ONLY)
zq_gzip_file(${ZQ_PKG_DIR}/update_tool.1 ${ZQ_PKG_DIR}/update_tool.1.gz)
set(ZQ_GENERATED ${ZQ_ICON_FILES} ${ZQ_PKG_DIR}/update_tool.1.gz)
install(FILES ${ZQ_PKG_DIR}/update_tool.1.gz DESTINATION ${ZQ_MAN_DIR})

# zq_update's page is made from its own help, the program's and each
# command's (cmake/ZqUpdateManual.cmake), so it cannot fall behind the
# program; not for a cross build, whose program does not run here.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(ZQ_HELP2MAN help2man)
  if(ZQ_HELP2MAN)
    add_custom_command(OUTPUT ${ZQ_PKG_DIR}/zq_update.1
      COMMAND ${CMAKE_COMMAND}
        -DPROGRAM=$<TARGET_FILE:zq_update>
        -DHELP2MAN=${ZQ_HELP2MAN}
        -DINCLUDE=${ZQ_PKG_SRC}/zq_update.h2m
        -DVERSION=${PROJECT_VERSION}
        -DEPOCH=${ZQ_RELEASE_EPOCH}
        -DWORK=${ZQ_PKG_DIR}/zq_update_man
        -DOUT=${ZQ_PKG_DIR}/zq_update.1
        -P ${PROJECT_SOURCE_DIR}/cmake/ZqUpdateManual.cmake
      DEPENDS zq_update ${ZQ_PKG_SRC}/zq_update.h2m ${PROJECT_SOURCE_DIR}/cmake/ZqUpdateManual.cmake
      COMMENT "Writing zq_update's manual page from its help"
      VERBATIM)
    zq_gzip_file(${ZQ_PKG_DIR}/zq_update.1 ${ZQ_PKG_DIR}/zq_update.1.gz)
    list(APPEND ZQ_GENERATED ${ZQ_PKG_DIR}/zq_update.1.gz)
    install(FILES ${ZQ_PKG_DIR}/zq_update.1.gz DESTINATION ${ZQ_MAN_DIR})
    # (tests/CMakeLists.txt names the page for the test that compares it
    # with the program's help.)
  else()
    message(WARNING "help2man not found (package help2man): zq_update gets no manual page")
  endif()
endif()

# --- Shell completion and the fleet rollout ------------------------------------------------
# bash-completion loads a command's completion from this folder on its first use.
install(FILES ${ZQ_PKG_SRC}/zq_update.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME zq_update)
# The Ansible playbook that rolls an update out to many stations in waves.
install(FILES ${PROJECT_SOURCE_DIR}/fleet/ansible/rollout.yml ${PROJECT_SOURCE_DIR}/fleet/ansible/README.md
  ${PROJECT_SOURCE_DIR}/fleet/ansible/inventory.example.ini
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${ZQ_DEB_PACKAGE}/ansible)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/fleet/ansible/templates
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${ZQ_DEB_PACKAGE}/ansible)

# --- Copyright and changelog --------------------------------------------------------------
configure_file(${ZQ_PKG_SRC}/changelog.in ${ZQ_PKG_DIR}/changelog @ONLY)
zq_gzip_file(${ZQ_PKG_DIR}/changelog ${ZQ_PKG_DIR}/changelog.gz)
list(APPEND ZQ_GENERATED ${ZQ_PKG_DIR}/changelog.gz)
install(FILES ${ZQ_PKG_SRC}/copyright ${ZQ_PKG_DIR}/changelog.gz DESTINATION ${ZQ_DOC_DIR})

add_custom_target(zq_package_generated DEPENDS ${ZQ_GENERATED})
add_dependencies(zq_package_files zq_package_generated)

# --- Debian package ---------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed through DESTDIR, so that the install prefix seen while installing
# is /usr (the desktop entry's path), not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION
  "Writes new firmware into the flash memory of ZQ devices, over LAN (TCP)
or an RS232 or USB serial port, from an Intel HEX update file with one
section per device model. update_tool is the window; zq_update does the
same from the command line, for scripts and many devices at once.")
include(CPack)
