# Install rules of the SDK: headers, archives, the CMake package `xrm`
# (find_package(xrm CONFIG), target xrm::xrm) and a pkg-config file.
#
#   cmake --install <build> --prefix <dir>
#
# Headers keep their paths below include/ ("client/xrm/ops/api_teams.h"),
# the generated ones beside the hand-written ones.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# In link order: each before the libraries it needs (checked below; the
# pkg-config file lists them so).
set(BRX_XRM_TARGETS xrm_sdk xrm_ops xrm xrm_models xrm_utils xrm_core tel_api platform_jose
    platform_httpclient platform_core)
set(pc_libs)
foreach(t IN LISTS BRX_XRM_TARGETS)
  list(FIND BRX_XRM_TARGETS ${t} at)
  get_target_property(needs ${t} LINK_LIBRARIES)
  if(NOT needs)
    get_target_property(needs ${t} INTERFACE_LINK_LIBRARIES)
  endif()
  foreach(n IN LISTS needs)
    list(FIND BRX_XRM_TARGETS ${n} n_at)
    if(n_at EQUAL -1 AND TARGET ${n})
      get_target_property(imported ${n} IMPORTED)
      if(NOT imported)
        message(FATAL_ERROR "the SDK's ${t} needs ${n}, which the package lacks")
      endif()
    elseif(n_at GREATER -1 AND n_at LESS at)
      message(FATAL_ERROR "BRX_XRM_TARGETS: ${n} must come after ${t}, which needs it")
    endif()
  endforeach()
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    string(APPEND pc_libs " -l${t}")
  endif()
endforeach()
# The client core keeps its name in the tree; xrm::xrm is the whole SDK.
set_target_properties(xrm PROPERTIES EXPORT_NAME xrm_client)
foreach(t IN LISTS BRX_XRM_TARGETS)
  target_include_directories(${t} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(TARGETS ${BRX_XRM_TARGETS} EXPORT xrmTargets COMPONENT xrm
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers of the libraries above; tests and test support stay behind.
foreach(dir client/xrm client/xrm/core client/xrm/ops client/xrm/utils
            platform/core platform/httpclient platform/jose)
  file(GLOB headers ${BRX_ROOT}/${dir}/*.h)
  list(FILTER headers EXCLUDE REGEX "/(test_support|oracle)\\.h$")
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir} COMPONENT xrm)
endforeach()
install(FILES ${BRX_ROOT}/tel/tracer.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tel COMPONENT xrm)
get_property(gen_models GLOBAL PROPERTY BRX_XRM_MODELS_DIR)
get_property(gen_ops GLOBAL PROPERTY BRX_XRM_OPS_DIR)
install(DIRECTORY ${gen_models}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/client/xrm/models
        COMPONENT xrm FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${gen_ops}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/client/xrm/ops
        COMPONENT xrm FILES_MATCHING PATTERN "*.h")

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/xrm)
install(EXPORT xrmTargets NAMESPACE xrm:: DESTINATION ${cmake_dir} COMPONENT xrm)
configure_package_config_file(${BRX_ROOT}/cmake/xrmConfig.cmake.in
                              ${BRX_BINARY_ROOT}/xrmConfig.cmake INSTALL_DESTINATION ${cmake_dir})
install(FILES ${BRX_BINARY_ROOT}/xrmConfig.cmake DESTINATION ${cmake_dir} COMPONENT xrm)

# pkg-config, relocatable: paths from the file's own folder. The archives in
# link order; the system libraries through their own .pc files.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_prefix /${pc_dir} /)
string(REGEX REPLACE "/$" "" pc_prefix "${pc_prefix}")
string(APPEND pc_libs " -pthread")
if(BRX_SANITIZE)
  string(APPEND pc_libs " -fsanitize=address,undefined")
elseif(BRX_TSAN)
  string(APPEND pc_libs " -fsanitize=thread")
endif()
file(CONFIGURE OUTPUT ${BRX_BINARY_ROOT}/xrm.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@pc_prefix@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: xrm
Description: C++ client library of the product's REST API
Version: 0
Requires: libcurl libcrypto libsodium fmt nlohmann_json
Cflags: -std=c++23 -I${includedir}
Libs: -L${libdir}@pc_libs@
]=])
install(FILES ${BRX_BINARY_ROOT}/xrm.pc DESTINATION ${pc_dir} COMPONENT xrm)
