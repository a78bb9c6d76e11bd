# Installation of the programs, their manual pages, their bash completions and
# their documentation, in the usual places of a Linux system:
#   bin/                                  the programs
#   share/man/man1/                       one page per program, gzipped
#   share/man/man5/                       one page per file format, gzipped
#   share/bash-completion/completions/    one file per program, named after it
#   share/doc/firmware-signing-toolkit/   README.md, copyright, changelog.gz
#   share/lintian/overrides/              the package's lintian overrides
# Honours --prefix and DESTDIR; the Debian package is built from the same rules.
#
# A new program adds its name to FST_PROGRAM_NAMES below; its page
# docs/man/<name>.1 and its completion completions/<name> are picked up by name.

include(GNUInstallDirs)

set(FST_PACKAGE_NAME firmware-signing-toolkit)
set(FST_PACKAGE_MAINTAINER "Quorvane Firmware Tools <firmware-tools@quorvane.com>"
    CACHE STRING "Maintainer of the Debian package, and signer of its changelog: Name <address>")
set(FST_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FST_PACKAGE_NAME})
set(FST_INSTALL_COMPLETIONSDIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

set(FST_PROGRAM_NAMES key_generator image_signer image_verifier image_release signing_log)

# A program folder that is not there yet simply contributes nothing.
set(FST_PROGRAMS)
foreach(program ${FST_PROGRAM_NAMES})
  if(TARGET ${program})
    list(APPEND FST_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${FST_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog are installed gzipped with the settings
# Debian uses (best compression, no name or time stamp, so that two builds
# give the same bytes).
find_program(FST_GZIP gzip REQUIRED)
set(FST_PACKAGING_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(FST_GZIPPED)
function(fst_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${FST_GZIP} ${source} ${output}
                     DEPENDS ${source}
                     COMMENT "Compressing ${output}"
                     VERBATIM)
  set(FST_GZIPPED ${FST_GZIPPED} ${output} PARENT_SCOPE)
endfunction()

# The pages of one section: docs/man/*.<section>, gzipped into man<section>.
# Section 1 has a page per program; section 5 one per file the programs read.
function(fst_install_pages section)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/*.${section})
  set(pages)
  foreach(page ${sources})
    get_filename_component(name ${page} NAME)
    fst_gzip(${page} ${FST_PACKAGING_DIR}/man${section}/${name}.gz)
    list(APPEND pages ${FST_PACKAGING_DIR}/man${section}/${name}.gz)
  endforeach()
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set(FST_GZIPPED ${FST_GZIPPED} PARENT_SCOPE)
endfunction()
fst_install_pages(1)
fst_install_pages(5)

file(GLOB FST_COMPLETIONS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/completions/*)
install(FILES ${FST_COMPLETIONS} DESTINATION ${FST_INSTALL_COMPLETIONSDIR})

# The copyright file (machine-readable format) and the changelog name the
# maintainer of this build.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${FST_PACKAGING_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${FST_PACKAGING_DIR}/changelog @ONLY)
fst_gzip(${FST_PACKAGING_DIR}/changelog ${FST_PACKAGING_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${FST_PACKAGING_DIR}/copyright
              ${FST_PACKAGING_DIR}/changelog.gz
        DESTINATION ${FST_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${FST_PACKAGE_NAME})

add_custom_target(fst_packaging_files ALL DEPENDS ${FST_GZIPPED})

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
