# The web interface, built by npm and embedded into the executable.
#
# quorl_webui_sources(OUT_VAR) sets OUT_VAR to the generated C++ source that
# holds every file of the web build (see src/webui/files.h). When the web
# packages are installed (web/node_modules), the source depends on every file
# of web/ and `npm run build` runs into this build folder whenever one changes;
# otherwise a placeholder page is embedded through the same generator, so the
# C++ build never waits for Node. Also registers the web_unit test (vitest).

set(QUORL_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

function(quorl_webui_sources out_var)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/webui_files.cpp)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/dist)

  find_program(QUORL_NPM npm)
  # Installing the packages creates this file; the glob makes CMake look again
  # on every build, so the switch from placeholder to real build is automatic.
  file(GLOB installed_mark CONFIGURE_DEPENDS ${QUORL_WEB_DIR}/node_modules/.package-lock.json)

  if(QUORL_NPM AND installed_mark AND EXISTS ${QUORL_WEB_DIR}/package.json)
    file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
         ${QUORL_WEB_DIR}/src/*
         ${QUORL_WEB_DIR}/public/*
         ${QUORL_WEB_DIR}/locales/*
         ${QUORL_WEB_DIR}/tools/*)
    file(GLOB web_top CONFIGURE_DEPENDS
         ${QUORL_WEB_DIR}/*.html ${QUORL_WEB_DIR}/*.json ${QUORL_WEB_DIR}/*.ts)
    list(FILTER web_sources EXCLUDE REGEX "\\.test\\.tsx?$")
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${QUORL_NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
      COMMAND webui_embed ${gen} ${dist}
      WORKING_DIRECTORY ${QUORL_WEB_DIR}
      DEPENDS ${web_sources} ${web_top} ${installed_mark} webui_embed
      COMMENT "Building the web interface"
      VERBATIM)
    set(QUORL_WEBUI_PLACEHOLDER OFF PARENT_SCOPE)
  else()
    message(NOTICE "webui: web/node_modules is missing (run scripts/bootstrap): "
                   "embedding a placeholder page instead of the web interface")
    set(placeholder ${CMAKE_SOURCE_DIR}/src/webui/placeholder)
    add_custom_command(
      OUTPUT ${gen}
      COMMAND webui_embed ${gen} ${placeholder} placeholder
      DEPENDS ${placeholder}/index.html webui_embed
      COMMENT "Embedding the placeholder web page"
      VERBATIM)
    set(QUORL_WEBUI_PLACEHOLDER ON PARENT_SCOPE)
  endif()
  set(${out_var} ${gen} PARENT_SCOPE)
endfunction()

# vitest as the ctest test web_unit; skipped (77) while the packages are missing.
function(quorl_webui_unit_test)
  if(QUORL_NPM AND EXISTS ${QUORL_WEB_DIR}/node_modules/.package-lock.json)
    add_test(NAME web_unit COMMAND ${QUORL_NPM} test --silent WORKING_DIRECTORY ${QUORL_WEB_DIR})
  else()
    add_test(NAME web_unit COMMAND sh -c "echo 'web/node_modules is missing: run scripts/bootstrap'; exit 77")
  endif()
  set_tests_properties(web_unit PROPERTIES LABELS web TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()
