# Points <build>/share/vantry-server/web, where vantry-server looks beside
# itself, at the front-end: its build output web/.output/public, else the
# placeholder page when only that exists. A link, so a new front-end build is
# served without building anything here. Run at build time:
#   cmake -DSOURCE_DIR=<repo> -DLINK=<build>/share/vantry-server/web -P web_root.cmake
set(_target "${SOURCE_DIR}/web/.output/public")
if(NOT IS_DIRECTORY "${_target}" AND IS_DIRECTORY "${SOURCE_DIR}/web/placeholder")
  set(_target "${SOURCE_DIR}/web/placeholder")
endif()
get_filename_component(_dir "${LINK}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
if(IS_SYMLINK "${LINK}")
  file(READ_SYMLINK "${LINK}" _now)
  if(_now STREQUAL _target)
    return()
  endif()
  file(REMOVE "${LINK}")
elseif(EXISTS "${LINK}")
  message(FATAL_ERROR "${LINK} is not a link; remove it so the build can place the web root")
endif()
file(CREATE_LINK "${_target}" "${LINK}" SYMBOLIC)
