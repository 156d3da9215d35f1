# make uninstall: removes what make install wrote in RECORD, then RECORD.
#   cmake -DRECORD=<file> -P uninstall.cmake
# A file that is no longer as it was installed (replaced by a package, say,
# or edited) belongs to someone else now and stays; so does a directory that
# is not empty.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/install_record.cmake)

eos_record_read("${RECORD}" entries)
set(dirs "")
foreach(entry IN LISTS entries)
  eos_record_entry("${entry}" kind sum path)
  if(kind STREQUAL "dir")
    list(APPEND dirs "${path}")
  elseif(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
    message(NOTICE "Keeping: ${path} (not the file make install put there)")
  elseif(EXISTS "${path}")
    file(SHA256 "${path}" now)
    if(now STREQUAL sum)
      message(STATUS "Removing: ${path}")
      file(REMOVE "${path}")
    else()
      message(NOTICE "Keeping: ${path} (changed since make install)")
    endif()
  endif()
endforeach()

# Children before their parents; rmdir leaves a directory that is not empty.
list(SORT dirs)
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(NOT failed)
      message(STATUS "Removing: ${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${RECORD}")
