# What `cmake --install` puts where, the manual pages, and the Debian
# package that `make package` builds through CPack.
#
# The programs go to bin, the helpers to PELMORA_HELPER_FOLDER and the data
# to PELMORA_DATA_FOLDER (set at the top, where the programs learn them
# too): an installed pelmora finds them from its own folder, under any
# prefix. Nothing rendered here is installed: the demo's strips and videos
# are made from the install by its make-demo.sh.

include(GNUInstallDirs)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/presets/ DESTINATION ${PELMORA_DATA_FOLDER}/presets)
file(GLOB pelmora_demo_sessions CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/demo/*.toml)
install(FILES ${pelmora_demo_sessions} DESTINATION ${PELMORA_DATA_FOLDER}/examples/demo)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/demo/make-demo.sh DESTINATION ${PELMORA_DATA_FOLDER}/examples/demo)
install(FILES ${CMAKE_SOURCE_DIR}/pelmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The dates the pages and the changelog carry are those of the last commit,
# so the same sources make the same package.
set(PELMORA_PACKAGE_MAINTAINER "pelmora developers <pelmora@example.org>" CACHE STRING
    "The package's Maintainer field: a name and an address in angle brackets")
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE pelmora_commit_time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(pelmora_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${pelmora_commit_time})
  endif()
endif()
string(TIMESTAMP pelmora_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP pelmora_page_date "%B %Y" UTC)
string(TIMESTAMP pelmora_epoch "%s" UTC)

# Manual pages. The programs' pages are their own --help, through help2man;
# the session format's page is the README's "Session files". Each is built
# again whenever its program or the README changes, so a page never says
# other than the program.
find_program(PELMORA_HELP2MAN help2man REQUIRED)
find_program(PELMORA_GZIP gzip REQUIRED)
find_program(PELMORA_SED sed REQUIRED)
set(pelmora_man ${CMAKE_BINARY_DIR}/man)
# In a sanitizer build the programs run here too; a leak report at their
# exit would fail the page, not tell of a fault in it.
set(pelmora_page_tool_env ASAN_OPTIONS=detect_leaks=0)
file(MAKE_DIRECTORY ${pelmora_man})
set(pelmora_pages)
function(pelmora_program_page target summary)
  set(page ${pelmora_man}/${target}.1)
  add_custom_command(OUTPUT ${page}.gz
    # Run by its bare name, so that its usage says "pelmora", not a path.
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${target}>:$ENV{PATH}" SOURCE_DATE_EPOCH=${pelmora_epoch}
            LC_ALL=C.UTF-8 DISPLAY= ${pelmora_page_tool_env} ${PELMORA_HELP2MAN} --no-info --section=1 --name=${summary}
            --version-string=${PROJECT_VERSION} --include=${CMAKE_SOURCE_DIR}/packaging/${target}.h2m
            --output=${page} ${target}
    COMMAND ${PELMORA_SED} -i -f ${CMAKE_CURRENT_LIST_DIR}/man_page_layout.sed ${page}
    COMMAND ${PELMORA_GZIP} -9 -n -f ${page}
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/packaging/${target}.h2m ${CMAKE_CURRENT_LIST_DIR}/man_page_layout.sed
    COMMENT "Writing the manual page of ${target}"
    VERBATIM)
  set(pelmora_pages ${pelmora_pages} ${page}.gz PARENT_SCOPE)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
pelmora_program_page(pelmora "zoom video assembler")
pelmora_program_page(pelmora-farm "render a pelmora session in segments through GNU parallel or Slurm")
pelmora_program_page(pelmora-strips "render a Mandelbrot zoom as exponential-map EXR strips")

add_executable(pelmora-manual-page ${CMAKE_SOURCE_DIR}/tools/pelmora-manual-page.cc ${CMAKE_SOURCE_DIR}/src/core/report.cc)
target_include_directories(pelmora-manual-page PRIVATE ${CMAKE_SOURCE_DIR}/src/core)
target_link_libraries(pelmora-manual-page PRIVATE Threads::Threads)
set(page ${pelmora_man}/pelmora-session.5)
add_custom_command(OUTPUT ${page}.gz
  COMMAND ${CMAKE_COMMAND} -E env ${pelmora_page_tool_env} $<TARGET_FILE:pelmora-manual-page> --page pelmora-session --section 5 --summary "pelmora's session files (TOML)"
          --heading "Session files" --version ${PROJECT_VERSION} --date ${pelmora_page_date}
          --see-also "pelmora(1)" --see-also "pelmora-farm(1)" --output ${page} ${CMAKE_SOURCE_DIR}/README.md
  COMMAND ${PELMORA_GZIP} -9 -n -f ${page}
  DEPENDS pelmora-manual-page ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Writing the manual page of the session files"
  VERBATIM)
list(APPEND pelmora_pages ${page}.gz)
install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
add_custom_target(pelmora_manual_pages ALL DEPENDS ${pelmora_pages})

# The package's documents: its copyright and its changelog.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${PELMORA_GZIP} -9 -n -k -f ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(pelmora_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `make package`: pelmora_VERSION_amd64.deb, installed under /usr. Its
# Depends are the libraries the programs link (dpkg-shlibdeps) and the
# programs and drivers pelmora runs: FFmpeg with ffprobe, and an EGL with
# Mesa's drivers (the software renderer where there is no GPU), which the
# GL loader opens at run time, so dpkg-shlibdeps never sees them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELMORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELMORA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, libegl1, libegl-mesa0, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS parallel)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS slurm-client)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "zoom video assembler for exponential-map fractal strips")
# The summary is the description's first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pelmora turns a deep fractal zoom, stored as a folder of OpenEXR
exponential-map strips, into a finished video: it reprojects the strips
into a flat or 360-degree view at the depth a timeline gives, colours them
with a GLSL fragment or a palette file, motion-blurs them, plays a
soundtrack in sync and records through FFmpeg or as image sequences.
.
pelmora-farm renders one session in segments through GNU parallel or as a
Slurm job array; pelmora-strips makes a Mandelbrot zoom to try it with.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
