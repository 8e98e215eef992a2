# install_gzipped(FILE DESTINATION): compresses FILE (a file in the build
# folder) at build time the way Debian wants documentation compressed
# (gzip -9n: best, with no name or time stamp inside) and installs FILE.gz
# to DESTINATION.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
function(install_gzipped file destination)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND ${GZIP_EXECUTABLE} -9nkf ${file}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(gzip_${name} ALL DEPENDS ${file}.gz)
  install(FILES ${file}.gz DESTINATION ${destination})
endfunction()
