# The interface (ui/) and its embedding: Vite builds it into this build directory, a check makes
# sure it is the four files the launcher serves, and a generator compresses them into the asset
# table. All of it re-runs when the interface's sources, its lockfile or the bridge script change.
find_program(NODE_EXECUTABLE node REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(ui_dir "${PROJECT_SOURCE_DIR}/ui")
set(PELLARO_UI_DIST "${CMAKE_CURRENT_BINARY_DIR}/ui-dist")
set(PELLARO_ASSET_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/generated/asset-manifest.json")
set(PELLARO_POLICY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/assets/content-security-policy.txt")
set(asset_source "${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table.cpp")

file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${ui_dir}/src/*")
set(ui_inputs ${ui_sources}
  "${ui_dir}/index.html" "${ui_dir}/vite.config.js" "${ui_dir}/package.json"
  "${ui_dir}/package-lock.json" "${ui_dir}/scripts/build.sh" "${ui_dir}/scripts/ensure-modules.sh"
  "${ui_dir}/scripts/check-dist.mjs")

# The shell's bridge script, digested into the page's policy. Globbed so that the build notices
# when the window backend adds it; until then a placeholder stands in.
file(GLOB bridge_script CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/platform/shell/gtk/bridge.js")
if(NOT bridge_script)
  set(bridge_script "${CMAKE_CURRENT_SOURCE_DIR}/assets/bridge-placeholder.js")
endif()

file(READ "${PELLARO_POLICY_FILE}" PELLARO_CONTENT_SECURITY_POLICY)
string(STRIP "${PELLARO_CONTENT_SECURITY_POLICY}" PELLARO_CONTENT_SECURITY_POLICY)
if(PELLARO_CONTENT_SECURITY_POLICY MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "${PELLARO_POLICY_FILE}: the policy must be one line without \" or \\")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PELLARO_POLICY_FILE}")
configure_file(assets/embedded_assets.h.in "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.h" @ONLY)

# The interface names the service's host in its texts; rebuild it when the origin changes.
set(origin_stamp "${CMAKE_CURRENT_BINARY_DIR}/generated/service-origin.txt")
file(CONFIGURE OUTPUT "${origin_stamp}" CONTENT "${PELLARO_SERVICE_ORIGIN}\n")

add_custom_command(
  OUTPUT "${asset_source}" "${PELLARO_ASSET_MANIFEST}"
  COMMAND "${CMAKE_COMMAND}" -E env "VITE_SERVICE_ORIGIN=${PELLARO_SERVICE_ORIGIN}"
          bash "${ui_dir}/scripts/build.sh" "${PELLARO_UI_DIST}"
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/assets/generate-asset-table.mjs"
          --dist "${PELLARO_UI_DIST}" --bridge "${bridge_script}"
          --icon "${CMAKE_CURRENT_SOURCE_DIR}/assets/window-icon.rgba"
          --source "${asset_source}" --manifest "${PELLARO_ASSET_MANIFEST}"
  DEPENDS ${ui_inputs} "${bridge_script}" "${origin_stamp}" "${CMAKE_CURRENT_SOURCE_DIR}/assets/window-icon.rgba"
          "${CMAKE_CURRENT_SOURCE_DIR}/assets/generate-asset-table.mjs"
  COMMENT "Building the interface and its embedded asset table"
  VERBATIM)

add_library(pellaro_assets STATIC "${asset_source}")
target_include_directories(pellaro_assets PUBLIC "${CMAKE_CURRENT_BINARY_DIR}/generated")
target_link_libraries(pellaro_assets PUBLIC PkgConfig::BROTLIDEC)

# The interface's own tests (ui/CMakeLists.txt) read these.
set(PELLARO_UI_DIST "${PELLARO_UI_DIST}" PARENT_SCOPE)
set(PELLARO_ASSET_MANIFEST "${PELLARO_ASSET_MANIFEST}" PARENT_SCOPE)
set(PELLARO_POLICY_FILE "${PELLARO_POLICY_FILE}" PARENT_SCOPE)
