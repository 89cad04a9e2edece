# Reads cmake/LibraryOrder.txt, the one list of the tree's libraries in their order. Used by the
# build (cmake/OrvTargets.cmake) and by the include check (cmake/CheckLayers.cmake).

# orv_read_library_order(): sets ORV_LIBRARY_FOLDERS, ORV_LIBRARY_TARGETS and ORV_LIBRARY_FAMILIES
# in the caller's scope, one entry per library, bottom to top ("-" for no family).
function(orv_read_library_order)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/LibraryOrder.txt lines REGEX "^[^#]")
  set(folders)
  set(targets)
  set(families)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    if(count LESS 2)
      message(FATAL_ERROR "LibraryOrder.txt: a line needs a folder and a target: '${line}'")
    endif()
    list(GET fields 0 folder)
    list(GET fields 1 target)
    set(family "-")
    if(count GREATER 2)
      list(GET fields 2 family)
    endif()
    list(APPEND folders ${folder})
    list(APPEND targets ${target})
    list(APPEND families ${family})
  endforeach()
  set(ORV_LIBRARY_FOLDERS ${folders} PARENT_SCOPE)
  set(ORV_LIBRARY_TARGETS ${targets} PARENT_SCOPE)
  set(ORV_LIBRARY_FAMILIES ${families} PARENT_SCOPE)
endfunction()

# orv_library_may_use(<user index> <used index> <result var>): TRUE when the library at the first
# index may use the one at the second (lower in the order, and not of another program's family).
function(orv_library_may_use user used result)
  set(allowed FALSE)
  if(used LESS_EQUAL user)
    list(GET ORV_LIBRARY_FAMILIES ${user} userFamily)
    list(GET ORV_LIBRARY_FAMILIES ${used} usedFamily)
    if(userFamily STREQUAL "-" OR usedFamily STREQUAL "-" OR userFamily STREQUAL usedFamily)
      set(allowed TRUE)
    endif()
  endif()
  set(${result} ${allowed} PARENT_SCOPE)
endfunction()
