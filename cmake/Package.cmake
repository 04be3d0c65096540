# The Debian package: `cpack -G DEB` in a build directory packs whatever the
# install rules of the project install (programs and manual pages) into one
# .deb, installed under /usr.  Nothing is listed here by hand, so a program
# that gets an install() rule is in the next package without a change here.
#
# Dependencies: dpkg-shlibdeps (package dpkg-dev) reads the shared libraries
# that the installed programs link (libc, libstdc++, OpenSSL's libcrypto, and
# any other a program links) and declares the packages that provide them;
# grafico is a script and needs gnuplot, declared by hand.
set(CPACK_PACKAGE_NAME "rekeying")
set(CPACK_PACKAGE_VENDOR "rekeying")
# A site that packs its own build names itself: -DCPACK_PACKAGE_CONTACT=...
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT
      "Seed 73fc25f9 maintainers <maintainers@users.noreply.c-seed-73fc25f9.example>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "re-keying simulator: HSD and Classic LKH under revocation")
set(CPACK_PACKAGE_DESCRIPTION
    "progetto runs revocation rounds on a broadcast group and counts the\n\
messages that re-keying takes with HSD (a key tree over the subset-difference\n\
cover of the enabled users) and with Classic LKH (a key tree over the users),\n\
with and without rebalancing, checking every new session key.  The package\n\
also holds the tools that repeat runs, average them and plot them (with\n\
gnuplot), and the manual pages.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gnuplot-nox | gnuplot")
include(CPack)
