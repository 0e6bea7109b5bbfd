# Run at build time: makes sure the built interface exists before it is embedded. A missing
# ui/dist is built with `npm run build`; without installed npm packages the build stops and
# says how to get them.
if(NOT EXISTS "${UI_DIR}/dist/index.html")
  if(NOT EXISTS "${UI_DIR}/node_modules")
    message(FATAL_ERROR "The interface is not built (${UI_DIR}/dist is missing) and its npm packages are "
                        "not installed. Run scripts/install-deps.sh (or `npm ci` in ui/), then build again.")
  endif()
  message(STATUS "Building the interface (npm run build in ui/)")
  execute_process(COMMAND npm run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${UI_DIR}/dist/index.html")
    message(FATAL_ERROR "npm run build in ${UI_DIR} failed; the interface cannot be embedded.")
  endif()
endif()
