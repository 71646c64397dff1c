# Installing veltrano like any command-line tool: the manual pages beside the
# programs, the licence and the changelog in the documentation folder, and a
# Debian package of both made by CPack (cpack -G DEB, or scripts/package).

# Dates: today's, or SOURCE_DATE_EPOCH's when it is set (string(TIMESTAMP)
# reads it; scripts/package sets it to the time of the last commit), so that
# the same sources give the same files. Each compressed file is gzipped at
# build time with -n: no name and a zero time stamp in its header, so the
# same text gives the same bytes; -9, the maximum, as Debian wants its
# documentation compressed.
find_program(VELTRANO_GZIP gzip REQUIRED)
# veltrano_gzip(<file> <var>): sets <var> to <file>.gz, which the build makes.
function(veltrano_gzip file var)
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  add_custom_command(
    OUTPUT "${file}.gz"
    COMMAND "${VELTRANO_GZIP}" -9nkf "${name}"
    WORKING_DIRECTORY "${dir}"
    DEPENDS "${file}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${var} "${file}.gz" PARENT_SCOPE)
endfunction()

# --- Manual pages ------------------------------------------------------------
# The sources in docs/man take the version from the project and their date
# from the configure step. They are installed to share/man/man1, as Debian
# has them.
string(TIMESTAMP VELTRANO_MAN_DATE "%Y-%m-%d" UTC)
# veltrano-gen(1) gives the size of the built-in station list: its lines that
# are neither empty nor comments, as the program reads them.
file(STRINGS "${PROJECT_SOURCE_DIR}/src/programs/veltrano-gen/stations.tsv" veltrano_gen_station_lines
  ENCODING UTF-8 REGEX "^[^#]")
list(LENGTH veltrano_gen_station_lines VELTRANO_GEN_BUILTIN_STATIONS)

set(veltrano_man_pages veltrano.1 veltrano-gen.1)
set(veltrano_man_dir "${PROJECT_BINARY_DIR}/docs/man")
set(veltrano_man_gz "")
foreach(page IN LISTS veltrano_man_pages)
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}.in" "${veltrano_man_dir}/${page}" @ONLY)
  veltrano_gzip("${veltrano_man_dir}/${page}" page_gz)
  list(APPEND veltrano_man_gz "${page_gz}")
endforeach()
add_custom_target(veltrano_man_pages ALL DEPENDS ${veltrano_man_gz})
install(FILES ${veltrano_man_gz} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# --- Copyright and changelog -------------------------------------------------
# Each package's share/doc/<package> holds them, as Debian requires of every
# package: copyright, in Debian's machine-readable format, with the licence
# and copyright line of LICENSE (the one place they are written), and
# changelog.gz, in Debian's changelog format. The packages are native (their
# version has no Debian revision: the project packages itself), and the
# changelog of a native package is changelog.gz; changelog.Debian.gz beside
# an upstream changelog.gz is for packages of someone else's sources.
#
# docs/debian/changelog.in: its first entry has the project's version and the
# configure step's day, as the manual pages (the day alone, so that a build
# folder reconfigured later the same day keeps its changelog as it was). A
# new version adds its entry above, with the same two placeholders, and
# writes the version and date of the entry below in full.
set(VELTRANO_MAINTAINER "veltrano maintainers <maintainers@veltrano.invalid>")
string(TIMESTAMP VELTRANO_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
# LICENSE: a title, "Copyright (c) <years> <holders>", then the licence's
# text. The copyright format wants the line's years and holders, and the
# text as a field's continuation lines: each indented by one space, an empty
# line as " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" veltrano_license)
if(NOT veltrano_license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE: not the title, the copyright line and the text of the MIT licence")
endif()
set(VELTRANO_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" veltrano_license)
string(REPLACE "\n\n" "\n.\n" veltrano_license "${veltrano_license}")
string(REPLACE "\n" "\n " veltrano_license "${veltrano_license}")
set(VELTRANO_LICENSE_TEXT " ${veltrano_license}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

set(veltrano_debian_dir "${PROJECT_BINARY_DIR}/docs/debian")
configure_file("${PROJECT_SOURCE_DIR}/docs/debian/copyright.in" "${veltrano_debian_dir}/copyright" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/docs/debian/changelog.in" "${veltrano_debian_dir}/changelog" @ONLY)
veltrano_gzip("${veltrano_debian_dir}/changelog" veltrano_changelog_gz)
add_custom_target(veltrano_changelog ALL DEPENDS "${veltrano_changelog_gz}")
set(veltrano_package_docs "${veltrano_debian_dir}/copyright" "${veltrano_changelog_gz}")
install(FILES ${veltrano_package_docs} DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano")

# --- Debian packages ---------------------------------------------------------
# The package veltrano holds what the install step installs of the component
# veltrano, under /usr; with VELTRANO_PYTHON, the package python3-veltrano
# holds the Python module (component python), as Debian splits a tool from
# its Python binding. They are meant for any machine of their architecture,
# so they are made from a build configured with -DVELTRANO_NATIVE=OFF
# (scripts/package does this, and scripts/check-package refuses a binary
# with instructions beyond the base architecture).

set(CPACK_GENERATOR DEB)
# Values reach CPackConfig.cmake escaped, quotes in the description included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME veltrano)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELTRANO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "min, mean and max temperature per station of a measurements file")
set(CPACK_PACKAGE_DESCRIPTION
  "veltrano reads large text files of weather-station measurements, one
\"<station>;<temperature>\" row per line, from files or pipes, and prints
the lowest, mean and highest temperature of every station on one line, or as
JSON or CSV. It aggregates them with one thread per processor; the report is
exact and the same for any number of threads.

veltrano-gen writes measurement files of any size to try it on.")
# Binaries without their symbol tables, as Debian ships them.
set(CPACK_STRIP_FILES ON)
# The same modes whatever the umask of whoever builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# veltrano_0.4.0_amd64.deb: name, version and architecture, as Debian names it.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends (libc6, libstdc++6, ...) from the libraries the binaries link, with
# the versions that the build's symbols need: dpkg-shlibdeps, from dpkg-dev.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package per component. CPack gives every package's description the one
# summary line above; the components' descriptions are the text below it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL veltrano)
set(CPACK_DEBIAN_VELTRANO_PACKAGE_NAME veltrano)
set(CPACK_COMPONENT_VELTRANO_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
if(VELTRANO_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-veltrano)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # Built from the same sources as veltrano, whose changelog it carries.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SOURCE veltrano)
  install(FILES ${veltrano_package_docs}
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_PYTHON_PACKAGE_NAME}" COMPONENT python)
  # Built for one version of Debian's python3 (the extension's ABI); libc6
  # and libstdc++6 come from dpkg-shlibdeps as for veltrano.
  math(EXPR veltrano_python_next_minor "${VELTRANO_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${VELTRANO_PYTHON_MAJOR}.${VELTRANO_PYTHON_MINOR}~), python3 (<< ${VELTRANO_PYTHON_MAJOR}.${veltrano_python_next_minor})")
  # to_pandas needs pandas, veltrano.dask needs Dask (distributed for a cluster).
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pandas, python3-distributed")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/python/debian/postinst;${PROJECT_SOURCE_DIR}/python/debian/prerm")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "The Python 3 module veltrano aggregates files of weather-station measurements,
one \"<station>;<temperature>\" row per line, as the veltrano command does:
veltrano.aggregate reads a whole file or a byte range of it with one thread
per processor, and gives the totals as a mapping from station name to its
minimum, mean, maximum and count. Totals merge exactly and pickle compactly;
veltrano.dask aggregates many files, or huge ones, on a Dask cluster.")
endif()

include(CPack)
