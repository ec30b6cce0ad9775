cmake_minimum_required(VERSION 3.25)
# cmake -D CXX=... -D ROOTS=dir -D WORK=dir -P check_includes.cmake
#
# One row per target: the headers it may include, then after "|" those it must
# not find. One header stands for each layer: core/error.h for the core,
# boot/kestcksum.h, storage/fs.h, servicecfg/servicecfg.h, disk/disk.h and
# lib/system/system.h for the layer above it, updater/report/report.h and
# contract/version.h for the updater's reporting files and patch reading,
# updater/run/options.h and updater/stages/boot_image.h for the update driver.
set(rows
  "kestcore: core/error.h | patchsig/patchsig.h boot/kestcksum.h storage/fs.h servicecfg/servicecfg.h disk/disk.h lib/system/system.h updater/report/report.h contract/version.h updater/run/options.h"
  "kestboot: core/error.h boot/kestcksum.h | patchsig/patchsig.h storage/fs.h servicecfg/servicecfg.h disk/disk.h lib/system/system.h updater/report/report.h contract/version.h updater/run/options.h"
  "keststorage: core/error.h storage/fs.h | patchsig/patchsig.h boot/kestcksum.h servicecfg/servicecfg.h disk/disk.h lib/system/system.h updater/report/report.h updater/run/options.h"
  "kestservicecfg: core/error.h servicecfg/servicecfg.h | patchsig/patchsig.h boot/kestcksum.h storage/fs.h disk/disk.h lib/system/system.h updater/report/report.h updater/run/options.h"
  "kestdisk: core/error.h disk/disk.h | patchsig/patchsig.h boot/kestcksum.h storage/fs.h servicecfg/servicecfg.h lib/system/system.h updater/report/report.h updater/run/options.h"
  "kestsystem: core/error.h lib/system/system.h | patchsig/patchsig.h boot/kestcksum.h storage/fs.h servicecfg/servicecfg.h disk/disk.h updater/report/report.h updater/run/options.h"
  "kestreport: core/error.h updater/report/report.h | patchsig/patchsig.h boot/kestcksum.h contract/version.h contract/boot_files.h updater/run/options.h"
  "kestcontract: core/error.h boot/kestcksum.h updater/report/report.h contract/version.h contract/result.h contract/boot_files.h | patchsig/patchsig.h storage/fs.h servicecfg/servicecfg.h updater/run/options.h updater/stages/boot_image.h updater/run/execute.h"
  "kestpatchsig: core/error.h contract/patch_layout.h patchsig/patchsig.h patchsig/pack.h | storage/fs.h servicecfg/servicecfg.h disk/disk.h lib/system/system.h updater/report/report.h updater/run/options.h"
  "kestupdt: core/error.h patchsig/patchsig.h patchsig/pack.h boot/kestcksum.h storage/fs.h servicecfg/servicecfg.h disk/disk.h lib/system/system.h updater/report/report.h contract/version.h updater/run/options.h updater/stages/boot_image.h |"
  "kestlistwrite: core/error.h boot/kestcksum.h list_write.h crc.h | updater/report/report.h contract/version.h updater/run/options.h"
  "kestcksum: core/error.h boot/kestcksum.h list_write.h | updater/report/report.h contract/version.h updater/run/options.h"
  "kestpatch: core/error.h patchsig/patchsig.h patchsig/pack.h boot/kestcksum.h contract/version.h contract/boot_files.h list_write.h description.h | updater/run/options.h updater/stages/boot_image.h updater/report/report.h storage/fs.h"
  "kestmirror: core/proc.h release_mirror.h | contract/version.h patchsig/patchsig.h storage/fs.h updater/report/report.h updater/run/options.h"
  "cksum: core/raii.h crc.h | boot/kestcksum.h updater/run/options.h"
  "sfdisk: core/raii.h | boot/kestcksum.h updater/run/options.h")

file(MAKE_DIRECTORY ${WORK})
set(failures 0)
foreach(row ${rows})
  string(REGEX MATCH "^([^:]+): ([^|]*)\\|(.*)$" _ "${row}")
  set(target ${CMAKE_MATCH_1})
  separate_arguments(allowed UNIX_COMMAND "${CMAKE_MATCH_2}")
  separate_arguments(denied UNIX_COMMAND "${CMAKE_MATCH_3}")
  file(STRINGS ${ROOTS}/${target} roots)
  set(flags)
  foreach(root ${roots})
    list(APPEND flags -I${root})
  endforeach()
  foreach(header ${allowed} ${denied})
    string(MAKE_C_IDENTIFIER "${target}_${header}" probe)
    file(WRITE ${WORK}/${probe}.cpp "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} -std=c++20 -E -o /dev/null ${flags} ${WORK}/${probe}.cpp
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(header IN_LIST allowed AND NOT rc EQUAL 0)
      message(SEND_ERROR "${target} cannot include ${header}, a header of its own or a lower layer:\n${out}")
      math(EXPR failures "${failures} + 1")
    elseif(header IN_LIST denied AND rc EQUAL 0)
      message(SEND_ERROR "${target} can include ${header}, a header of a higher layer")
      math(EXPR failures "${failures} + 1")
    elseif(header IN_LIST denied AND NOT out MATCHES "${header}.*(No such file|not found)")
      message(SEND_ERROR "${target}: ${header} failed for another reason than not being found:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} include rule(s) broken")
endif()
