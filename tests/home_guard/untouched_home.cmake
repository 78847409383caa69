# cmake -DROOT=<build>/test-env -DTESTS=<file naming one test a line> -DSTEP=setup|check
#   -P untouched_home.cmake
#
# The folders every test gets from ctest (padwire_guard_home in cmake/Padwire.cmake).
# setup: clears what an earlier run left (also by a killed test) and creates HOME as an
# empty read-only regular file, TMPDIR, and each test's XDG folders.
# check: HOME is still that file. Nothing can be created under a file, so a write into the
# home folder has already failed in the test that made it; this catches a process that
# wrote the file itself or replaced it.
set(home "${ROOT}/home")
set(stamp "${ROOT}/home.created")
if(STEP STREQUAL "setup")
  if(EXISTS "${ROOT}")
    # A test may leave a folder it made read-only; removing it needs the write bit back.
    execute_process(COMMAND chmod -R u+rwx "${ROOT}")
    file(REMOVE_RECURSE "${ROOT}")
    if(EXISTS "${ROOT}")
      message(FATAL_ERROR "cannot clear ${ROOT}")
    endif()
  endif()
  file(MAKE_DIRECTORY "${ROOT}/tmp")
  file(STRINGS "${TESTS}" tests)
  foreach(test IN LISTS tests)
    foreach(sub cache config data state runtime)
      file(MAKE_DIRECTORY "${ROOT}/${test}/${sub}")
    endforeach()
    file(CHMOD "${ROOT}/${test}/runtime" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
  file(TOUCH "${home}")
  file(CHMOD "${home}" PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
  file(TIMESTAMP "${home}" created "%Y-%m-%dT%H:%M:%S" UTC)
  file(WRITE "${stamp}" "${created}")
else()
  if(IS_SYMLINK "${home}" OR IS_DIRECTORY "${home}" OR NOT EXISTS "${home}")
    message(FATAL_ERROR "a test replaced or removed HOME ${home}: it must stay an empty file")
  endif()
  file(SIZE "${home}" size)
  file(TIMESTAMP "${home}" modified "%Y-%m-%dT%H:%M:%S" UTC)
  file(READ "${stamp}" created)
  if(NOT size EQUAL 0 OR NOT modified STREQUAL created)
    message(FATAL_ERROR "a test wrote into HOME ${home} (${size} bytes, modified ${modified})")
  endif()
endif()
