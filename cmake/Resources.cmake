# Lays out the resources folder (<bin>/../share/tarvio): Bin/ with the extractor linked as
# tarvio_helper, Plugins/, SiteManifests/, icons/ and the string tables, copied from resources/;
# and the desktop entry and application icon under share/applications and share/icons.
file(MAKE_DIRECTORY ${TARVIO_RESOURCE_DIR}/Bin ${TARVIO_RESOURCE_DIR}/Plugins)
find_program(TARVIO_SYSTEM_YTDLP yt-dlp PATHS /usr/bin NO_DEFAULT_PATH)
if(TARVIO_SYSTEM_YTDLP AND NOT EXISTS ${TARVIO_RESOURCE_DIR}/Bin/tarvio_helper)
  file(CREATE_LINK ${TARVIO_SYSTEM_YTDLP} ${TARVIO_RESOURCE_DIR}/Bin/tarvio_helper SYMBOLIC)
endif()
file(GLOB_RECURSE TARVIO_RESOURCE_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/resources ${CMAKE_SOURCE_DIR}/resources/*)
# The desktop entry and the application icon go where the desktop looks for them.
list(FILTER TARVIO_RESOURCE_FILES EXCLUDE REGEX "^desktop/")
set(TARVIO_RESOURCE_OUTPUTS)
foreach(pair IN ITEMS "tarvio.desktop|share/applications/tarvio.desktop"
                      "tarvio.svg|share/icons/hicolor/scalable/apps/tarvio.svg")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${to}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different
                             ${CMAKE_SOURCE_DIR}/resources/desktop/${from} ${CMAKE_BINARY_DIR}/${to}
                     DEPENDS ${CMAKE_SOURCE_DIR}/resources/desktop/${from})
  list(APPEND TARVIO_RESOURCE_OUTPUTS ${CMAKE_BINARY_DIR}/${to})
endforeach()
foreach(rel IN LISTS TARVIO_RESOURCE_FILES)
  add_custom_command(OUTPUT ${TARVIO_RESOURCE_DIR}/${rel}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different
                             ${CMAKE_SOURCE_DIR}/resources/${rel} ${TARVIO_RESOURCE_DIR}/${rel}
                     DEPENDS ${CMAKE_SOURCE_DIR}/resources/${rel})
  list(APPEND TARVIO_RESOURCE_OUTPUTS ${TARVIO_RESOURCE_DIR}/${rel})
endforeach()
add_custom_target(tarvio_resources ALL DEPENDS ${TARVIO_RESOURCE_OUTPUTS})
