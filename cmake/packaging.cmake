# Installing veltrano like any command-line tool: the manual pages beside the
# programs.

# --- Manual pages ------------------------------------------------------------
# The sources in docs/man take the version from the project and their date
# from the configure step: today, or SOURCE_DATE_EPOCH when it is set. Each page is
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
