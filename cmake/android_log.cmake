# Android's log library, liblog, and its header <android/log.h>. With the
# Android NDK both come from the platform sysroot. On a Debian host or cross
# build they come from android-liblog-dev (of the target architecture),
# which installs the header under /usr/include/android and the library in
# the multiarch library folder's android/ subfolder; that folder is not on
# the loader's default path, so binaries linking it carry it in their run
# path.

if(ANDROID)
  find_path(SONMIRA_LIBLOG_INCLUDE_DIR android/log.h REQUIRED)
  find_library(SONMIRA_LIBLOG log REQUIRED)
else()
  find_path(SONMIRA_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED
    DOC "Folder holding android/log.h (android-liblog-dev)")
  find_library(SONMIRA_LIBLOG NAMES log PATH_SUFFIXES android REQUIRED
    DOC "liblog of the target architecture (android-liblog-dev)")
endif()

add_library(sonmira_liblog SHARED IMPORTED)
set_target_properties(sonmira_liblog PROPERTIES IMPORTED_LOCATION ${SONMIRA_LIBLOG})
target_include_directories(sonmira_liblog SYSTEM INTERFACE ${SONMIRA_LIBLOG_INCLUDE_DIR})
if(NOT ANDROID)
  get_filename_component(SONMIRA_LIBLOG_DIR ${SONMIRA_LIBLOG} DIRECTORY)
  # Built and installed binaries alike find the library in its own folder.
  set(CMAKE_BUILD_RPATH ${SONMIRA_LIBLOG_DIR})
  set(CMAKE_INSTALL_RPATH ${SONMIRA_LIBLOG_DIR})
endif()
