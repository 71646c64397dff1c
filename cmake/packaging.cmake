# Installing veltrano like any command-line tool: the manual pages beside the
# programs, and a Debian package of both made by CPack (cpack -G DEB, or
# scripts/package).

# --- Manual pages ------------------------------------------------------------
# The sources in docs/man take the version from the project and their date
# from the configure step: today, or SOURCE_DATE_EPOCH when it is set (as
# scripts/package sets it, to the time of the last commit). Each page is
# gzipped at build time (-n: no name or time stamp, so the same source gives
# the same bytes) and installed to share/man/man1, as Debian has them.
find_program(VELTRANO_GZIP gzip REQUIRED)
string(TIMESTAMP VELTRANO_MAN_DATE "%Y-%m-%d" UTC)
# veltrano-gen(1) gives the size of the built-in station list: its lines that
# are neither empty nor comments, as the program reads them.
file(STRINGS "${PROJECT_SOURCE_DIR}/tools/gen/stations.tsv" veltrano_gen_station_lines
  ENCODING UTF-8 REGEX "^[^#]")
list(LENGTH veltrano_gen_station_lines VELTRANO_GEN_BUILTIN_STATIONS)

set(veltrano_man_pages veltrano.1 veltrano-gen.1)
set(veltrano_man_dir "${PROJECT_BINARY_DIR}/docs/man")
set(veltrano_man_gz "")
foreach(page IN LISTS veltrano_man_pages)
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}.in" "${veltrano_man_dir}/${page}" @ONLY)
  add_custom_command(
    OUTPUT "${veltrano_man_dir}/${page}.gz"
    COMMAND "${VELTRANO_GZIP}" -9nkf "${page}"
    WORKING_DIRECTORY "${veltrano_man_dir}"
    DEPENDS "${veltrano_man_dir}/${page}"
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND veltrano_man_gz "${veltrano_man_dir}/${page}.gz")
endforeach()
add_custom_target(veltrano_man_pages ALL DEPENDS ${veltrano_man_gz})
install(FILES ${veltrano_man_gz} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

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
set(CPACK_PACKAGE_CONTACT "veltrano maintainers <maintainers@veltrano.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "min, mean and max temperature per station of a measurements file")
set(CPACK_PACKAGE_DESCRIPTION
  "veltrano reads one large text file of weather-station measurements, one
\"<station>;<temperature>\" row per line, and prints the lowest, mean and
highest temperature of every station on one line. It maps the file into
memory and aggregates it with one thread per processor; the report is exact
and the same for any number of threads.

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
