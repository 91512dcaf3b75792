# The Debian package: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME tarnwatch)
set(CPACK_PACKAGE_VENDOR Calderwick)
set(CPACK_PACKAGE_CONTACT "Calderwick <tarnwatch@calderwick.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network traffic monitor and personal packet firewall")
# Lines of the extended description stay within 80 columns (Debian's tools wrap nothing).
set(CPACK_PACKAGE_DESCRIPTION
    "Shows the network traffic of this machine packet by packet or one line per\n"
    "conversation, with a few words on what each conversation is about, records it\n"
    "into libpcap files and blocks in the kernel (nftables) what its firewall rules\n"
    "select.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under the real prefix into a staging root, so that the man pages, filled in while
# installing, name /usr and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.calderwick.example/tarnwatch/")
# The libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The install step makes the capture group with groupadd (not an essential package).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The pcap type of the file entry, the whois client of the whois helper.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, whois")

set(TW_PACKAGE_HELPERDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${TW_INSTALL_HELPERDIR})
foreach(script postinst prerm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
                 ${CMAKE_CURRENT_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/postinst
                                       ${CMAKE_CURRENT_BINARY_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
