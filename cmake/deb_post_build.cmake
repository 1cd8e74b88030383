# Run by CPack after the Debian packages are built (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package with a shared library maintainer scripts that call
# ldconfig, and no setting turns them off; the runtime package runs ldconfig
# by its trigger instead. So the runtime package is rebuilt without them,
# and its checksum file written again.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_.*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${tree}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
  endif()
  if(EXISTS "${deb}.sha256")
    file(SHA256 "${deb}" sum)
    file(WRITE "${deb}.sha256" "${sum}  ${name}\n")
  endif()
endforeach()
