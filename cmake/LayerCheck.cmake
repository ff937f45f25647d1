# Fails when a unit of the program includes the header of a layer that is not
# below its own, or when a source or header of the folder belongs to no layer
# (a unit no layer lists would escape the check). Run by the build (src/CMakeLists.txt) before any layer
# compiles, with ZQ_LAYER_MAP naming the file that lists the layers:
#   ZQ_LAYERS                  the layers, lowest first
#   ZQ_LAYER_<layer>_UNITS     its units (file names without .cpp/.h)
#   ZQ_LAYER_<layer>_USES      the layers it may include, directly or not
# The sources sit side by side in one folder, so the include path cannot
# keep a unit from naming a header above it; this check does.
include(${ZQ_LAYER_MAP})

foreach(layer ${ZQ_LAYERS})
  foreach(unit ${ZQ_LAYER_${layer}_UNITS})
    set(owner_${unit} ${layer})
  endforeach()
endforeach()

set(faults "")
file(GLOB files ${ZQ_SRC}/*.cpp ${ZQ_SRC}/*.h)
foreach(file ${files})
  get_filename_component(unit ${file} NAME_WE)
  if(NOT DEFINED owner_${unit})
    get_filename_component(name ${file} NAME)
    string(APPEND faults "\n  src/${name} belongs to no layer: list its unit in src/CMakeLists.txt")
  endif()
endforeach()
foreach(layer ${ZQ_LAYERS})
  set(allowed ${layer} ${ZQ_LAYER_${layer}_USES})
  foreach(unit ${ZQ_LAYER_${layer}_UNITS})
    foreach(ext cpp h)
      set(file ${ZQ_SRC}/${unit}.${ext})
      if(NOT EXISTS ${file})
        continue()
      endif()
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\\.h\".*" "\\1" header "${line}")
        if(NOT DEFINED owner_${header})
          continue()
        endif()
        list(FIND allowed ${owner_${header}} at)
        if(at EQUAL -1)
          string(APPEND faults "\n  src/${unit}.${ext} (${layer}) includes ${header}.h (${owner_${header}})")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Every unit has a layer, and a layer includes only the layers below it:${faults}")
endif()
file(TOUCH ${ZQ_LAYER_STAMP})
