# make install's record of what it put in place, which make uninstall reads
# (uninstall.cmake). The install script includes this file and calls
# eos_record_begin before its first rule and eos_record_end after its last.
# Both do nothing unless EOS_INSTALL_RECORD names the record, which only
# make install sets: CPack's staging installs leave no record.
#
# The record holds one entry a line, every path absolute and with DESTDIR:
#   file <sha256> <path>   a file as installed, removed only while unchanged
#   dir <path>             a directory the install created, removed if empty
# A later install adds to it, a file installed again taking a fresh entry.

# Install scripts run without the project's policies; these functions keep
# the ones in force where they are defined.
cmake_policy(VERSION 3.20)

# Notes, as EOS_RECORD_CREATED, the directories of DIRS (the destinations,
# relative to the prefix or absolute) and their parents that do not exist
# yet, which the install is about to create.
function(eos_record_begin dirs)
  if(NOT DEFINED ENV{EOS_INSTALL_RECORD})
    return()
  endif()
  # Paths go through CMake lists and lines of the record, which these break.
  if("$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" MATCHES "[\n;]|\\[|\\]")
    message(FATAL_ERROR "make install: PREFIX and DESTDIR may not hold a newline, ';', '[' or ']'")
  endif()
  set(created "")
  foreach(dir IN LISTS dirs)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    get_filename_component(dir "$ENV{DESTDIR}${dir}" ABSOLUTE)
    while(NOT EXISTS "${dir}")
      list(APPEND created "${dir}")
      cmake_path(GET dir PARENT_PATH dir)
    endwhile()
  endforeach()
  set(EOS_RECORD_CREATED "${created}" PARENT_SCOPE)
endfunction()

# Adds the files this install wrote and the directories it created to the
# record, replacing it in one rename.
function(eos_record_end)
  if(NOT DEFINED ENV{EOS_INSTALL_RECORD})
    return()
  endif()
  set(record "$ENV{EOS_INSTALL_RECORD}")
  set(files "")
  set(entries "")
  # The manifest's paths leave DESTDIR out.
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(path "$ENV{DESTDIR}${path}" ABSOLUTE)
    file(SHA256 "${path}" sum)
    list(APPEND files "${path}")
    list(APPEND entries "file ${sum} ${path}")
  endforeach()
  foreach(dir IN LISTS EOS_RECORD_CREATED)
    if(IS_DIRECTORY "${dir}")
      list(APPEND entries "dir ${dir}")
    endif()
  endforeach()
  if(EXISTS "${record}")
    eos_record_read("${record}" earlier)
    foreach(entry IN LISTS earlier)
      eos_record_entry("${entry}" kind sum path)
      if(kind STREQUAL "dir" OR NOT path IN_LIST files)
        list(APPEND entries "${entry}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES entries)
  list(JOIN entries "\n" text)
  file(WRITE "${record}.new" "${text}\n")
  file(RENAME "${record}.new" "${record}")
endfunction()

# Reads the entries of RECORD into OUT, failing at a line that is not one.
function(eos_record_read record out)
  file(STRINGS "${record}" entries ENCODING UTF-8)
  foreach(entry IN LISTS entries)
    eos_record_entry("${entry}" kind sum path)
    if(NOT kind)
      message(FATAL_ERROR "${record}: not an entry of make install's record: ${entry}")
    endif()
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# Splits ENTRY into its KIND (file or dir, empty if it is neither), the
# file's SUM and the PATH.
function(eos_record_entry entry kind sum path)
  if(entry MATCHES "^file ([0-9a-f]+) (/.*)$")
    set(${kind} file PARENT_SCOPE)
    set(${sum} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${path} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  elseif(entry MATCHES "^dir (/.*)$")
    set(${kind} dir PARENT_SCOPE)
    set(${sum} "" PARENT_SCOPE)
    set(${path} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${kind} "" PARENT_SCOPE)
  endif()
endfunction()
