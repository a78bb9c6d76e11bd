# The Debian package, built with CPack from the install rules:
#   cpack -G DEB            (in the build folder; scripts/package.sh does it all)
# gives firmware-signing-toolkit_<version>_<arch>.deb, installing under /usr.

set(CPACK_PACKAGE_NAME ${FST_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT ${FST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FST_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "key generation, signing, release and verification of boot images")
set(CPACK_PACKAGE_DESCRIPTION
    "Command-line programs that prepare signed boot images for a family of
embedded processors, and the key material those images need.
key_generator creates ECDSA key pairs and numbered key sets (NIST P-256 or
brainpoolP256t1) with their public key hashes and key set table hash.
image_signer wraps boot binaries in version 1 or version 2 image headers and
signs them with a password-protected key file or a PKCS#11 token, with
optional FSBL payload encryption; it also dumps image headers.
image_verifier checks an image the way a boot ROM does before it is flashed,
against a trusted public key or table hash, and prints the trust anchor
values a device needs.
image_release builds and signs every image of a boot chain from one release
manifest, all or nothing, with a dry run, two-phase signing, a reproducibility
check and a signed in-toto statement of the release.
signing_log keeps an append-only Merkle log of every image and key set the
programs make, with signed checkpoints and inclusion proofs.")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, softhsm2")
# Runtime libraries are read off the programs by dpkg-shlibdeps (dpkg-dev);
# without it, the libraries the programs link are named by hand.
find_program(FST_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FST_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  if(FST_QT_MAJOR EQUAL 6)
    set(FST_QT_RUNTIME libqt6core6)
  else()
    set(FST_QT_RUNTIME libqt5core5a)
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, ${FST_QT_RUNTIME}, libssl3")
endif()

include(CPack)
