# Fails when a source file includes a header of a layer it must not use.
# Run as: cmake -DROOT=<source dir> -P check_layers.cmake
#
# The layers, lowest first: common <- tailer <- quorvelle; inside quorvelle,
# config <- connections, resume <- the pipeline's rooms <- pipeline/ <-
# copy/ <- driver; metrics/ (below the pipeline), http/ (over metrics) and systemd/
# stand on common alone. The stand-ins under testbed/ stand apart and may use common only;
# the demo starts processes as the tests do.
# Each row: a folder, then (comma-separated) the include prefixes its files
# may use besides the standard and system headers.
set(rules
  "common|common/"
  "tailer|common/,tailer/"
  "quorvelle/config|common/,quorvelle/config/"
  "quorvelle/connections|common/,quorvelle/config/,quorvelle/connections/"
  "quorvelle/resume|common/,tailer/,quorvelle/resume/"
  "quorvelle/metrics|common/,quorvelle/metrics/"
  "quorvelle/http|common/,quorvelle/metrics/,quorvelle/http/"
  "quorvelle/systemd|common/,quorvelle/systemd/"
  "quorvelle/shards|common/,tailer/,quorvelle/config/,quorvelle/connections/,quorvelle/shards/"
  "quorvelle/pipeline/bulk|common/,tailer/,quorvelle/config/,quorvelle/connections/,quorvelle/metrics/,quorvelle/pipeline/bulk/"
  "quorvelle/pipeline/transform|common/,tailer/,quorvelle/config/,quorvelle/pipeline/transform/"
  "quorvelle/pipeline/files|common/,tailer/,quorvelle/config/,quorvelle/connections/,quorvelle/pipeline/bulk/,quorvelle/pipeline/files/,quorvelle/pipeline/names.h"
  "quorvelle/pipeline/dead_letter|common/,tailer/,quorvelle/pipeline/bulk/,quorvelle/pipeline/dead_letter/"
  "quorvelle/pipeline|common/,tailer/,quorvelle/config/,quorvelle/connections/,quorvelle/metrics/,quorvelle/pipeline/"
  "quorvelle/copy|common/,tailer/,quorvelle/config/,quorvelle/connections/,quorvelle/metrics/,quorvelle/pipeline/,quorvelle/copy/"
  "quorvelle/driver|common/,tailer/,quorvelle/"
  "testbed|common/,testbed/"
  "testbed/demo|common/,testbed/,tests/support/")

set(failures "")
foreach(rule ${rules})
  string(REPLACE "|" ";" parts "${rule}")
  string(REPLACE "," ";" parts "${parts}")
  list(GET parts 0 folder)
  list(SUBLIST parts 1 -1 allowed)
  file(GLOB_RECURSE sources "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cc")
  foreach(source ${sources})
    file(RELATIVE_PATH relative "${ROOT}" "${source}")
    # A file is judged by the deepest folder of the table it lies in.
    set(deeper FALSE)
    foreach(other ${rules})
      string(REGEX REPLACE "\\|.*" "" other_folder "${other}")
      string(LENGTH "${other_folder}" other_length)
      string(LENGTH "${folder}" length)
      if(other_length GREATER length AND relative MATCHES "^${other_folder}/")
        set(deeper TRUE)
      endif()
    endforeach()
    if(deeper)
      continue()
    endif()
    file(STRINGS "${source}" includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
      set(ok FALSE)
      foreach(prefix ${allowed})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        string(APPEND failures "  ${relative} includes ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes against the layers:\n${failures}")
endif()
message(STATUS "every include follows the layers")
