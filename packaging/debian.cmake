# CPack runs this on the package's staged files before it packs them: what a
# Debian package holds beyond make install's files. The manual pages are
# compressed, the documents gain the copyright file and the changelog, and
# lintian gets the one override the package needs (see lintian-overrides).
# gzip -n keeps the name and time out, so that the same sources make the
# same package.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
configure_file("${CPACK_EOS_PACKAGING_DIR}/copyright" "${doc}/copyright" COPYONLY)
execute_process(COMMAND gzip -9nc "${CPACK_EOS_PACKAGING_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
set(overrides "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
configure_file("${CPACK_EOS_PACKAGING_DIR}/lintian-overrides" "${overrides}" COPYONLY)
# Debian's modes whatever the umask and the checkout's: the install rules
# set those of the files they install, not of the directories.
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz" "${overrides}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
