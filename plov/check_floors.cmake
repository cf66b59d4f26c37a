# Checks that no include of plov/ goes up a floor (see plov/README.md).
#   cmake -DPLOV_ROOT=<repository> -P plov/check_floors.cmake
# Floors from the bottom: plov_api.h, wire, base, context, net, api. A file
# may include plov_api.h and files of its own floor or of a floor below;
# plov_api.h includes nothing of plov/. Every source of plov/ lives on a
# floor, and the test peer speaks the wire only.
if(NOT PLOV_ROOT)
  message(FATAL_ERROR "PLOV_ROOT is not set")
endif()
set(floors wire base context net api)

# rank: 0 for plov_api.h, 1 for wire ... 5 for api; -1 for no floor.
function(plov_rank path out)
  set(rank -1)
  if(path STREQUAL "plov/plov_api.h")
    set(rank 0)
  else()
    set(i 1)
    foreach(floor IN LISTS floors)
      if(path MATCHES "^plov/${floor}/[^/]+$")
        set(rank ${i})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# Checks every plov/ include of one file against the ceiling rank.
function(plov_check file ceiling what list_var)
  set(found ${${list_var}})
  file(STRINGS ${PLOV_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]plov/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" target "${line}")
    plov_rank(${target} rank)
    if(rank EQUAL -1)
      list(APPEND found "${file}: includes ${target}, which is on no floor")
    elseif(rank GREATER ceiling)
      list(APPEND found "${file}: includes ${target}, ${what}")
    endif()
  endforeach()
  set(${list_var} ${found} PARENT_SCOPE)
endfunction()

set(errors)
file(GLOB_RECURSE sources RELATIVE ${PLOV_ROOT} ${PLOV_ROOT}/plov/*.h ${PLOV_ROOT}/plov/*.cpp)
foreach(file IN LISTS sources)
  plov_rank(${file} rank)
  if(rank EQUAL -1)
    list(APPEND errors "${file}: lies on no floor")
  elseif(rank EQUAL 0)
    # plov_api.h is the floor under every floor.
    plov_check(${file} -1 "but plov_api.h includes nothing of plov/" errors)
  else()
    plov_check(${file} ${rank} "which is above its floor" errors)
  endif()
endforeach()
file(GLOB_RECURSE peer RELATIVE ${PLOV_ROOT} ${PLOV_ROOT}/testing/peer/*.h
     ${PLOV_ROOT}/testing/peer/*.cpp)
foreach(file IN LISTS peer)
  plov_check(${file} 1 "but the test peer speaks the wire only" errors)
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "plov/ floors broken:\n  ${text}")
endif()
