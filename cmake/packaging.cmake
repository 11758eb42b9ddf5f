# The Debian package (make package): the window and the CLI, the udev rule, a
# desktop entry, the icons, the man pages. tonvale-demo stays out: its test
# hooks (smoke probe, remote debugging) are for the test suite, and a look
# without hardware is `make demo` or `tonvale-cli --simulate`. Configured with
# -DTONVALE_PACKAGE=ON on the release preset; scripts/package builds the
# targets below and CPack packs them without building anything else.
option(TONVALE_PACKAGE "Install rules and CPack settings for the Debian package" OFF)
if(NOT TONVALE_PACKAGE OR APPLE)
  return()
endif()
if(NOT TARGET tonvale OR NOT TARGET tonvale-cli)
  message(FATAL_ERROR "The package needs the window (Qt 6 WebEngine) and the CLI")
endif()
find_program(HELP2MAN help2man REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GZIP gzip REQUIRED)
include(GNUInstallDirs)

# The package is built from named targets, not from `all` (tests, benchmarks).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging/linux)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(logo ${CMAKE_SOURCE_DIR}/ui/logo.svg)
set(maintainer "Tonvale Suite maintainers <tonvale@klemora.example>")

# The CLI's man page, from its own --help.
add_custom_command(
  OUTPUT ${pkg_out}/tonvale-cli.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
          "--name=service tool for USB audio DSP controllers" --output=${pkg_out}/tonvale-cli.1
          $<TARGET_FILE:tonvale-cli>
  COMMAND ${GZIP} -9nf ${pkg_out}/tonvale-cli.1
  DEPENDS tonvale-cli
  COMMENT "Man page of tonvale-cli"
  VERBATIM)
set(pkg_files ${pkg_out}/tonvale-cli.1.gz)
# The window's, written by hand: it takes no options.
foreach(page tonvale)
  add_custom_command(
    OUTPUT ${pkg_out}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}
    COMMAND ${GZIP} -9nc ${pkg_src}/${page}.1 > ${pkg_out}/${page}.1.gz
    DEPENDS ${pkg_src}/${page}.1)
  list(APPEND pkg_files ${pkg_out}/${page}.1.gz)
endforeach()

# The logo in every hicolor size a desktop asks for, and as SVG.
foreach(size 16 24 32 48 64 128 256 512)
  set(png ${pkg_out}/icons/${size}x${size}/tonvale.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${logo}
    DEPENDS ${logo}
    VERBATIM)
  list(APPEND pkg_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${logo} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tonvale.svg)

# A native package's changelog: this version only.
string(TIMESTAMP pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${pkg_out}/changelog
     "tonvale (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${maintainer}  ${pkg_date}\n")
add_custom_command(
  OUTPUT ${pkg_out}/changelog.gz
  COMMAND ${GZIP} -9nkf ${pkg_out}/changelog
  DEPENDS ${pkg_out}/changelog
  VERBATIM)
list(APPEND pkg_files ${pkg_out}/changelog.gz)

add_custom_target(tonvale_package_files DEPENDS ${pkg_files})

install(TARGETS tonvale tonvale-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# /usr/lib/udev/rules.d: read by udev whether or not /lib is merged into /usr.
install(FILES ${pkg_src}/70-tonvale.rules DESTINATION lib/udev/rules.d)
install(FILES ${pkg_src}/tonvale.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg_out}/tonvale.1.gz ${pkg_out}/tonvale-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tonvale)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Klemora)
set(CPACK_PACKAGE_CONTACT ${maintainer})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for USB audio DSP controllers")
# Wrapped as the control file wants it; a blank line separates paragraphs.
set(CPACK_PACKAGE_DESCRIPTION
    "Tonvale Suite lists the attached controllers and their bootloaders, reads
their live level meters, exchanges raw HID reports with them, inspects MVA
firmware files and writes firmware into a controller.

The package holds the window (tonvale), the command-line tool (tonvale-cli,
which also runs on a simulated controller with --simulate) and a udev rule
that lets the user at the local seat open the controllers without root.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${maintainer})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
