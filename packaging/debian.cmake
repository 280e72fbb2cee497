# What Debian asks of a package beyond the plain install, in a component
# of its own that only the Debian package takes: the manual page and the
# changelog compressed with `gzip -9n` (no name, no time, so that the same
# text gives the same bytes), and the copyright file in Debian's
# machine-readable format, made from LICENSE; and what lintian is to pass
# over, with the reason.
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${debian_dir})

# The holder and the terms of the licence are read from LICENSE, its one
# place: the terms as the continuation lines of a field, each line
# indented by one space and each empty line a lone dot.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\" "
                      "followed by the terms")
endif()
set(copyright_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" license_terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " license_terms " ${license_terms}")
configure_file(copyright.in ${debian_dir}/copyright @ONLY)

set(debian_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(changelog.Debian.in ${debian_dir}/changelog.Debian @ONLY)

find_program(GZIP gzip)
if(NOT GZIP)
  message(FATAL_ERROR "gzip is needed for the Debian package's documents")
endif()
foreach(document keepwork.1 debian/changelog.Debian)
  get_filename_component(name ${document} NAME)
  execute_process(COMMAND ${GZIP} -9n --stdout ${PROJECT_BINARY_DIR}/${document}
    OUTPUT_FILE ${debian_dir}/${name}.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${document} failed: ${status}")
  endif()
endforeach()

install(FILES ${debian_dir}/keepwork.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES lintian-overrides RENAME keepwork
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  COMPONENT debian EXCLUDE_FROM_ALL)
