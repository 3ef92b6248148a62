# Installs the shared library, its public headers, a CMake package (target zelktcp::rdr_simul), a
# pkg-config file and the documentation. host/ adds the host library to the same package.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/header_version.cmake)
include(CMakePackageConfigHelpers)

set_target_properties(zelktcp_rdr_simul PROPERTIES EXPORT_NAME rdr_simul)
install(TARGETS zelktcp_rdr_simul EXPORT zelktcp_rdr_simul_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zelktcp/zelktcp_rdr_simul.h
    ${PROJECT_SOURCE_DIR}/include/zelktcp/zelktcp_wire.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelktcp)

set(zelktcp_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelktcp_rdr_simul)
install(EXPORT zelktcp_rdr_simul_targets NAMESPACE zelktcp:: FILE zelktcp_rdr_simulTargets.cmake
    DESTINATION ${zelktcp_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelktcp_rdr_simulConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zelktcp_rdr_simulConfig.cmake INSTALL_DESTINATION ${zelktcp_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelktcp_rdr_simulConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelktcp_rdr_simulConfig.cmake
    ${PROJECT_BINARY_DIR}/zelktcp_rdr_simulConfigVersion.cmake DESTINATION ${zelktcp_package_dir})

# The .pc file finds the prefix from its own place, so the installed tree can be moved; the library
# directory may be more than one level deep (lib/x86_64-linux-gnu).
file(RELATIVE_PATH zelktcp_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelktcp_rdr_simul.pc.in ${PROJECT_BINARY_DIR}/zelktcp_rdr_simul.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelktcp_rdr_simul.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The documentation, laid out as in the source tree so that its links between files hold:
# share/doc/zelktcp_rdr_simul/README.md, CHANGELOG.md and docs/. The tools' man pages point there.
file(GLOB zelktcp_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${zelktcp_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
