# Installation of the programs, their manual pages, their bash completions and
# the README, in the usual places of a Linux system:
#   bin/                                  the programs
#   share/man/man1/                       one page per program
#   share/bash-completion/completions/    one file per program, named after it
#   share/doc/firmware-signing-toolkit/   README.md
# Honours --prefix and DESTDIR; the Debian package is built from the same rules.

include(GNUInstallDirs)

set(FST_PACKAGE_NAME firmware-signing-toolkit)
set(FST_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FST_PACKAGE_NAME})
set(FST_INSTALL_COMPLETIONSDIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# Every program that this tree builds; a program folder that is not there yet
# simply contributes nothing.
set(FST_PROGRAMS)
foreach(program key_generator image_signer image_verifier image_release)
  if(TARGET ${program})
    list(APPEND FST_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${FST_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Pages and completions are picked up by name, so that a new program only has
# to add its own files.
file(GLOB FST_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/*.1)
install(FILES ${FST_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

file(GLOB FST_COMPLETIONS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/completions/*)
install(FILES ${FST_COMPLETIONS} DESTINATION ${FST_INSTALL_COMPLETIONSDIR})

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${FST_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
