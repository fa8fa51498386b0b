# Fails when a file under src/ includes a header of a folder that stands after its own in the
# layer order below: a layer may use its own folder and the ones before it, never a later one.
# Inside the manager the same holds for its tiers: the common helpers and the records, the pure
# planners, the state the facade shares, the tasks (each task and its table, and what the parts
# share of them), then the parts in the order they use each other: the finisher, the runner
# that hands it finished media, the intake and the operations (which may use each other and
# both before them); the relays that carry the engines' reports to the parts, and the facade
# itself in the folder's root, which no tier below it may include.
# The window uses of the manager only its facade, the records it publishes and the objects it
# hands the window: the parse flow, the task operations, the torrent file prompt and the new
# tasks the store refused.
# Inside the window the wings (list, sheets, settings, weblogin) use only themselves and the
# widgets, the widgets only themselves; the shell in the folder's root uses them all.
# Run as: cmake -DSOURCE_DIR=<repo>/src -P include_direction.cmake
set(order platform storage sites extractor engines postprocess torrent manager ui app)
set(managerTiers "common|records" planners state task finish run "intake|operations" relay)
set(uiWings list sheets settings weblogin)
# The headers of the objects the facade hands the window, as a regular expression.
set(managerPublished "intake/parse_flow\\.h|operations/task_operations\\.h|state/pending_torrent_selection\\.h|state/new_task_refusals\\.h")

# The tier of a path below manager/: its first sub-folder's place in managerTiers; a file in the
# folder's root is the facade.
function(manager_tier path outVar)
  set(tier "")
  if(path MATCHES "^manager/([^/]+)/")
    set(sub "${CMAKE_MATCH_1}")
    set(index 0)
    foreach(names IN LISTS managerTiers)
      if(sub MATCHES "^(${names})$")
        set(tier ${index})
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
  elseif(path MATCHES "^manager/[^/]+$")
    list(LENGTH managerTiers tier)
  endif()
  set(${outVar} "${tier}" PARENT_SCOPE)
endfunction()

if(SOURCE_DIR)
  get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)
endif()
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
list(SORT files)
set(violations "")
set(checked 0)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  list(FIND order "${folder}" rank)
  if(rank EQUAL -1)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  get_filename_component(fileDir "${file}" DIRECTORY)
  foreach(line IN LISTS includes)
    # Both "folder/x.h" and <folder/x.h> name a header from src/; a path that starts with ./ or
    # ../ is taken from the including file's own folder.
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" target "${line}")
    if(target MATCHES "^\\.\\.?/")
      cmake_path(APPEND fileDir "${target}" OUTPUT_VARIABLE target)
      cmake_path(NORMAL_PATH target)
    endif()
    math(EXPR checked "${checked} + 1")
    string(REGEX MATCH "^[^/]+" targetFolder "${target}")
    list(FIND order "${targetFolder}" targetRank)
    if(targetRank GREATER rank)
      string(APPEND violations "\n  src/${file} includes \"${target}\" (${folder} may not use ${targetFolder})")
    elseif(folder STREQUAL "ui" AND targetFolder STREQUAL "manager" AND NOT target MATCHES "^manager/(download_manager\\.h|records/|${managerPublished})")
      string(APPEND violations "\n  src/${file} includes \"${target}\" (the window may use only the manager's facade and its records)")
    elseif(folder STREQUAL "manager" AND targetFolder STREQUAL "manager")
      manager_tier("${file}" fileTier)
      manager_tier("${target}" targetTier)
      if(NOT fileTier STREQUAL "" AND NOT targetTier STREQUAL "" AND targetTier GREATER fileTier)
        string(APPEND violations "\n  src/${file} includes \"${target}\" (a lower tier of the manager may not use a higher one)")
      endif()
    elseif(folder STREQUAL "ui" AND targetFolder STREQUAL "ui" AND file MATCHES "^ui/([^/]+)/")
      set(fileWing "${CMAKE_MATCH_1}")
      set(targetWing "")
      if(target MATCHES "^ui/([^/]+)/")
        set(targetWing "${CMAKE_MATCH_1}")
      endif()
      if(NOT targetWing STREQUAL fileWing AND NOT targetWing STREQUAL "widgets")
        if(targetWing STREQUAL "")
          string(APPEND violations "\n  src/${file} includes \"${target}\" (a wing of the window may not use its shell)")
        else()
          string(APPEND violations "\n  src/${file} includes \"${target}\" (the ${fileWing} wing may use only itself and the widgets)")
        endif()
      endif()
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no includes found under ${SOURCE_DIR}")
endif()
if(violations)
  message(FATAL_ERROR "Includes that point to a later layer (order: ${order}):${violations}")
endif()
message(STATUS "${checked} includes follow the layer order")
